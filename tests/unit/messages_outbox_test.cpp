// The outbox: entries, the pass with its age limit, attempts and merge.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "auth/account_session.h"
#include "messages/outbox.h"
#include "messages/store.h"
#include "temp_home.h"

using nlohmann::json;
using namespace tessary;
using namespace tessary::messages;

namespace {

// Runs outbox passes against a file in a temporary home, with this fixed time passed in so that
// ages are exact. A test writes entries, hands run_outbox_pass a delivery function from Recorder
// and then reads back the outbox and, where deliveries are marked, the message file. The recorder
// decides which targets accept and can run code in the middle of a pass, which is how the tests
// queue entries or switch accounts while one is under way. The file paths follow the signed-in
// account, so most steps need the sign-in made by the fixture.
constexpr std::int64_t NOW = 1'800'000'000;

class Outbox : public ::testing::Test {
 protected:
  Outbox() { sign_in("ann@example.com"); }
  // Kept as a void function because the ASSERT macros return from the function they stand in,
  // which a constructor does not allow.
  static void sign_in(const std::string& email) {
    auth::TokenData data;
    data.access_token = "token";
    data.email = email;
    ASSERT_TRUE(auth::save_account_session(data).ok());
  }
  // Needs a signed-in account: the path is an empty optional otherwise and must not be
  // dereferenced.
  static void write_outbox(const json& array) { test::write_file(*outbox_path(), array.dump(2)); }
  static json outbox() { return json::parse(test::read_file(*outbox_path())); }
  // Builds a complete entry whose message id is derived from its own, so "a" belongs to message
  // "m-a".
  static json entry(const std::string& id, const std::string& target, json extra = json::object()) {
    json e = {{"outbox_id", id},
              {"message_id", "m-" + id},
              {"conversation_id", "all"},
              {"target_device_id", target},
              {"target_name", "Name " + target},
              {"wire", {{"id", "m-" + id}}},
              {"enqueued_at", NOW - 10},
              {"attempts", 0}};
    // Values in extra replace the defaults of the same key. This can change a key but not remove
    // one, so tests that need a key missing erase it afterwards.
    e.update(extra);
    return e;
  }

  struct Recorder {
    std::vector<std::pair<std::string, json>> calls;
    std::set<std::string> accepting;
    std::function<void()> during;
    // The returned function points back to this recorder, which therefore has to outlive the pass.
    Deliver deliver() {
      return [this](const std::string& target, const json& wire) {
        calls.emplace_back(target, wire);
        // Runs after the call is recorded and before its outcome is returned, so the pass is still
        // waiting on this delivery.
        if (during) during();
        // With no accepting targets set, which is the default, every delivery fails.
        return accepting.contains(target);
      };
    }
  };

  // Members are constructed before the constructor body runs, so the sign-in there already finds
  // the temporary home in place.
  test::TempHome home;
};

TEST_F(Outbox, EntriesAreBuiltWithANewIdTheWireAndNoAttempts) {
  const json wire = {{"id", "m1"}, {"text", "hi"}};
  const json e = build_outbox_entry("m1", "all", "B", "Bee", wire);
  EXPECT_EQ(e["outbox_id"].get<std::string>().size(), 36u);
  EXPECT_EQ(e["wire"], wire);
  EXPECT_EQ(e["attempts"], 0);
  // Entries are stamped with the real clock, not NOW; the tolerance of 2 covers the time passing
  // between the two readings.
  EXPECT_NEAR(e["enqueued_at"].get<double>(), static_cast<double>(unix_now()), 2);
  EXPECT_NE(build_outbox_entry("m1", "all", "B", "Bee", wire)["outbox_id"], e["outbox_id"]);
  ASSERT_TRUE(append_outbox_entries({}).ok());
  EXPECT_FALSE(std::filesystem::exists(*outbox_path()));
  // Appending does not compare ids: the same entry given twice is stored twice.
  ASSERT_TRUE(append_outbox_entries({e, e}).ok());
  EXPECT_EQ(outbox().size(), 2u);
  const std::string text = test::read_file(*outbox_path());
  EXPECT_LT(text.find("\"attempts\""), text.find("\"conversation_id\""));
}

TEST_F(Outbox, AgeBoundaryAndEntriesThatNeverExpire) {
  // The limit is 604800 seconds, or 7 times 86400. Exactly that age is still tried, one second
  // more is dropped. A fraction or a text as enqueued_at never expires, and the smallest int64
  // must count as too old although subtracting it from NOW would overflow.
  write_outbox(
      json::array({entry("a", "B", {{"enqueued_at", NOW - 604800}}), entry("b", "B", {{"enqueued_at", NOW - 604801}}),
                   entry("c", "B", {{"enqueued_at", 1.5}}), entry("d", "B", {{"enqueued_at", "old"}}),
                   entry("e", "B", {{"enqueued_at", std::numeric_limits<std::int64_t>::min()}})}));
  Recorder r;
  const auto pass = run_outbox_pass(NOW, r.deliver());
  ASSERT_TRUE(pass.ok());
  std::vector<std::string> tried;
  for (const auto& [target, wire] : r.calls) tried.push_back(wire["id"]);
  EXPECT_EQ(tried, (std::vector<std::string>{"m-a", "m-c", "m-d"}));
  EXPECT_EQ(pass->dropped, 2u);
  EXPECT_EQ(outbox().size(), 3u);
}

// An entry the outbox drops (too old, or without a device) leaves its mark on the record: the screen shows the
// delivery as failed, not as waiting forever. Entries still waiting and other records stay as they were.
TEST_F(Outbox, DroppedEntriesMarkTheirDeliveryGivenUp) {
  const json waiting = {{"device_id", "C"}, {"name", "Name C"}};
  test::write_file(
      *messages_path(),
      json::array({json{{"id", "m-old"}, {"failed_to", {{{"device_id", "B"}, {"name", "Name B"}}, waiting}}},
                   json{{"id", "m-none"}, {"failed_to", {{{"device_id", ""}, {"name", "Device"}}}}},
                   json{{"id", "m-fresh"}, {"failed_to", {{{"device_id", "B"}, {"name", "Name B"}}}}}})
          .dump());
  // "old" is past the limit and "none" has no target, so those two are dropped. "old2" shares the
  // message of "old" but goes to C, and must keep that device's waiting mark untouched.
  write_outbox(json::array({entry("old", "B", {{"enqueued_at", NOW - 604801}}), entry("none", ""), entry("fresh", "B"),
                            entry("old2", "C", {{"message_id", "m-old"}})}));
  Recorder r;
  const auto pass = run_outbox_pass(NOW, r.deliver());
  ASSERT_TRUE(pass.ok());
  EXPECT_EQ(pass->dropped, 2u);
  const json messages = json::parse(test::read_file(*messages_path()));
  EXPECT_EQ(messages[0]["failed_to"],
            json::array({{{"device_id", "B"}, {"name", "Name B"}, {"gave_up_at", NOW}}, waiting}));
  EXPECT_EQ(messages[1]["failed_to"], json::array({{{"device_id", ""}, {"name", "Device"}, {"gave_up_at", NOW}}}));
  EXPECT_EQ(messages[2]["failed_to"], json::array({{{"device_id", "B"}, {"name", "Name B"}}}));
  EXPECT_EQ(outbox().size(), 2u);
}

TEST_F(Outbox, FailedRetriesCountTheirAttempts) {
  // An attempts value that is null, text or missing counts as 0, so one failed try makes it 1,
  // while 3 becomes 4.
  write_outbox(json::array({entry("a", "B", {{"attempts", nullptr}}), entry("b", "B", {{"attempts", 3}}),
                            entry("c", "B", {{"attempts", "x"}})}));
  json without = entry("d", "B");
  without.erase("attempts");
  json all = outbox();
  all.push_back(without);
  write_outbox(all);
  Recorder r;
  ASSERT_TRUE(run_outbox_pass(NOW, r.deliver()).ok());
  const json after = outbox();
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[0]["attempts"], 1);
  EXPECT_EQ(after[1]["attempts"], 4);
  EXPECT_EQ(after[2]["attempts"], 1);
  EXPECT_EQ(after[3]["attempts"], 1);
  EXPECT_EQ(after[1]["wire"], json({{"id", "m-b"}}));  // unchanged, without query pairs
}

TEST_F(Outbox, AcceptedEntriesLeaveAndMarkTheirRecord) {
  test::write_file(
      *messages_path(),
      json::array({json{{"id", "m-a"}, {"failed_to", {{{"device_id", "B"}, {"name", "Name B"}}}}}, json{{"id", "m-c"}}})
          .dump());
  json no_wire = entry("c", "B");
  no_wire.erase("wire");
  // "b" has no message record, "c" is sent as an empty object for lack of a wire, and "e" names no
  // target. The outbox ends empty because three are delivered and the last is dropped.
  write_outbox(json::array({entry("a", "B"), entry("b", "B"), no_wire, entry("e", "")}));
  Recorder r;
  r.accepting = {"B"};
  const auto pass = run_outbox_pass(NOW, r.deliver());
  ASSERT_TRUE(pass.ok());
  EXPECT_EQ(pass->delivered, 3u);
  EXPECT_EQ(r.calls.size(), 3u);  // the entry without a target is never sent
  EXPECT_EQ(r.calls[2].second, json::object());
  EXPECT_EQ(outbox(), json::array());
  const json messages = json::parse(test::read_file(*messages_path()));
  EXPECT_EQ(messages[0]["failed_to"], json::array());
  EXPECT_EQ(messages[0]["delivered_to"], json::array({{{"device_id", "B"}, {"name", "Name B"}}}));
  EXPECT_EQ(messages[1]["delivered_to"], json::array({{{"device_id", "B"}, {"name", "Name B"}}}));
  EXPECT_EQ(messages.size(), 2u);  // the deleted record m-b is not brought back
}

TEST_F(Outbox, EntriesQueuedDuringAPassComeFirstAfterTheMerge) {
  write_outbox(json::array({entry("a", "B"), entry("b", "C")}));
  Recorder r;
  // Two deliveries happen in this pass; without the flag the new entry would be queued twice.
  bool queued = false;
  r.during = [&] {
    if (queued) return;
    queued = true;
    // The append has to finish inside a delivery, so the pass cannot be holding anything that an
    // append waits for.
    ASSERT_TRUE(append_outbox_entries({entry("new", "D")}).ok());
  };
  ASSERT_TRUE(run_outbox_pass(NOW, r.deliver()).ok());
  const json after = outbox();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0]["outbox_id"], "new");
  EXPECT_EQ(after[1]["outbox_id"], "a");
  EXPECT_EQ(after[2]["outbox_id"], "b");
}

TEST_F(Outbox, EntriesWithoutAnIdGetOneAndAreNeitherLostNorMultiplied) {
  json a = entry("x", "B");
  a.erase("outbox_id");
  write_outbox(json::array({a, 17}));
  Recorder r;
  // The second pass shows that the id given in the first was saved: the entry is still there once,
  // with two attempts. The number 17 is kept but never handed to the delivery function.
  ASSERT_TRUE(run_outbox_pass(NOW, r.deliver()).ok());
  ASSERT_TRUE(run_outbox_pass(NOW, r.deliver()).ok());
  const json after = outbox();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0], 17);
  EXPECT_TRUE(after[1]["outbox_id"].is_string());
  EXPECT_EQ(after[1]["attempts"], 2);
  EXPECT_EQ(r.calls.size(), 2u);
}

TEST_F(Outbox, ASignInToAnotherAccountDuringAPassMovesNoEntryAcross) {
  write_outbox(json::array({entry("a", "B")}));
  // Taken before the pass, because afterwards outbox_path() leads to the other account's file.
  const auto ann = *outbox_path();
  Recorder r;
  r.during = [] { sign_in("bob@example.com"); };
  // The result must go to the outbox the pass started from, whoever is signed in when it ends.
  ASSERT_TRUE(run_outbox_pass(NOW, r.deliver()).ok());
  EXPECT_FALSE(std::filesystem::exists(*outbox_path()));  // bob's outbox
  const json after = json::parse(test::read_file(ann));
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["attempts"], 1);
}

TEST_F(Outbox, NothingIsTouchedWhileSignedOutOrWhenTheFileDoesNotParse) {
  auth::delete_account_session();
  Recorder r;
  ASSERT_TRUE(run_outbox_pass(NOW, r.deliver()).ok());
  ASSERT_TRUE(append_outbox_entries({entry("a", "B")}).ok());
  EXPECT_TRUE(r.calls.empty());
  sign_in("ann@example.com");
  // Unparseable text must not be taken for an empty list, or the pass would overwrite it; the
  // bytes are compared below.
  test::write_file(*outbox_path(), "{broken");
  ASSERT_TRUE(run_outbox_pass(NOW, r.deliver()).ok());
  EXPECT_EQ(test::read_file(*outbox_path()), "{broken");
}

TEST_F(Outbox, IdsAndNewEntries) {
  const Records entries = {json{{"outbox_id", "a"}}, json{{"outbox_id", 3}}, json::object(), json{{"outbox_id", "b"}}};
  EXPECT_EQ(collect_outbox_ids(entries), (std::set<std::string>{"a", "b"}));
  // Just the entry whose text id is known goes. The ones with a numeric id or none count as new,
  // which with "b" makes three.
  EXPECT_EQ(keep_new_outbox_entries(entries, {"a"}).size(), 3u);
  EXPECT_EQ(remove_delivery_entry(json::array({{{"device_id", "B"}}, {{"device_id", 4}}, {{"name", "x"}}}), "B").size(),
            2u);
}

}  // namespace
