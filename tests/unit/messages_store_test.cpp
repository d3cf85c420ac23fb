// The message store, groups and recipients, reactions and read markers, and the typing list.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "auth/account_session.h"
#include "config/data_folders.h"
#include "discovery/devices.h"
#include "messages/conversations.h"
#include "messages/store.h"
#include "messages/typing.h"
#include "temp_home.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tessary;
using namespace tessary::messages;

namespace {

// Exercises the message file, the group file, the recipient rules and the typing list, mostly
// through files in a temporary home. A test typically seeds the file with raw JSON, calls one of
// the store functions and reads the file back, so it sees what was saved rather than what was
// returned. Functions ending in _in and the remove functions work on records in memory; their
// counterparts load, change and save. The paths depend on the signed-in account, and the device
// and typing lists outlive a test, so they have to be reset.
class MessageStore : public ::testing::Test {
 protected:
  MessageStore() {
    sign_in("ann@example.com");
    // Tests write files and iterate this folder directly, and iterating a folder that does not
    // exist throws.
    fs::create_directories(config::data_dir());
  }
  // The device list belongs to the process, not to the temporary home, so devices set by one test
  // would still be recipients in the next.
  ~MessageStore() override { discovery::replace_account_devices({}); }

  static void sign_in(const std::string& email) {
    auth::TokenData data;
    data.access_token = "token";
    data.email = email;
    ASSERT_TRUE(auth::save_account_session(data).ok());
  }
  // Valid only while signed in, since the path is an empty optional after a sign-out.
  static fs::path file() { return *messages_path(); }
  static std::string file_text() { return test::read_file(file()); }
  // Writes around the store, which lets a test plant content that the store itself would trim or
  // refuse.
  static void write_records(const json& array) { test::write_file(file(), array.dump(2)); }
  static json stored() { return json::parse(file_text()); }
  // Finds the copies of unreadable files by the marker in their names; the folder also holds the
  // live files.
  static std::vector<fs::path> set_aside_copies() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(config::data_dir()))
      if (e.path().filename().string().find(".corrupt-") != std::string::npos) out.push_back(e.path());
    return out;
  }

  test::TempHome home;
};

TEST_F(MessageStore, FilesAreNamedByTheSanitisedAccountKeyAndAbsentWhenSignedOut) {
  // The dot of the address becomes an underscore while the @ stays.
  EXPECT_EQ(messages_path()->filename(), "messages_ann@example_com.json");
  EXPECT_EQ(conversations_path()->filename(), "conversations_ann@example_com.json");
  EXPECT_EQ(outbox_path()->filename(), "outbox_ann@example_com.json");
  auth::delete_account_session();
  EXPECT_FALSE(messages_path());
  // Being signed out is not an error: the call succeeds, and only the outcome tells that nothing
  // was stored.
  const auto outcome = store_message(json{{"id", "m1"}});
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(*outcome, StoreOutcome::signed_out);
  // The path is spelled out because messages_path() has no value at this point.
  EXPECT_FALSE(fs::exists(config::data_dir() / "messages_ann@example_com.json"));
  EXPECT_TRUE(load_messages()->empty());
}

TEST_F(MessageStore, DuplicateIdsAreSkippedAndRecordsWithoutAStringIdAlwaysAppended) {
  ASSERT_EQ(*store_message(json{{"id", "m1"}, {"text", "first"}}), StoreOutcome::added);
  const std::string before = file_text();
  // The first text stays: a duplicate neither updates the record nor rewrites the file.
  EXPECT_EQ(*store_message(json{{"id", "m1"}, {"text", "second"}}), StoreOutcome::duplicate);
  EXPECT_EQ(file_text(), before);  // byte for byte
  ASSERT_TRUE(store_message(json{{"text", "no id"}}).ok());
  ASSERT_TRUE(store_message(json{{"text", "no id"}}).ok());
  // Equal numeric ids do not make a duplicate. With the two records without an id and "m1" that
  // gives five.
  ASSERT_TRUE(store_message(json{{"id", 7}}).ok());
  ASSERT_TRUE(store_message(json{{"id", 7}}).ok());
  EXPECT_EQ(stored().size(), 5u);
}

TEST_F(MessageStore, KeepsTheNewestFiveThousandInFileOrder) {
  json many = json::array();
  for (int i = 0; i < 5000; ++i) many.push_back(json{{"id", "m" + std::to_string(i)}});
  write_records(many);
  // This makes 5001 records, so "m0" is dropped from the front and "m1" becomes the oldest.
  ASSERT_TRUE(store_message(json{{"id", "new"}}).ok());
  const json after = stored();
  ASSERT_EQ(after.size(), 5000u);
  EXPECT_EQ(after.front()["id"], "m1");
  EXPECT_EQ(after.back()["id"], "new");
}

TEST(MessageStoreBound, TheNewestRecordsThatFitInTheByteBoundStay) {
  // As the file holds it: {"t": "<n>"} takes n + 17 bytes indented inside the array, plus 4 for its own indent
  // and the ",\n" after it.
  auto text = [](std::size_t n) { return json{{"t", std::string(n, 'x')}}; };
  const json escaped = {{"a", json::array({1, 2, 3})}, {"b", "q\""}};  // 68 bytes as written
  struct Row {
    const char* label;
    Records records;
    std::size_t max_records, max_bytes, kept;
  };
  // Each text(10) takes 10 + 17 + 4 = 31 bytes: three need 93, two exactly 62, so a bound of 61
  // keeps one. The newest record stays even when it alone is over the bound, as with 121 bytes
  // against 60. In the last row ten control characters take 60 bytes, so 81 + 61 = 142 passes the
  // bound of 140 and the older record goes.
  const std::vector<Row> rows = {
      {"all fit", {text(10), text(10), text(10)}, 10, 100, 3},
      {"exactly at the bound", {text(10), text(10), text(10)}, 10, 62, 2},
      {"one byte short", {text(10), text(10), text(10)}, 10, 61, 1},
      {"an old large one goes, the small newer ones stay", {text(100), text(5), text(5)}, 10, 60, 2},
      {"a large newest one stays alone", {text(5), text(100)}, 10, 60, 1},
      {"the count bounds first", {text(1), text(1), text(1)}, 2, 1000, 2},
      {"nothing stored", {}, 10, 60, 0},
      {"escapes, arrays and numbers counted as written", {escaped, escaped}, 10, 136, 2},
      {"one byte short of them", {escaped, escaped}, 10, 135, 1},
      {"a control character is written as six bytes", {text(40), json{{"t", std::string(10, '\x01')}}}, 10, 140, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(records_kept(row.records, row.max_records, row.max_bytes), row.kept);
  }
  // With the node's own bounds: records near the size limit push the oldest out long before the count does.
  const Records large(40, text(MAX_MESSAGE_BYTES - 100));
  const std::size_t kept = records_kept(large);
  EXPECT_LT(kept, 40u);
  EXPECT_LE(kept * (MAX_MESSAGE_BYTES - 92), MESSAGES_KEPT_BYTES);
  EXPECT_GT((kept + 1) * (MAX_MESSAGE_BYTES - 92), MESSAGES_KEPT_BYTES);
}

TEST(MessageStoreBound, WrittenSizeIsTheSizeOfTheSavedFile) {
  // The lists cover what changes the written length: empty containers that stay on one line,
  // escapes of two and six bytes, bytes written as they are, each kind of number, nesting, and
  // elements that are not records.
  const std::vector<Records> lists = {
      {},
      {json::object()},
      {json{{"id", "m1"}, {"text", "tab\there \"quoted\" back\\slash \x01\x1f\x7f caf\xc3\xa9"}}},
      {json{{"n", -12}, {"u", 18446744073709551615ull}, {"f", 0.1}, {"b", false}, {"z", nullptr}},
       json::array({json::array(), json::object(), json::array({1, json{{"k", "v"}}})}), 42, "text"},
      {json{{"reactions", {{"\xf0\x9f\x91\x8d", {"A", "B"}}}}, {"read_by", json::array({"A"})}}},
  };
  for (const auto& list : lists) {
    json array = json::array();
    for (const auto& r : list) array.push_back(r);
    // The size is computed without producing the text, so it has to follow the two-space indented
    // dump exactly; a drift would shift the byte bound.
    EXPECT_EQ(written_size(list), array.dump(2).size()) << array.dump();
  }
}

TEST_F(MessageStore, AFileOfControlCharactersStaysWithinTheByteBound) {
  // Each 1 MiB text of control characters takes 6 MiB in the file: the bound counts those bytes.
  Records records;
  for (int i = 0; i < 12; ++i)
    records.push_back(json{{"id", "c" + std::to_string(i)}, {"text", std::string(MAX_MESSAGE_BYTES - 200, '\x01')}});
  ASSERT_TRUE(save_messages(records).ok());
  EXPECT_LE(fs::file_size(*messages_path()), MESSAGES_KEPT_BYTES);
  const json after = stored();
  // Five such records take about 30 MiB and a sixth would bring the file to about 36 MiB, over the
  // bound. Counted by their length in memory, all twelve would have come to about 12 MiB.
  EXPECT_EQ(after.size(), 5u);
  EXPECT_EQ(after.back()["id"], "c11");
}

TEST_F(MessageStore, SavesKeepTheNewestWithinTheByteBound) {
  json many = json::array();
  for (int i = 0; i < 40; ++i) many.push_back(json{{"id", "m" + std::to_string(i)}, {"text", std::string(1000, 'x')}});
  write_records(many);
  ASSERT_TRUE(store_message(json{{"id", "new"}}).ok());
  EXPECT_EQ(stored().size(), 41u);  // small records: the bound changes nothing

  // Copies the forty small records without "new", then adds one close to the largest allowed size
  // as the newest.
  Records records(many.begin(), many.end());
  records.push_back(json{{"id", "big"}, {"text", std::string(MAX_MESSAGE_BYTES - 100, 'y')}});
  ASSERT_TRUE(save_messages(records).ok());
  const json after = stored();
  ASSERT_EQ(after.size(), records_kept(records));
  EXPECT_EQ(after.back()["id"], "big");
  // What is saved is the tail of the given list, so its first element stands at the full size
  // minus the number kept.
  EXPECT_EQ(after.front(), records[records.size() - after.size()]);
}

TEST_F(MessageStore, ForeignElementsAndUnknownKeysSurviveAndKeysAreWrittenSorted) {
  write_records(json::array({42, "text", json{{"id", "m1"}, {"custom", {{"z", 1}, {"a", 2}}}}}));
  ASSERT_TRUE(store_message(json{{"text", "x"}, {"id", "m2"}, {"direction", "in"}}).ok());
  const json after = stored();
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[0], 42);
  EXPECT_EQ(after[1], "text");
  EXPECT_EQ(after[2]["custom"]["z"], 1);
  const std::string text = file_text();
  // The record was given with "text" first; in the file its keys are in alphabetical order.
  EXPECT_LT(text.find("\"direction\": \"in\""), text.find("\"id\": \"m2\""));
  EXPECT_LT(text.find("\"id\": \"m2\""), text.find("\"text\": \"x\""));
  // The file ends with the closing bracket and no line break.
  EXPECT_NE(text.back(), '\n');
}

TEST_F(MessageStore, AFileThatDoesNotParseReadsEmptyAndIsSetAsideBeforeTheNextSave) {
  // The first text is valid JSON but no array, the second is cut off, the third has a byte order
  // mark before a valid array, and the last is an empty file. Each counts as unreadable.
  for (const std::string bad : {"{\"id\": 1}", "[{\"id\": ", "\xEF\xBB\xBF[]", ""}) {
    SCOPED_TRACE(bad);
    // Copies from the round before are removed, so the single copy found below belongs to this
    // text.
    for (const auto& p : set_aside_copies()) fs::remove(p);
    test::write_file(file(), bad);
    EXPECT_TRUE(load_messages()->empty());
    ASSERT_TRUE(store_message(json{{"id", "m1"}}).ok());
    const auto copies = set_aside_copies();
    ASSERT_EQ(copies.size(), 1u);
    // The copy holds the original bytes, so nothing the user had is lost when the new file takes
    // its place.
    EXPECT_EQ(test::read_file(copies[0]), bad);
    EXPECT_EQ(stored().size(), 1u);
  }
}

TEST_F(MessageStore, AFileThatCannotBeReadIsAnErrorAndNothingIsWritten) {
  fs::create_directories(file());  // a folder in its place: opening works, reading fails
  const auto loaded = load_messages();
  // Unlike a file that does not parse, one that cannot be read must not pass for an empty list, or
  // the next save would discard records that may still be there.
  ASSERT_FALSE(loaded.ok());
  EXPECT_TRUE(loaded.error().starts_with("load messages: ")) << loaded.error();
  EXPECT_FALSE(store_message(json{{"id", "m1"}}).ok());
  // Changes to existing records go through the same load, so they fail in the same way.
  EXPECT_FALSE(mark_read("all", 100, "B").ok());
  EXPECT_TRUE(fs::is_directory(file()));
  EXPECT_TRUE(set_aside_copies().empty());
}

TEST_F(MessageStore, EightThreadsStoringTwoHundredIdsEachKeepAllSixteenHundred) {
  std::vector<std::jthread> threads;
  // Each store reads the list, adds to it and saves it, so two threads interleaving would lose
  // records unless the whole sequence is serialised. The thread number goes into the id, which
  // keeps the ids distinct.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i)
        EXPECT_TRUE(store_message(json{{"id", std::to_string(t) + "-" + std::to_string(i)}}).ok());
    });
  // Destroying a jthread joins it, so the file is read after the last store has finished.
  threads.clear();
  const json after = stored();
  std::set<std::string> ids;
  for (const auto& r : after) ids.insert(r["id"].get<std::string>());
  // The list size shows that no record was lost, and the set size that none of them was stored
  // twice in place of another.
  EXPECT_EQ(after.size(), 1600u);
  EXPECT_EQ(ids.size(), 1600u);
}

// A child stores records one after another and reports each id once its store has returned; the child is killed
// at some point of the stream. The file must parse and hold every reported id.
TEST_F(MessageStore, AKillDuringAStreamOfStoresLeavesEveryReturnedRecord) {
  // The pipe carries the ids out of the child, as memory is no longer shared after the fork.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    // The child never leaves this loop normally: it ends by the signal, or by an exit code of 3 or
    // 4 when a store or a write fails.
    for (int i = 0;; ++i) {
      const std::string id = "k" + std::to_string(i);
      // _exit skips the exit handlers and the buffered output that the child has copied from the
      // test process.
      if (!store_message(json{{"id", id}, {"text", std::string(200, 'x')}}).ok()) ::_exit(3);
      const std::string line = id + "\n";
      // The id is sent only after the store has returned, so a line in the pipe is a promise that
      // the record is on file.
      if (::write(fds[1], line.data(), line.size()) < 0) ::_exit(4);
    }
  }
  ::close(fds[1]);
  // Killed once a few stores have returned, however long those take on this machine.
  std::string reported;
  char buf[4096];
  // The count is tested before the read, so the loop does not block once 20 lines are in. A read
  // of 0 means that the child has ended, which shows only because the parent has closed its own
  // writing end.
  for (ssize_t n; std::count(reported.begin(), reported.end(), '\n') < 20 && (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    reported.append(buf, static_cast<std::size_t>(n));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Tells a child that was killed from one that gave up by itself with an exit code.
  ASSERT_TRUE(WIFSIGNALED(status));
  // Ids written between the last read and the kill are still in the pipe and count as reported
  // too.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) reported.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);

  const auto loaded = load_messages();
  ASSERT_TRUE(loaded.ok());
  std::set<std::string> ids;
  // The file may hold one more record than was reported, if the kill came after a store and before
  // its line. The check below therefore goes from the reported ids to the stored ones, not the
  // other way.
  for (const auto& r : *loaded) ids.insert(r["id"].get<std::string>());
  std::size_t count = 0;
  // Takes complete lines only: "k0\nk1\nk" gives "k0" and "k1", and the unfinished rest is not
  // looked up.
  for (std::size_t start = 0, end; (end = reported.find('\n', start)) != std::string::npos; start = end + 1) {
    EXPECT_TRUE(ids.contains(reported.substr(start, end - start))) << reported.substr(start, end - start);
    ++count;
  }
  // Without any reported id the loop above would check nothing and still succeed.
  EXPECT_GT(count, 0u);
  EXPECT_TRUE(set_aside_copies().empty());
}

TEST_F(MessageStore, ReactionsToggleAndTheLatestStandsLast) {
  // Two records share an id, to show below that a reaction stops at the first match.
  write_records(json::array({json{{"id", "m1"}}, json{{"id", "m1"}, {"text", "second with that id"}}}));
  ASSERT_TRUE(apply_reaction("m1", "👍", true, "A").ok());
  ASSERT_TRUE(apply_reaction("m1", "👍", true, "B").ok());
  EXPECT_EQ(stored()[0]["reactions"]["👍"], json::array({"A", "B"}));
  ASSERT_TRUE(apply_reaction("m1", "👍", false, "A").ok());
  ASSERT_TRUE(apply_reaction("m1", "👍", true, "A").ok());
  // Devices stand in the order of their latest reaction: A, B becomes B when A takes it off, and
  // B, A when A reacts again.
  EXPECT_EQ(stored()[0]["reactions"]["👍"], json::array({"B", "A"}));
  EXPECT_FALSE(stored()[1].contains("reactions"));  // the first record with the id only
  EXPECT_TRUE(has_reacted("m1", "👍", "A"));
  ASSERT_TRUE(apply_reaction("m1", "👍", false, "A").ok());
  ASSERT_TRUE(apply_reaction("m1", "👍", false, "B").ok());
  EXPECT_EQ(stored()[0]["reactions"], json::object());  // an emoji nobody holds has no member
  EXPECT_FALSE(has_reacted("m1", "👍", "A"));

  // A reactions value of the wrong kind is replaced by an object instead of failing the call.
  json record = {{"reactions", "not an object"}};
  apply_reaction_in(record, "x", true, "A");
  EXPECT_EQ(record["reactions"], json({{"x", {"A"}}}));
  // Adding a device also clears the list of elements that are not text, here the 1 and the null.
  record = {{"reactions", {{"x", json::array({1, "B", nullptr})}}}};
  apply_reaction_in(record, "x", true, "A");
  EXPECT_EQ(record["reactions"]["x"], json::array({"B", "A"}));

  const std::string before = file_text();
  // An unknown message id is no error, and the file is not touched.
  ASSERT_TRUE(apply_reaction("missing", "x", true, "A").ok());
  EXPECT_EQ(file_text(), before);
}

TEST_F(MessageStore, ReadMarkersTable) {
  struct Case {
    const char* name;
    json record;
    std::string conversation;
    std::int64_t up_to;
    bool marked;
  };
  // A missing or non-text conversation counts as "all", but an empty one does not. The limit
  // includes its own value. A sent_at that is missing, fractional or too large for int64 counts as
  // 0, so 5.5 is marked even with up_to 0.
  const std::vector<Case> cases = {
      {"sent at up_to", {{"direction", "out"}, {"conversation_id", "all"}, {"sent_at", 100}}, "all", 100, true},
      {"sent after up_to", {{"direction", "out"}, {"conversation_id", "all"}, {"sent_at", 101}}, "all", 100, false},
      {"incoming", {{"direction", "in"}, {"conversation_id", "all"}, {"sent_at", 1}}, "all", 100, false},
      {"no conversation counts as all", {{"direction", "out"}, {"sent_at", 1}}, "all", 100, true},
      {"non-text conversation counts as all", {{"direction", "out"}, {"conversation_id", 5}}, "all", 0, true},
      {"empty conversation is not all here", {{"direction", "out"}, {"conversation_id", ""}}, "all", 100, false},
      {"other conversation", {{"direction", "out"}, {"conversation_id", "dm:A|B"}}, "all", 100, false},
      {"fractional sent_at counts as 0", {{"direction", "out"}, {"sent_at", 5.5}}, "all", 0, true},
      {"negative sent_at", {{"direction", "out"}, {"sent_at", -5}}, "all", -5, true},
      {"sent_at above int64 counts as 0", {{"direction", "out"}, {"sent_at", 18446744073709551615ull}}, "all", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Records records = {c.record};
    EXPECT_EQ(mark_read_in(records, c.conversation, c.up_to, "B"), c.marked);
    // A record that is not marked must not gain an empty read_by list either.
    EXPECT_EQ(records[0].contains("read_by"), c.marked);
  }
  Records records = {json{{"direction", "out"}, {"read_by", json::array({1, "B"})}}};
  // With B already listed the record is left as it is, even the stray 1. Adding C rewrites the
  // list, and the 1 goes then.
  EXPECT_FALSE(mark_read_in(records, "all", 100, "B"));  // already a reader: unchanged
  EXPECT_EQ(records[0]["read_by"], json::array({1, "B"}));
  EXPECT_TRUE(mark_read_in(records, "all", 100, "C"));
  EXPECT_EQ(records[0]["read_by"], json::array({"B", "C"}));

  write_records(json::array({json{{"direction", "out"}, {"sent_at", 200}}}));
  const std::string before = file_text();
  // No record is old enough, so the call succeeds and leaves the file as it was.
  ASSERT_TRUE(mark_read("all", 100, "B").ok());
  EXPECT_EQ(file_text(), before);
}

TEST_F(MessageStore, LateDeliveriesMoveADeviceFromFailedToDelivered) {
  write_records(json::array({json{{"id", "m1"},
                                  {"failed_to", {{{"device_id", "C"}, {"name", "Cee"}}, {{"name", "x"}}}},
                                  {"delivered_to", {{{"device_id", "B"}, {"name", "Bee"}}}}},
                             json{{"id", "m2"}, {"failed_to", {{{"device_id", "C"}, {"name", "Cee"}}}}}}));
  ASSERT_TRUE(mark_delivered("m1", "C", "Cee").ok());
  // B is already in the delivered list and must not appear there twice.
  ASSERT_TRUE(mark_delivered("m1", "B", "Bee").ok());
  // This record has no delivered_to yet; the list is created by the first late delivery.
  ASSERT_TRUE(mark_delivered("m2", "C", "Cee").ok());
  const json after = stored();
  // The failed entry without a device id matches no device and stays.
  EXPECT_EQ(after[0]["failed_to"], json::array({{{"name", "x"}}}));
  EXPECT_EQ(after[0]["delivered_to"],
            json::array({{{"device_id", "B"}, {"name", "Bee"}}, {{"device_id", "C"}, {"name", "Cee"}}}));
  EXPECT_EQ(after[1]["delivered_to"], json::array({{{"device_id", "C"}, {"name", "Cee"}}}));
}

TEST_F(MessageStore, DeletingByIdAndByConversation) {
  Records records = {json{{"id", "a"}, {"conversation_id", "all"}},
                     json{{"id", ""}},
                     json{{"conversation_id", ""}},
                     json{{"conversation_id", 3}},
                     json{{"id", "b"}, {"conversation_id", "dm:A|B"}},
                     json{{"conversation_id", "grp:1"}},
                     json(12)};
  // A record without an id does not match the empty id, so just the second record goes.
  EXPECT_EQ(remove_message_by_id(records, ""), 1u);
  EXPECT_EQ(remove_message_by_id(records, "zzz"), 0u);
  // Here the empty conversation does count as "all", unlike for read markers. The three removed
  // are "a", the empty one and the numeric one, which leaves "b", the group message and the number
  // 12.
  EXPECT_EQ(remove_conversation_messages(records, "all"), 3u);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["id"], "b");
  EXPECT_EQ(remove_conversation_messages(records, "grp:1"), 1u);
  EXPECT_EQ(records.back(), 12);  // not a record: left alone
}

TEST_F(MessageStore, GroupsAreAddedOnceAndNeverChanged) {
  // The member list is stored as given, with B twice.
  ASSERT_TRUE(add_group_if_missing("grp:1", "Team", {"B", "B", "A"}).ok());
  const std::string before = test::read_file(*conversations_path());
  // Success does not mean that something was added: the known id keeps its first name and members.
  ASSERT_TRUE(add_group_if_missing("grp:1", "Other", {"C"}).ok());
  EXPECT_EQ(test::read_file(*conversations_path()), before);
  ASSERT_TRUE(add_group_if_missing("grp:2", "Two", {}).ok());
  const auto groups = load_conversations();
  ASSERT_EQ(groups->size(), 2u);
  EXPECT_EQ((*groups)[0], json({{"id", "grp:1"}, {"kind", "group"}, {"name", "Team"}, {"members", {"B", "B", "A"}}}));
  EXPECT_EQ(find_group("grp:2")->at("name"), "Two");
  EXPECT_FALSE(find_group("grp:3"));
  EXPECT_EQ(group_name_or_default(std::nullopt), "Group");
  // The default replaces a missing name, not an empty one.
  EXPECT_EQ(group_name_or_default(std::string()), "");
}

TEST_F(MessageStore, GroupsLearnedFromPeersStayWithinTheirBounds) {
  // Groups made here are never refused; they count towards the bound of those that peers make known.
  ASSERT_TRUE(add_group_if_missing("grp:own", "Mine", {"A"}).ok());
  // Counting starts at 1 because the group made above already takes one place, so the loop ends
  // exactly at the limit.
  for (std::size_t i = 1; i < MAX_PEER_GROUPS; ++i)
    ASSERT_TRUE(add_group_if_missing("grp:" + std::to_string(i), "G", {"B"}, GroupOrigin::peer).ok());
  ASSERT_EQ(load_conversations()->size(), MAX_PEER_GROUPS);
  const std::string full = test::read_file(*conversations_path());
  // A refused group also returns success; only the unchanged file shows that it was left out.
  ASSERT_TRUE(add_group_if_missing("grp:one-more", "G", {"B"}, GroupOrigin::peer).ok());
  EXPECT_EQ(test::read_file(*conversations_path()), full);
  ASSERT_TRUE(add_group_if_missing("grp:own-2", "Mine too", {"A"}).ok());
  EXPECT_TRUE(find_group("grp:own-2"));

  // A few groups of the largest member lists a message may carry reach the byte bound long before the count.
  fs::remove(*conversations_path());
  // 256 members of 256 bytes make 64 KiB of member text for each group.
  const std::vector<std::string> members(256, std::string(256, 'm'));
  std::size_t added = 0;
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(add_group_if_missing("grp:big" + std::to_string(i), "G", members, GroupOrigin::peer).ok());
    added = load_conversations()->size();
    // After round i there should be i + 1 groups. A count of i or less means that the latest one
    // was refused, and the loop ends there.
    if (added <= static_cast<std::size_t>(i)) break;
  }
  EXPECT_LT(added, 200u);
  EXPECT_LE(fs::file_size(*conversations_path()), MAX_CONVERSATIONS_BYTES);
}

TEST(Conversations, EmptySidesAndParticipants) {
  struct Case {
    const char* id;
    bool empty_side;
  };
  // The text after "dm:" is split at its first bar, so "dm:A|B|" has the sides "A" and "B|" and
  // neither is empty. Without a bar there are no sides, and other kinds of conversation are not
  // examined.
  for (const Case& c : std::vector<Case>{{"dm:|B", true},
                                         {"dm:A|", true},
                                         {"dm:|", true},
                                         {"dm:A|B", false},
                                         {"dm:A|B|", false},
                                         {"dm:AB", false},
                                         {"dm:", false},
                                         {"all", false},
                                         {"grp:|", false}})
    EXPECT_EQ(has_empty_side(c.id), c.empty_side) << c.id;

  struct Who {
    const char* conversation;
    const char* device;
    bool participant;
  };
  // In a direct conversation this node, "me", has to be one side and the device the other: A has
  // no part in "dm:A|B" from here. A conversation with oneself has no participant, and a group
  // that is not stored has none either.
  for (const Who& w : std::vector<Who>{{"all", "X", true},
                                       {"all", "", false},
                                       {"dm:A|me", "A", true},
                                       {"dm:me|A", "A", true},
                                       {"dm:A|B", "A", false},
                                       {"dm:A|me", "C", false},
                                       {"dm:me|me", "me", false},
                                       {"grp:unknown", "A", false},
                                       {"elsewhere", "A", false}})
    EXPECT_EQ(is_participant(w.conversation, w.device, "me"), w.participant) << w.conversation << " " << w.device;
}

TEST_F(MessageStore, GroupParticipantsAreItsStoredMembers) {
  ASSERT_TRUE(add_group_if_missing("grp:g", "G", {"me", "B"}).ok());
  EXPECT_TRUE(is_participant("grp:g", "B", "me"));
  EXPECT_FALSE(is_participant("grp:g", "C", "me"));
}

TEST_F(MessageStore, ReactionsPerRecordAreBoundedInKindsAndBytes) {
  json record = {{"id", "m"}};
  // Fills the record to its limit of different reactions, one device each.
  for (std::size_t i = 0; i < MAX_REACTION_KINDS; ++i)
    EXPECT_TRUE(apply_reaction_in(record, "e" + std::to_string(i), true, "A"));
  EXPECT_FALSE(apply_reaction_in(record, "one more", true, "A"));
  EXPECT_EQ(record["reactions"].size(), MAX_REACTION_KINDS);
  EXPECT_TRUE(apply_reaction_in(record, "e0", true, "B"));   // a known kind takes another device
  EXPECT_TRUE(apply_reaction_in(record, "e0", false, "A"));  // taking one off always works

  record = {{"id", "m"}};
  // Counts the devices accepted before the first refusal: device numbers start at 0, so on leaving
  // the loop the counter equals the length of the list. The 10000 merely ends the loop should no
  // bound apply.
  std::size_t devices = 0;
  while (apply_reaction_in(record, "x", true, "device-" + std::to_string(devices)) && devices < 10000) ++devices;
  EXPECT_LT(devices, 10000u);
  EXPECT_LE(written_length(record["reactions"], 2), MAX_REACTION_BYTES);
  EXPECT_EQ(record["reactions"]["x"].size(), devices);

  // A reaction named with a conversation lands only on a record of that conversation.
  write_records(json::array({json{{"id", "m1"}, {"conversation_id", "dm:A|me"}}}));
  // A reaction for the wrong conversation is passed over without an error.
  ASSERT_TRUE(apply_reaction("m1", "x", true, "A", std::string("all")).ok());
  EXPECT_FALSE(stored()[0].contains("reactions"));
  ASSERT_TRUE(apply_reaction("m1", "x", true, "A", std::string("dm:A|me")).ok());
  EXPECT_EQ(stored()[0]["reactions"], json({{"x", {"A"}}}));
}

TEST_F(MessageStore, AReaderIsAddedOnlyToTheMessagesThatWentToIt) {
  Records records = {
      json{{"id", "to-B"}, {"direction", "out"}, {"delivered_to", {{{"device_id", "B"}, {"name", "b"}}}}},
      json{{"id", "failed-B"},
           {"direction", "out"},
           {"delivered_to", json::array()},
           {"failed_to", {{{"device_id", "B"}, {"name", "b"}}}}},
      json{{"id", "to-C"},
           {"direction", "out"},
           {"delivered_to", {{{"device_id", "C"}, {"name", "c"}}}},
           {"failed_to", json::array()}},
      json{{"id", "nobody"}, {"direction", "out"}, {"delivered_to", json::array()}, {"failed_to", json::array()}},
  };
  // Having B in either list is enough, so a delivery that failed at first can still be marked
  // read. Records with neither list, as in the table above, take any reader, while two empty lists
  // admit nobody.
  EXPECT_TRUE(mark_read_in(records, "all", 100, "B"));
  EXPECT_EQ(records[0]["read_by"], json::array({"B"}));
  EXPECT_EQ(records[1]["read_by"], json::array({"B"}));
  EXPECT_FALSE(records[2].contains("read_by"));
  EXPECT_FALSE(records[3].contains("read_by"));
  EXPECT_FALSE(mark_read_in(records, "all", 100, "B"));         // once
  EXPECT_FALSE(mark_read_in(records, "all", 100, "stranger"));  // nothing went to it
}

TEST(Conversations, DirectPeerIdTable) {
  struct Case {
    std::string id, own;
    std::optional<std::string> peer;
  };
  // If the own id is on neither side, the first side is returned, as for C in "dm:A|B". An empty
  // side comes back as empty text, which differs from no value, and the prefix has to be in lower
  // case.
  const std::vector<Case>
      cases =
          {
              {"dm:A|B", "A", "B"}, {"dm:A|B", "B", "A"}, {"dm:A|B", "C", "A"}, {"dm:A|B|C", "A", "B"},
              {"dm:AB", "A", {}},   {"dm:|B", "C", ""},   {"all", "A", {}},     {"grp:A|B", "A", {}},
              {"dm:A|A", "A", {}},  // a conversation with itself reaches nobody
              {"DM:A|B", "A", {}},
          };
  for (const auto& c : cases) EXPECT_EQ(direct_peer_id(c.id, c.own), c.peer) << c.id << " own " << c.own;
}

TEST(Conversations, MembersAndTargets) {
  // Elements that are not text are skipped, but a member listed twice is returned twice.
  EXPECT_EQ(member_ids_except_self(json::array({"me", "B", 4, "B", nullptr, "Z"}), "me"),
            (std::vector<std::string>{"B", "B", "Z"}));
  EXPECT_TRUE(member_ids_except_self(json("B"), "me").empty());
  const std::vector<PeerDevice> peers = {{"A", "Laptop"}, {"A", "Second"}};
  // The first peer with the id supplies the name, so "Second" is not used. A member without a
  // known peer remains a target under the name "Device".
  EXPECT_EQ(member_delivery_targets({"A", "me", "Z"}, "me", peers),
            (std::vector<Target>{{"A", "Laptop"}, {"Z", "Device"}}));
  // Only a JSON true marks this node itself: the text "true" leaves C in the list. A node without
  // a device id is skipped.
  EXPECT_EQ(peer_devices_from_nodes({json{{"device_id", "me"}, {"is_self", true}},
                                     json{{"device_id", "B"}, {"device_name", "Bee"}, {"is_self", false}},
                                     json{{"device_id", "C"}, {"is_self", "true"}}, json{{"device_name", "no id"}}}),
            (std::vector<PeerDevice>{{"B", "Bee"}, {"C", "Device"}}));
}

TEST_F(MessageStore, RecipientsOfEachKindOfConversation) {
  auto device = [](std::string id, std::optional<std::string> ip, std::optional<std::string> vpn) {
    discovery::RawDevice d;
    d.device_id = std::move(id);
    d.ip_address = std::move(ip);
    d.vpn_ip = std::move(vpn);
    d.port = 8080;
    return d;
  };
  const auto b = device("B", "192.168.7.2", std::nullopt);
  const auto c = device("C", "0.0.0.0", std::nullopt);
  const auto d = device("D", "127.0.0.1", std::nullopt);
  // Has no ordinary address and is reachable through its VPN address alone.
  const auto e = device("E", std::nullopt, "10.7.0.5");
  discovery::replace_account_devices({b, c, d, e});
  const std::string me = config::local_device_id();
  // Unspecified and this node's own addresses are no way to reach a device.
  EXPECT_EQ(conversation_recipients("all", me), (std::vector<std::string>{"B", "E"}));
  // Group recipients come from the stored members, not from the known devices, so "gone" is
  // included and B appears twice; this node is left out.
  ASSERT_TRUE(add_group_if_missing("grp:g", "G", {me, "B", "B", "gone"}).ok());
  EXPECT_EQ(conversation_recipients("grp:g", me), (std::vector<std::string>{"B", "B", "gone"}));
  EXPECT_TRUE(conversation_recipients("grp:none", me).empty());
  // The own id is the second side here, so the peer is taken from the first.
  EXPECT_EQ(conversation_recipients("dm:B|" + me, me), (std::vector<std::string>{"B"}));
  EXPECT_TRUE(conversation_recipients("dm:" + me + "|" + me, me).empty());
  EXPECT_TRUE(conversation_recipients("dm:AB", me).empty());
  EXPECT_TRUE(conversation_recipients("other", me).empty());
}

TEST(Typing, EntriesExpireAreReplacedAndStayBounded) {
  // The typing list is shared by the whole process, so the test starts from an empty one.
  clear_typing();
  set_typing("all", "A", "Ann", true, 1000);
  // A false report removes the entry at once instead of waiting for it to expire.
  set_typing("all", "A", "Ann", false, 1001);
  EXPECT_TRUE(list_typing(1001).empty());

  set_typing("all", "A", "Ann", true, 1000);
  // The second report renews the first. An entry lasts 6 seconds: the one from 1000 would be gone
  // at 1006, while the renewed one is still listed at 1009 and ends at 1010.
  set_typing("all", "A", "Ann", true, 1004);
  set_typing("dm:A|B", "A", "Ann", true, 1004);
  auto listed = list_typing(1009);
  ASSERT_EQ(listed.size(), 2u);  // one per conversation
  EXPECT_EQ(listed[0], json({{"conversation_id", "all"}, {"sender_id", "A"}, {"sender_name", "Ann"}}));
  EXPECT_TRUE(list_typing(1010).empty());  // at exactly expires_at it is gone

  // More devices than the list may hold: the earliest are pushed out and the latest, D999, stays
  // at the end.
  for (int i = 0; i < 1000; ++i) set_typing("all", "D" + std::to_string(i), "x", true, 2000);
  listed = list_typing(2000);
  ASSERT_EQ(listed.size(), TYPING_MAX_ENTRIES);
  EXPECT_EQ(listed.back()["sender_id"], "D999");
  // Expired entries go at the next change, without a listing.
  set_typing("all", "late", "x", true, 3000);
  EXPECT_EQ(list_typing(3000).size(), 1u);
  // A sender id one character over the limit is ignored, so the count stays at one.
  set_typing("all", std::string(TYPING_MAX_TEXT + 1, 'x'), "x", true, 3000);
  EXPECT_EQ(list_typing(3000).size(), 1u);
  // Leaves nothing behind for tests that run later in the same process.
  clear_typing();
}

}  // namespace
