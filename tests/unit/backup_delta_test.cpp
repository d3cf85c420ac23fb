/*
 * Checks how a backup run decides what to send and packs it. A folder scan yields a table of paths
 * with size and time, this is compared with the table saved for a destination, and the paths that
 * are new or differ go into a zip with a digest for each. Saved tables are read by two routes, the
 * state reader and a general JSON reading, and both have to agree on good and damaged text. Cancel
 * requests are kept by job name outside the fixture, which therefore names the job after the test
 * and clears the request at the end.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <regex>

#include "backup/delta.h"
#include "backup/run_state.h"
#include "config/data_folders.h"
#include "folder_modes.h"
#include "temp_home.h"
#include "util/json_store.h"
#include "util/rooted_folder.h"
#include "util/unique_fd.h"
#include "util/zip_write.h"
#include "zip_readback.h"

namespace fs = std::filesystem;
using namespace tessary;
using backup::BackupState;
using backup::FileMeta;

namespace {

std::string run(const std::string& command) { return test::command_output(command); }

// The path goes to the shell in single quotes, so it must not contain one. sha256sum also puts a
// backslash before the digest of a name with a backslash or line break, which would shift the 64
// characters taken here.
std::string sha256sum(const fs::path& file) { return run("sha256sum '" + file.string() + "'").substr(0, 64); }

// Sets access and modification time alike. With follow false the link itself is changed and not
// its target. A failed assertion leaves only this helper; the test that called it goes on.
void set_mtime(const fs::path& path, std::int64_t secs, long nsec = 0, bool follow = true) {
  struct timespec times[2] = {{secs, nsec}, {secs, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, follow ? 0 : AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::vector<fs::path> temp_files() {
  std::vector<fs::path> out;
  std::error_code ec;
  // With the error code given, a missing folder yields no entries instead of an exception, so the
  // result is then empty.
  for (const auto& e : fs::directory_iterator(config::data_dir() / "tmp", ec)) out.push_back(e.path());
  return out;
}

class BackupDelta : public ::testing::Test {
 protected:
  test::TempHome home;
  fs::path src = home.path() / "src";
  BackupDelta() { fs::create_directories(src); }
  // A request left standing would be met by a later run under the same job name.
  ~BackupDelta() override { backup::clear_cancel_request(job); }
  void put(const std::string& rel, const std::string& bytes, std::int64_t mtime = 1'700'000'000) {
    // Writing sets the time to the present, so the wanted time has to be set afterwards.
    test::write_file(src / rel, bytes);
    set_mtime(src / rel, mtime);
  }
  std::string job = "job-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
};

// One underscore replaces one code point, not one byte: the two-byte ü and the four-byte emoji
// each give one, while two invalid bytes give two. Different names can therefore end up equal, as
// a/b and a:b both become a_b.
TEST(BackupNames, SanitizeKeepsAsciiLettersDigitsDashUnderscoreDot) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"B\u00fcro PC", "B_ro_PC"},
      {"", ""},
      {"a.b-c_d", "a.b-c_d"},
      {"x\U0001F600y", "x_y"},
      {"a/b\\c:d", "a_b_c_d"},
      {"\xff\xfe", "__"},
      {"DESK_aa:bb:cc", "DESK_aa_bb_cc"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(backup::sanitize_backup_name(in), out) << in;
}

// Only the part after the last dot of the file name counts, compared without regard to ASCII case.
// x.zip.part is deflated because of part, old.docs/readme has no extension since the dot belongs
// to the folder, and the trailing space in the ZIP name makes it a different extension.
TEST(BackupNames, CompressionByExtension) {
  using C = backup::Compression;
  const std::vector<std::pair<std::string, C>> cases = {
      {"Photos/IMG_1.JPG", C::stored},
      {"a/b.tar.gz", C::stored},
      {"zip", C::stored},
      {"notes/readme", C::deflated},
      {".gitignore", C::deflated},
      {"old.docs/readme", C::deflated},
      {"x.Zip", C::stored},
      {"x.zip.part", C::deflated},
      {"book.EPUB", C::stored},
      {"a.jar", C::stored},
      {"movie.mkv", C::stored},
      {"a.txt", C::deflated},
      {"a.", C::deflated},
      {"archive.ZIP ", C::deflated},
      {"x.\u00c9PUB", C::deflated},
  };
  for (const auto& [name, method] : cases) EXPECT_EQ(backup::compression_for_entry(name), method) << name;
}

TEST_F(BackupDelta, StateFilesRoundTripCompactlyAndDamagedOnesReadEmpty) {
  // The name with a stands first here but second in the file, as S (0x53) comes before a (0x61) in
  // byte order.
  const BackupState state = {{"a \"q\".txt", {3, 1'700'000'000}}, {"Sub/\u00e9t\u00e9.pdf", {5'000'000'000, 0}}};
  backup::save_backup_state("J1", "desk_aa:bb", state);
  const fs::path path = backup::backup_state_path("J1", "desk_aa:bb");
  EXPECT_EQ(path, config::data_dir() / "backup_state" / "J1__desk_aa_bb.json");
  EXPECT_EQ(test::read_file(path),
            "{\"Sub/\u00e9t\u00e9.pdf\":{\"size\":5000000000,\"mtime\":0},"
            "\"a \\\"q\\\".txt\":{\"size\":3,\"mtime\":1700000000}}");
  EXPECT_EQ(backup::load_backup_state("J1", "desk_aa:bb"), state);
  EXPECT_TRUE(backup::load_backup_state("J1", "other").empty());

  for (const std::string bad : {"{\"a\":{\"size\":1}}", "[]", "{\"a\":{\"size\":-1,\"mtime\":0}}", "{", ""}) {
    SCOPED_TRACE(bad);
    test::write_file(path, bad);
    EXPECT_TRUE(backup::load_backup_state("J1", "desk_aa:bb").empty());
  }
}

// The general reading of a state text (any strict JSON object of {"size","mtime"} objects): what the state
// reader's judgement of every text must stay equal to.
std::optional<BackupState> general_reading(std::string_view text) {
  const auto value = util::parse_json_record(text);
  if (!value || !value->is_object()) return std::nullopt;
  BackupState state;
  for (const auto& [key, entry] : value->items()) {
    const auto meta = backup::file_meta_from_json(entry);
    // One entry that is no valid FileMeta refuses the whole text; skipping it would let a partial
    // state look complete.
    if (!meta) return std::nullopt;
    state.emplace(key, *meta);
  }
  return state;
}

TEST(BackupStateText, ReadsWrittenAndHandEditedTextsAndRefusesDamage) {
  using S = std::optional<BackupState>;
  const std::string e = R"({"size":1,"mtime":2})";
  // nullopt stands for a refused text and an empty BackupState for one that was read and holds
  // nothing: {} gives the latter, an empty text the former.
  const std::vector<std::pair<std::string, S>> cases = {
      {"{}", BackupState{}},
      {"{} \n", BackupState{}},
      {"{\"a\":" + e + "}", BackupState{{"a", {1, 2}}}},
      {"{\"a\":" + e + ",\"b\":{\"size\":0,\"mtime\":-1}}", BackupState{{"a", {1, 2}}, {"b", {0, -1}}}},
      // Hand edits: white space, another key order, members in another order or added, "-0".
      {" { \"a\" : { \"size\" : 1 , \"mtime\" : 2 } } ", BackupState{{"a", {1, 2}}}},
      {"{\"b\":" + e + ",\"a\":{\"size\":3,\"mtime\":4}}", BackupState{{"a", {3, 4}}, {"b", {1, 2}}}},
      {R"({"a":{"mtime":2,"x":[1,{"y":null}],"size":1}})", BackupState{{"a", {1, 2}}}},
      {R"({"a":{"size":-0,"mtime":-0}})", BackupState{{"a", {0, 0}}}},
      // Limits of the numbers.
      {R"({"a":{"size":18446744073709551615,"mtime":-9223372036854775808}})",
       BackupState{{"a", {UINT64_MAX, INT64_MIN}}}},
      {R"({"a":{"size":0,"mtime":9223372036854775807}})", BackupState{{"a", {0, INT64_MAX}}}},
      {R"({"a":{"size":18446744073709551616,"mtime":0}})", std::nullopt},
      {R"({"a":{"size":0,"mtime":9223372036854775808}})", std::nullopt},
      {R"({"a":{"size":0,"mtime":-9223372036854775809}})", std::nullopt},
      {R"({"a":{"size":-1,"mtime":0}})", std::nullopt},
      {R"({"a":{"size":1.0,"mtime":0}})", std::nullopt},
      {R"({"a":{"size":1e3,"mtime":0}})", std::nullopt},
      {R"({"a":{"size":01,"mtime":0}})", std::nullopt},
      {R"({"a":{"size":"1","mtime":0}})", std::nullopt},
      // Names: escapes, surrogate pairs, raw UTF-8, NUL; lone surrogates, raw controls, invalid bytes.
      {"{\"a\\\"b\\\\c\\/d\\n\\t\\u00e9\\ud83d\\ude00\":" + e + "}",
       BackupState{{"a\"b\\c/d\n\t\u00e9\U0001F600", {1, 2}}}},
      {"{\"\\u0000x\":" + e + "}", BackupState{{std::string("\0x", 2), {1, 2}}}},
      {"{\"\u00e9t\u00e9/\u65e5\u672c\U0001F600\x7f\":" + e + "}",
       BackupState{{"\u00e9t\u00e9/\u65e5\u672c\U0001F600\x7f", {1, 2}}}},
      {"{\"\\ud800\":" + e + "}", std::nullopt},
      {"{\"\\udc00\":" + e + "}", std::nullopt},
      {"{\"\\ud800\\u0041\":" + e + "}", std::nullopt},
      {"{\"\\x\":" + e + "}", std::nullopt},
      {"{\"a\tb\":" + e + "}", std::nullopt},
      {"{\"\xff\":" + e + "}", std::nullopt},
      {"{\"\xed\xa0\x80\":" + e + "}", std::nullopt},
      {"\xEF\xBB\xBF{}", std::nullopt},
      // Keys twice, at either level; wrong shapes; damage.
      {"{\"a\":" + e + ",\"a\":" + e + "}", std::nullopt},
      {R"({"a":{"size":1,"size":1,"mtime":2}})", std::nullopt},
      {R"({"a":{"size":1}})", std::nullopt},
      {R"({"a":1})", std::nullopt},
      {"[]", std::nullopt},
      {"null", std::nullopt},
      {"", std::nullopt},
      {"{", std::nullopt},
      {"{}x", std::nullopt},
      {"{},", std::nullopt},
      {"{\"a\":" + e + ",}", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(backup::parse_backup_state(text), expected);
    // Both readings are held to the written expectation, so they cannot pass by agreeing on a
    // wrong answer.
    EXPECT_EQ(general_reading(text), expected);
  }
}

TEST_F(BackupDelta, StateFilesReadBackExactlyWhatWasWritten) {
  // Some names sit close together in byte order: x, x.txt, x/y and x0 share a start and go on with
  // nothing, '.' (0x2e), '/' (0x2f) and '0' (0x30). The accented name is listed before the ASCII
  // ones, so the table has to sort.
  const std::vector<BackupState> states = {
      {},
      {{"a", {0, 0}}},
      {{"\u00e9t\u00e9/caf\u00e9.md", {UINT64_MAX, INT64_MIN}},
       {"\u65e5\u672c/\U0001F600.txt", {1, INT64_MAX}},
       {"ctl\x01\x1f\x7f.txt", {2, -1}},
       {"q\"b\\s/t\n.txt", {3, 1'700'000'000}},
       {"x", {4, 5}},
       {"x.txt", {6, 7}},
       {"x/y", {8, 9}},
       {"x0", {10, 11}}},
  };
  for (const auto& state : states) {
    backup::save_backup_state("J", "D", state);
    EXPECT_EQ(backup::load_backup_state("J", "D"), state);
  }
  BackupState many;
  // The number i makes each path distinct, while i % 37 returns to d0 after d36, so entries arrive
  // out of order and land in the middle of the table.
  for (int i = 0; i < 5000; ++i)
    many.emplace("d" + std::to_string(i % 37) + "/f\u00e9" + std::to_string(i) + ".txt",
                 FileMeta{static_cast<std::uint64_t>(i) * 977, 1'600'000'000 + i});
  backup::save_backup_state("J", "D", many);
  EXPECT_EQ(backup::load_backup_state("J", "D"), many);
}

TEST(BackupStateTable, KeepsPathsInByteOrderWhicheverOrderTheyComeIn) {
  // Bytes count as unsigned, so 0xc3 and 0xff come after the ASCII letters, and the length given
  // for "b\0c" keeps the zero byte as part of the path.
  const std::vector<std::string> sorted = {"",         "A",   "a", "a b", "a/b", "a0", "b", std::string("b\0c", 3),
                                           "\xc3\xa9", "\xff"};
  const std::vector<std::vector<std::size_t>> orders = {
      {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}, {4, 9, 0, 7, 2, 5, 8, 1, 6, 3}};
  std::optional<BackupState> first;
  for (const auto& order : orders) {
    BackupState state;
    for (const std::size_t i : order) {
      EXPECT_TRUE(state.emplace(sorted[i], FileMeta{i, -static_cast<std::int64_t>(i)}));
      // A path that is there already keeps what it has.
      EXPECT_FALSE(state.emplace(sorted[i], FileMeta{99, 99}));
    }
    ASSERT_EQ(state.size(), sorted.size());
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      EXPECT_EQ(state.path(i), sorted[i]);
      EXPECT_EQ(state.meta(i), (FileMeta{i, -static_cast<std::int64_t>(i)}));
      EXPECT_EQ(state.at(sorted[i]).size, i);
    }
    EXPECT_FALSE(state.contains("a/"));
    EXPECT_EQ(state.find("c"), nullptr);
    EXPECT_THROW(state.at("c"), std::out_of_range);
    if (first) {
      // Equality must not depend on the order of arrival; each table is compared with the one
      // built before it.
      EXPECT_EQ(state, *first);
    }
    first = state;
  }
  // A copy is its own: changing it leaves the original as it was.
  BackupState copy = *first;
  copy.emplace("aa", {1, 1});
  EXPECT_NE(copy, *first);
  EXPECT_EQ(first->size(), sorted.size());
  EXPECT_NE(BackupState({{"a", {1, 2}}}), BackupState({{"a", {1, 3}}}));
  // Strung together, both sides have the path bytes abc and the same two metas, so a comparison
  // that ignored where one path ends would take them for equal.
  EXPECT_NE(BackupState({{"ab", {1, 2}}, {"c", {0, 0}}}), BackupState({{"a", {1, 2}}, {"bc", {0, 0}}}));
  copy.clear();
  EXPECT_TRUE(copy.empty());
  EXPECT_EQ(copy, BackupState{});
  EXPECT_TRUE(copy.emplace("x", {}));
}

// A state of many files is written and read in pieces: one that spans several, with a name longer than a piece,
// reads back exactly and as the general reading reads it, and a file cut anywhere near the end of a piece is
// damage, never a shorter state.
TEST_F(BackupDelta, StatesOfManyPiecesReadBackWholeAndCutOnesAreDamage) {
  BackupState state;
  // The names contain characters that JSON escapes, so escape sequences and numbers run through
  // the text, where a piece may end within them.
  for (int i = 0; i < 40'000; ++i)
    state.emplace(fmt::format("d{}/\u00e9\"{}\"\\\x01f{}.txt", i % 53, i % 7, i),
                  FileMeta{static_cast<std::uint64_t>(i), i - 20'000});
  state.emplace("long/" + std::string(1'500'000, 'n'), FileMeta{1, 2});
  backup::save_backup_state("J", "D", state);
  const fs::path path = backup::backup_state_path("J", "D");
  const std::string written = test::read_file(path);
  // The furthest cut is at 3 MiB + 13 bytes. A shorter text would come back whole from substr and
  // not be damaged.
  ASSERT_GT(written.size(), (3u << 20) + 64);
  EXPECT_EQ(backup::load_backup_state("J", "D"), state);
  EXPECT_EQ(general_reading(written), state);

  for (const std::size_t piece : {std::size_t{1} << 20, std::size_t{2} << 20, std::size_t{3} << 20}) {
    // Cutting exactly at a boundary leaves a last piece that is full, which must still not pass
    // for the end of the state.
    for (const std::size_t cut : {piece - 7, piece - 1, piece, piece + 1, piece + 13}) {
      SCOPED_TRACE(cut);
      // The set-aside copy of the round before goes with the folder, so that each round starts
      // with no file but its own.
      fs::remove_all(path.parent_path());
      test::write_file(path, written.substr(0, cut));
      EXPECT_TRUE(backup::load_backup_state("J", "D").empty());
      EXPECT_FALSE(fs::exists(path));
    }
  }
  test::write_file(path, written + " ");  // white space after the end: a hand edit the general reading takes
  EXPECT_EQ(backup::load_backup_state("J", "D"), state);
}

TEST_F(BackupDelta, EveryDamageOfAWrittenStateIsJudgedAsTheGeneralReadingJudgesIt) {
  const BackupState state = {
      {"a \"q\".txt", {3, 1'700'000'000}}, {"Sub/\u00e9t\u00e9.pdf", {5'000'000'000, -20}}, {"z\\w", {0, 0}}};
  backup::save_backup_state("J", "D", state);
  const std::string written = test::read_file(backup::backup_state_path("J", "D"));
  ASSERT_EQ(backup::parse_backup_state(written), state);
  // Cut short anywhere: never a state.
  for (std::size_t n = 0; n < written.size(); ++n)
    EXPECT_EQ(backup::parse_backup_state(written.substr(0, n)), std::nullopt) << n;
  // One byte changed, dropped or doubled anywhere: the same judgement as the general reading.
  for (std::size_t i = 0; i < written.size(); ++i) {
    std::vector<std::string> variants;
    // Some variants are still valid, such as a size 3 turned into 9, so the expected result comes
    // from the general reading and is not simply nullopt.
    for (const char c : std::string("\"\\{}[],:-0 9.eu\x01\xff"))
      if (c != written[i]) variants.push_back(written.substr(0, i) + c + written.substr(i + 1));
    variants.push_back(written.substr(0, i) + written.substr(i + 1));
    variants.push_back(written.substr(0, i + 1) + written.substr(i));
    for (const auto& text : variants) EXPECT_EQ(backup::parse_backup_state(text), general_reading(text)) << text;
  }
}

TEST_F(BackupDelta, ADamagedOrEmptyStateFileIsSetAsideAndReadsEmpty) {
  const fs::path path = backup::backup_state_path("J", "D");
  for (const std::string bad : {"", "{", R"({"a":{"size":1,"mtime":2}}x)", "{\"\xff\":{\"size\":1,\"mtime\":2}}"}) {
    SCOPED_TRACE(bad);
    // Emptied so that the one name found below can only come from this round.
    fs::remove_all(path.parent_path());
    test::write_file(path, bad);
    EXPECT_TRUE(backup::load_backup_state("J", "D").empty());
    EXPECT_FALSE(fs::exists(path));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path.parent_path())) names.push_back(e.path().filename().string());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].starts_with("J__D.json.corrupt-")) << names[0];
    EXPECT_EQ(test::read_file(path.parent_path() / names[0]), bad);
  }
}

TEST_F(BackupDelta, DeletingStateRemovesOneDestinationOrEveryFileOfTheJob) {
  for (const char* dest : {"A", "B"}) backup::save_backup_state("J", dest, {{"f", {1, 1}}});
  backup::save_backup_state("K", "A", {{"f", {1, 1}}});
  // JJ__A.json also begins with J, so deleting by the job name alone would take it too; the two
  // underscores have to be part of the match.
  backup::save_backup_state("JJ", "A", {{"f", {1, 1}}});
  backup::delete_backup_state("J", std::string("B"));
  EXPECT_FALSE(fs::exists(backup::backup_state_path("J", "B")));
  EXPECT_TRUE(fs::exists(backup::backup_state_path("J", "A")));
  backup::delete_backup_state("J", std::nullopt);
  EXPECT_FALSE(fs::exists(backup::backup_state_path("J", "A")));
  EXPECT_TRUE(fs::exists(backup::backup_state_path("K", "A")));
  EXPECT_TRUE(fs::exists(backup::backup_state_path("JJ", "A")));
  backup::delete_backup_state("missing", std::string("X"));  // nothing to do, no failure
}

TEST_F(BackupDelta, ScanListsRegularFilesWithSizeAndTimeFollowingLinksToFilesOnly) {
  put("a.txt", "hello");
  put("Sub/deep/b.bin", std::string(1000, 'b'), 1'600'000'000);
  // A time before 1970 is listed as 0, so the expected table below has {1, 0} and not a negative
  // number.
  put("old.txt", "x", -86400 * 400);  // before 1970
  fs::create_directories(src / "empty");
  put("../outside/target.txt", "0123456789", 1'650'000'000);
  fs::create_directories(home.path() / "outside" / "dir");
  test::write_file(home.path() / "outside" / "dir" / "hidden.txt", "no");
  // link.txt is listed under its own name with the size and time of its target, 10 bytes and
  // 1,650,000,000. The link to a folder is not entered, and the one that leads nowhere is passed
  // over.
  fs::create_symlink(home.path() / "outside" / "target.txt", src / "link.txt");
  fs::create_symlink(home.path() / "outside" / "dir", src / "linkdir");
  fs::create_symlink(home.path() / "nowhere", src / "dangling");
  // Opening a pipe for reading waits for a writer, and there is none here, so a scan that opened
  // it plainly would hang.
  ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0600), 0);

  const auto scan = backup::scan_source_folder(src);
  const BackupState expected = {{"Sub/deep/b.bin", {1000, 1'600'000'000}},
                                {"a.txt", {5, 1'700'000'000}},
                                {"link.txt", {10, 1'650'000'000}},
                                {"old.txt", {1, 0}}};
  EXPECT_EQ(scan.files, expected);
  EXPECT_EQ(scan.unrepresentable, 0u);

  // A missing folder raises no exception; its file table is empty just like that of an empty
  // folder, so the files alone do not tell the two apart.
  EXPECT_TRUE(backup::scan_source_folder(home.path() / "no-such-folder").files.empty());
  EXPECT_TRUE(backup::scan_source_folder(src / "empty").files.empty());
}

TEST_F(BackupDelta, ScanKeysOrderAroundFolderNames) {
  // A folder's keys sort after "x.txt" ('.' < '/') and before "x0" ('/' < '0').
  for (const char* rel : {"x.txt", "x/y", "x/y.z/w", "x0", "x-/a", "x~", "\u00e9/a", "A", "a b"}) put(rel, rel);
  const auto scan = backup::scan_source_folder(src);
  std::vector<std::string> keys;
  for (const auto& [key, meta] : scan.files) {
    keys.emplace_back(key);
    EXPECT_EQ(meta.size, key.size());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"A", "a b", "x-/a", "x.txt", "x/y", "x/y.z/w", "x0", "x~", "\u00e9/a"}));
}

// A tree deeper than a small thread stack could follow by recursion: 1000 folders in 128 KiB.
TEST_F(BackupDelta, DeepTreesAreScannedWithoutGrowingTheCallStack) {
  constexpr int DEPTH = 1000;
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  // The walk holds one descriptor per level, as deep as it is.
  if (files.rlim_cur < DEPTH + 200) {
    if (files.rlim_max < DEPTH + 200) GTEST_SKIP() << "needs " << DEPTH + 200 << " descriptors";
    files.rlim_cur = DEPTH + 200;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  // Built and removed through descriptors, one level at a time: whole paths this long would make both slow.
  std::vector<util::UniqueFd> levels;
  levels.emplace_back(::open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto put_here = [&](const std::string& name, const std::string& bytes) {
    util::UniqueFd fd(::openat(levels.back().get(), name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  };
  std::string rel;
  std::vector<std::string> expected;
  for (int i = 0; i < DEPTH; ++i) {
    ASSERT_EQ(::mkdirat(levels.back().get(), "d", 0755), 0) << i;
    levels.emplace_back(::openat(levels.back().get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(levels.back()) << i;
    rel += "d/";
    // This holds for i = 0 and i = 500, so with bottom.txt three files lie at depths 1, 501 and
    // 1000.
    if (i % 500 == 0) {
      put_here("at" + std::to_string(i) + ".txt", "x");
      expected.push_back(rel + "at" + std::to_string(i) + ".txt");
    }
  }
  put_here("bottom.txt", "deepest");
  expected.push_back(rel + "bottom.txt");
  std::sort(expected.begin(), expected.end());

  // A thread function takes a single pointer, so folder and result travel together. The object
  // lives on this test's stack, so the join has to come before the result is read.
  struct Call {
    fs::path root;
    backup::SourceScan scan;
  } call{src, {}};
  pthread_attr_t attr;
  ASSERT_EQ(::pthread_attr_init(&attr), 0);
  // 131,072 bytes over 1000 levels leave about 131 bytes each, too few for a recursive call per
  // folder.
  ASSERT_EQ(::pthread_attr_setstacksize(&attr, 128 * 1024), 0);
  pthread_t thread;
  ASSERT_EQ(::pthread_create(
                &thread, &attr,
                [](void* arg) -> void* {
                  auto* c = static_cast<Call*>(arg);
                  c->scan = backup::scan_source_folder(c->root);
                  return nullptr;
                },
                &call),
            0);
  ::pthread_join(thread, nullptr);
  ::pthread_attr_destroy(&attr);

  std::vector<std::string> keys;
  for (const auto& [key, meta] : call.scan.files) keys.emplace_back(key);
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(call.scan.files.at(rel + "bottom.txt").size, 7u);

  // From the bottom up, since a folder can be removed only once it is empty. Level 0 is src itself
  // and stays.
  for (std::size_t i = levels.size() - 1; i > 0; --i) {
    for (const auto& name : util::list_names(levels[i].get())) ::unlinkat(levels[i].get(), name.name.c_str(), 0);
    levels[i].reset();
    ASSERT_EQ(::unlinkat(levels[i - 1].get(), "d", AT_REMOVEDIR), 0) << i;
  }
}

TEST_F(BackupDelta, NamesThatCannotBeKeysAreCountedNotSentUnderAnotherName) {
  put("good.txt", "g");
  put(std::string("bad\xff.txt"), "b");
  put(std::string("dir\xfe/one.txt"), "1");
  put(std::string("dir\xfe/two.txt"), "2");
  put("back\\slash.txt", "s");
  // If the backslash were turned into a slash, back\slash.txt would take this key; its content of
  // one byte against twelve here shows which file was listed.
  put("back/slash.txt", "the real one");
  const auto scan = backup::scan_source_folder(src);
  EXPECT_EQ(scan.files.size(), 2u);
  EXPECT_TRUE(scan.files.contains("good.txt"));
  EXPECT_EQ(scan.files.at("back/slash.txt").size, 12u);
  // bad\xff.txt, the two files below dir\xfe and back\slash.txt make four: files in a folder with
  // such a name are counted one by one.
  EXPECT_EQ(scan.unrepresentable, 4u);
  EXPECT_FALSE(scan.first_unrepresentable.empty());
}

// A folder the scan cannot open is counted and named, so that the run knows its list is not every file; a link
// that leads nowhere is no such failure.
TEST_F(BackupDelta, FoldersTheScanCannotOpenAreCountedAndNamed) {
  put("a.txt", "a");
  put("locked/b.txt", "b");
  put("open/c.txt", "c");
  fs::create_symlink(src / "nowhere", src / "dangling");
  fs::permissions(src / "locked", fs::perms::none);
  backup::SourceScan scan;
  {
    test::FolderModesBind bind;
    scan = backup::scan_source_folder(src);
  }
  // The modes go back before the next scan, which finds three files and no failure: the count
  // belongs to one scan and does not carry over.
  fs::permissions(src / "locked", fs::perms::owner_all);
  std::vector<std::string> keys;
  for (const auto& [key, meta] : scan.files) keys.emplace_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"a.txt", "open/c.txt"}));
  EXPECT_EQ(scan.unreadable, 1u);
  EXPECT_TRUE(scan.first_unreadable.starts_with("locked/ (")) << scan.first_unreadable;

  scan = backup::scan_source_folder(src);
  EXPECT_EQ(scan.files.size(), 3u);
  EXPECT_EQ(scan.unreadable, 0u);
}

TEST_F(BackupDelta, ChangedFilesAreNewOrDifferInSizeOrTime) {
  const BackupState old_state = {
      {"same", {5, 100}}, {"grown", {5, 100}}, {"touched", {5, 100}}, {"deleted", {1, 1}}, {"renamed-old", {7, 7}}};
  const BackupState scan = {
      {"grown", {6, 100}}, {"new", {1, 1}}, {"renamed-new", {7, 7}}, {"same", {5, 100}}, {"touched", {5, 101}}};
  // A file gone from the scan is not reported, so deleted and renamed-old are absent; a renamed
  // file comes up as new under its new name.
  EXPECT_EQ(backup::compute_changed_files(scan, old_state),
            (std::vector<std::string_view>{"grown", "new", "renamed-new", "touched"}));
  EXPECT_TRUE(backup::compute_changed_files({}, old_state).empty());
  // Against an empty state everything counts as changed, so a state that was set aside as damaged
  // leads to a full list.
  EXPECT_EQ(backup::compute_changed_files(scan, {}).size(), scan.size());

  // On disk: a change of one second with the same size counts; a rewrite within the same second does not.
  put("f.txt", "abc", 1'700'000'000);
  const auto first = backup::scan_source_folder(src).files;
  put("f.txt", "xyz", 1'700'000'000);
  EXPECT_TRUE(backup::compute_changed_files(backup::scan_source_folder(src).files, first).empty());
  // The nanoseconds are cut off, not rounded: 0.9 s after the stored second still reads as that
  // second.
  set_mtime(src / "f.txt", 1'700'000'000, 900'000'000);
  EXPECT_TRUE(backup::compute_changed_files(backup::scan_source_folder(src).files, first).empty());
  set_mtime(src / "f.txt", 1'700'000'001);
  const auto rescan = backup::scan_source_folder(src).files;
  // The list holds views and owns no text, so the scan is kept in a named variable while it is
  // compared.
  EXPECT_EQ(backup::compute_changed_files(rescan, first), std::vector<std::string_view>{"f.txt"});
}

TEST_F(BackupDelta, DeltaArchiveChecksOutAndItsDigestsMatch) {
  std::mt19937 rng(7);
  std::string random(300'000, '\0');
  for (char& c : random) c = static_cast<char>(rng());
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + " of a compressible text\n";
  put("docs/report.txt", text);
  put("Photos/IMG_1.JPG", random);
  put("empty.dat", "");
  put("\u00e9t\u00e9/caf\u00e9.md", "# caf\u00e9\n");
  put("big/random.bin", random + random);
  fs::create_symlink(src / "docs" / "report.txt", src / "alias.txt");
  for (int i = 0; i < 55; ++i) put("many/f" + std::to_string(100 + i) + ".txt", "file " + std::to_string(i));

  const auto scan = backup::scan_source_folder(src).files;
  const auto changed = backup::compute_changed_files(scan, {});
  ASSERT_EQ(changed.size(), 61u);
  const auto before = std::time(nullptr);
  const auto delta = backup::build_delta_zip(src, changed, job);
  ASSERT_TRUE(delta.ok()) << delta.error();
  EXPECT_EQ(delta->path.parent_path(), config::data_dir() / "tmp");
  EXPECT_TRUE(std::regex_match(delta->path.filename().string(), std::regex("delta_[0-9a-f]{32}\\.tmp")));
  EXPECT_EQ(fs::status(delta->path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // Every file once, digests as sha256sum sees the files.
  ASSERT_EQ(delta->hashes.size(), changed.size());
  for (const auto& rel : changed) EXPECT_EQ(delta->hashes.at(std::string(rel)), sha256sum(src / rel)) << rel;
  EXPECT_EQ(backup::job_progress(job), (backup::BackupProgress{"Compressing", 100, "61 / 61 files"}));

  const std::string tested = run("unzip -t '" + delta->path.string() + "'");
  EXPECT_NE(tested.find("No errors detected"), std::string::npos) << tested;

  const auto z = test::read_back_zip(delta->path);
  ASSERT_TRUE(z.ok) << z.error;
  ASSERT_EQ(z.entries.size(), changed.size());
  for (std::size_t i = 0; i < changed.size(); ++i) {
    const auto& e = z.entries[i];
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.name, changed[i]);  // in the changed list's order, no folder entries
    EXPECT_EQ(e.method, backup::compression_for_entry(e.name) == backup::Compression::stored ? 0 : 8);
    // 0100644 is a regular file with rw-r--r--, also for alias.txt, which goes in as a file and
    // not as a link.
    EXPECT_EQ(e.mode, 0100644u);
    EXPECT_FALSE(e.zip64);
    if (e.size < (1u << 20)) EXPECT_EQ(e.data, test::read_file(src / e.name));
    std::tm tm{};
    ::gmtime_r(&before, &tm);
    EXPECT_EQ(e.date_time[0], tm.tm_year + 1900);
  }
  // The archive belongs to the caller, who has to remove it; the temporary folder is then empty,
  // so the build left no other file.
  fs::remove(delta->path);
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(BackupDelta, CancelBeforeTheFirstFileLeavesNothingBehind) {
  put("a.txt", "a");
  // The request is made before the build starts and still counts, so starting a build does not
  // clear it.
  backup::request_cancel(job);
  const auto delta = backup::build_delta_zip(src, {"a.txt"}, job);
  ASSERT_FALSE(delta.ok());
  EXPECT_EQ(delta.error(), "cancelled");
  // Stopped before the first file, the build leaves no progress for the job.
  EXPECT_EQ(backup::job_progress(job), std::nullopt);
  EXPECT_TRUE(temp_files().empty());
}

TEST_F(BackupDelta, FilesGoneOrNoLongerRegularAreLeftOutWithoutHanging) {
  put("keep.txt", "k");
  put("gone.txt", "g");
  put("fifo.txt", "f");
  put("now-dir.txt", "d");
  const auto scan = backup::scan_source_folder(src).files;
  const auto changed = backup::compute_changed_files(scan, {});
  fs::remove(src / "gone.txt");
  fs::remove(src / "fifo.txt");
  ASSERT_EQ(::mkfifo((src / "fifo.txt").c_str(), 0600), 0);  // no writer: an open for reading would block
  fs::remove(src / "now-dir.txt");
  fs::create_directories(src / "now-dir.txt");

  const auto delta = backup::build_delta_zip(src, changed, job);
  ASSERT_TRUE(delta.ok()) << delta.error();
  EXPECT_EQ(delta->hashes.size(), 1u);
  EXPECT_TRUE(delta->hashes.count("keep.txt"));
  // Only one of four was written, so the closing report of 4 / 4 files never comes.
  EXPECT_EQ(backup::job_progress(job), std::nullopt);
  const auto z = test::read_back_zip(delta->path);
  ASSERT_TRUE(z.ok) << z.error;
  ASSERT_EQ(z.entries.size(), 1u);
  EXPECT_EQ(z.entries[0].name, "keep.txt");
}

TEST_F(BackupDelta, ALongListIsCheckedSideBySideAndKeepsItsOrder) {
  // Several chunks of the lookup before the archive, with files gone or turned into folders in each.
  std::vector<std::string> changed;
  for (int i = 0; i < 1100; ++i) {
    const std::string rel = fmt::format("d{}/f{:04}.txt", i % 3, i);
    put(rel, std::to_string(i));
    changed.push_back(rel);
  }
  std::sort(changed.begin(), changed.end());
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < changed.size(); ++i) {
    // The first rule removes 12 files, the second turns 11 into folders, and no index here meets
    // both, so 1077 of 1100 remain.
    if (i % 97 == 5) {
      fs::remove(src / changed[i]);
    } else if (i % 101 == 7) {
      fs::remove(src / changed[i]);
      fs::create_directories(src / changed[i]);
    } else {
      kept.push_back(changed[i]);
    }
  }
  const auto delta = backup::build_delta_zip(src, {changed.begin(), changed.end()}, job);
  ASSERT_TRUE(delta.ok()) << delta.error();
  const auto z = test::read_back_zip(delta->path);
  ASSERT_TRUE(z.ok) << z.error;
  std::vector<std::string> names;
  for (const auto& e : z.entries) {
    names.push_back(e.name);
    EXPECT_EQ(e.data, test::read_file(src / e.name)) << e.name;
  }
  EXPECT_EQ(names, kept);
  ASSERT_EQ(delta->hashes.size(), kept.size());
  // The last kept file comes after all the gaps, so its digest would be another file's if digests
  // and names had slipped against each other.
  EXPECT_EQ(delta->hashes.at(kept.back()), sha256sum(src / kept.back()));
  fs::remove(delta->path);
}

TEST_F(BackupDelta, AFileSwappedForAFifoWhileTheArchiveIsWrittenFailsThatEntryAtOnce) {
  put("a.txt", "a");
  put("b.txt", "b");
  util::ZipWriteOptions options;
  // Called with the index of an entry before it is written, so the swap of b.txt happens after the
  // list was made. Returning nullopt lets the writing go on.
  options.before_entry = [&](std::size_t i) -> std::optional<std::string> {
    if (i == 1) {
      fs::remove(src / "b.txt");
      ::mkfifo((src / "b.txt").c_str(), 0600);
    }
    return std::nullopt;
  };
  const fs::path archive = home.path() / "out.zip";
  const auto failure = util::write_zip(
      archive, {{"a.txt", (src / "a.txt").string(), 1, true}, {"b.txt", (src / "b.txt").string(), 1, true}}, options);
  ASSERT_TRUE(failure);
  // vanished holds the index of the entry whose file was no longer usable, here 1 for b.txt.
  EXPECT_EQ(failure->vanished, 1u);
}

TEST_F(BackupDelta, AFileThatCannotBeReadFailsTheWholeBuild) {
  put("a.txt", "a");
  put("b.txt", "b");
  // A folder's name for a file that was listed as a regular file: reading it fails with EISDIR after the open.
  const auto failure = util::write_zip(home.path() / "out.zip",
                                       {{"a.txt", (src / "a.txt").string(), 1, true}, {"d", "/proc/self/mem", 1, true}},
                                       util::ZipWriteOptions{});
  // /proc/self/mem can be opened, but a read at offset 0 fails since nothing is mapped at address
  // zero. The failure thus comes from reading and not from opening.
  ASSERT_TRUE(failure);
  // Left unset because the file was there; the text tells what went wrong.
  EXPECT_FALSE(failure->vanished);
  EXPECT_NE(failure->text.find("os error"), std::string::npos) << failure->text;
}

// A sparse file just over 4 GiB: the archive stays small, but deflating and hashing 4 GiB takes 15 to 40 s here,
// so it runs where TESSARY_LARGE_TESTS is set (as the CI script does).
TEST_F(BackupDelta, FilesOf4GiBAndMoreGetZip64Records) {
  if (std::getenv("TESSARY_LARGE_TESTS") == nullptr) GTEST_SKIP() << "set TESSARY_LARGE_TESTS=1 to run";
  // 4,294,967,301 bytes: the plain zip size fields hold 32 bits and end below 4,294,967,296, so
  // this needs the 64-bit records.
  const std::uint64_t size = (std::uint64_t{1} << 32) + 5;
  {
    const int fd = ::open((src / "huge.bin").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // Writing the last five bytes at offset 2^32 leaves a hole before them that reads as zeros and
    // takes up hardly any disk space.
    ASSERT_EQ(::pwrite(fd, "tail!", 5, static_cast<off_t>(size - 5)), 5);
    ::close(fd);
  }
  put("small.txt", "s");
  const auto start = std::chrono::steady_clock::now();
  const auto delta = backup::build_delta_zip(src, {"huge.bin", "small.txt"}, job);
  ASSERT_TRUE(delta.ok()) << delta.error();
  std::printf("4 GiB delta built in %.1f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  // sha256sum of 2^32 zero bytes followed by "tail!"
  EXPECT_EQ(delta->hashes.at("huge.bin"), "fbab6d9a79df0a84cea59a2686e1b12b1cfe341b1b71571578cf4d161c0a3f7b");
  const std::string listing = run("unzip -Zv '" + delta->path.string() + "'");
  // Cut to 32 bits the size would read as 5, so the full number shows that the 64-bit field was
  // used.
  EXPECT_NE(listing.find("4294967301 bytes"), std::string::npos) << listing.substr(0, 3000);
  // Testing only small.txt saves inflating 4 GiB once more, and it shows that an entry after the
  // huge one can still be read.
  const std::string tested = run("unzip -t '" + delta->path.string() + "' small.txt");
  EXPECT_NE(tested.find("No errors detected"), std::string::npos) << tested;
  fs::remove(delta->path);
}

TEST_F(BackupDelta, TemporaryFilesAreNamedFreshAndSweptAfterAnHour) {
  const fs::path a = backup::temp_file_path("recv"), b = backup::temp_file_path("recv");
  EXPECT_NE(a, b);
  EXPECT_TRUE(std::regex_match(a.filename().string(), std::regex("recv_[0-9a-f]{32}\\.tmp")));
  // The folder is there once a name has been given out, the file is not: creating it is left to
  // the caller.
  EXPECT_TRUE(fs::is_directory(a.parent_path()));
  EXPECT_FALSE(fs::exists(a));

  // A fixed present, handed to the sweep, makes the ages exact: 3600 seconds is kept, 3601 is
  // deleted, and a time in the future is kept.
  const std::int64_t now = 1'800'000'000;
  const fs::path tmp = config::data_dir() / "tmp";
  const std::vector<std::pair<std::string, std::int64_t>> files = {
      {"hour.tmp", now - 3600}, {"hour-and-a-second.tmp", now - 3601}, {"future.tmp", now + 10}, {"old.tmp", 0}};
  for (const auto& [name, at] : files) {
    test::write_file(tmp / name, "x");
    set_mtime(tmp / name, at);
  }
  fs::create_directories(tmp / "old-folder");
  // Older than the limit like old.tmp, yet it stays: the sweep removes files and not this folder.
  set_mtime(tmp / "old-folder", 0);
  backup::sweep_temp_dir(std::chrono::system_clock::time_point(std::chrono::seconds(now)));
  EXPECT_TRUE(fs::exists(tmp / "hour.tmp"));
  EXPECT_FALSE(fs::exists(tmp / "hour-and-a-second.tmp"));
  EXPECT_TRUE(fs::exists(tmp / "future.tmp"));
  EXPECT_FALSE(fs::exists(tmp / "old.tmp"));
  EXPECT_TRUE(fs::is_directory(tmp / "old-folder"));

  fs::remove_all(tmp);
  backup::sweep_temp_dir();  // no folder: nothing to do
}

}  // namespace
