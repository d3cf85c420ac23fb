/*
 * Exercises the life of one account's shared-folder configuration on disk: creation, completion,
 * repair, reading and change. Each test puts a JSON document, raw bytes or nothing at the
 * account's path, calls the library, and compares the result with what is then on disk. Loading is
 * the call that may write, since it adds built-in folders, rewrites stored paths and sets damaged
 * content aside. Updating hands the document to a callback whose return value decides whether it
 * is stored. The backups location and the account folder's name are checked against the same
 * temporary home.
 */
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "auth/account_session.h"
#include "config/data_folders.h"
#include "files/folder_config.h"
#include "temp_home.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tessary;

namespace {

// The dots make the two naming rules give different results, so a mix-up between file name and
// folder name shows.
const std::string KEY = "ann.lee@example.com";

// GoogleTest constructs a new fixture object for each test, so home is built before the body runs
// and destroyed after it, and the helpers below work out their paths from the current state.
class FolderConfig : public ::testing::Test {
 protected:
  test::TempHome home;
  fs::path file() const { return files::folder_config_path(KEY); }
  fs::path profile() const { return home.path() / "home"; }
  // Writes the document directly instead of through the library, so a test can start from content
  // that a load would have completed or rewritten.
  void store(const json& doc) { test::write_file(file(), doc.dump()); }
  // The email equals KEY, which ties the signed-in account to the configuration that store()
  // writes.
  void sign_in() { test::write_file(auth::account_session_path(), json{{"access_token", "t"}, {"email", KEY}}.dump()); }
  // Matches by prefix because the text after ".corrupt-" is not known to the tests.
  std::vector<fs::path> corrupt_copies() const {
    std::vector<fs::path> out;
    // directory_iterator throws on a missing directory, and a test may call this before anything
    // has been written.
    if (!fs::exists(config::data_dir())) return out;
    for (const auto& entry : fs::directory_iterator(config::data_dir()))
      if (entry.path().filename().string().starts_with(file().filename().string() + ".corrupt-"))
        out.push_back(entry.path());
    return out;
  }
};

TEST_F(FolderConfig, FreshAccountGetsExactlyTheThreeBuiltInFoldersOnDisk) {
  const json doc = files::load_folder_config(KEY).value();

  // The file name sanitises the key, the account folder keeps it as it is.
  EXPECT_EQ(file().filename(), "config_ann_lee@example_com.json");
  const fs::path account = profile() / "TSY_ann.lee@example.com";
  EXPECT_EQ(files::account_root_dir(KEY), account);

  // The file is parsed separately, so a folder that is returned but not stored, or the reverse, is
  // noticed.
  const json stored = json::parse(test::read_file(file()));
  EXPECT_EQ(stored, doc);
  const json& folders = stored["shared_folders"];
  ASSERT_EQ(folders.size(), 3u);
  // The default folder's id is generated, so it is found by ruling out the two fixed ids. The
  // pattern below asks for a lower-case version 4 UUID: the third group starts with 4 and the
  // fourth with 8, 9, a or b.
  std::string default_id;
  for (const auto& [id, f] : folders.items())
    if (id != "received_inbox" && id != "backups_mirror") default_id = id;
  EXPECT_TRUE(
      std::regex_match(default_id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));

  const std::string device = config::local_device_id();
  const json private_permissions = {{"type", "private"},   {"allowed_devices", json::array()},
                                    {"can_upload", false}, {"can_download", true},
                                    {"can_delete", true},  {"owner_device", device}};
  // Whole records are compared below, so an extra key fails as surely as a missing one. For
  // example, the default folder must not carry is_inbox at all, not even as false.
  auto builtin = [](const char* name, const fs::path& path, bool is_default) {
    return json{{"name", name},
                {"path", path.string()},
                {"is_default", is_default},
                {"password_protected", false},
                {"password_hash", nullptr},
                {"smb_share_name", nullptr},
                {"smb_share_enabled", false}};
  };
  json expected_default = builtin("Default", account / "Default", true);
  expected_default["permissions"] = files::default_folder_permissions();
  json expected_received = builtin("Received", account / "Received", false);
  expected_received["is_inbox"] = true;
  expected_received["permissions"] = private_permissions;
  // Backups lies in the data directory, while the other two built-ins lie in the account folder.
  json expected_backups = builtin("Backups", config::data_dir() / "Backups", false);
  expected_backups["is_backups"] = true;
  expected_backups["permissions"] = private_permissions;
  EXPECT_EQ(folders[default_id], expected_default);
  EXPECT_EQ(folders["received_inbox"], expected_received);
  EXPECT_EQ(folders["backups_mirror"], expected_backups);
  // The expected default record took its permissions from this same function, so two fields are
  // checked here against independent values.
  EXPECT_EQ(files::default_folder_permissions()["type"], "account_wide");
  EXPECT_EQ(files::default_folder_permissions()["owner_device"], device);

  for (const fs::path& dir : {account / "Default", account / "Received", config::data_dir() / "Backups"})
    EXPECT_TRUE(fs::is_directory(dir)) << dir;

  // A second load changes nothing.
  const std::string text = test::read_file(file());
  EXPECT_EQ(files::load_folder_config(KEY).value(), doc);
  // Equal text also means the generated id was kept, as a new UUID on the second load would alter
  // the file.
  EXPECT_EQ(test::read_file(file()), text);
}

// Received and Backups are filled in beside whatever is there, but a default folder is made only
// when no folder exists. Each case therefore ends with three entries: the three built-ins, or
// "aaa" plus two built-ins and no default.
TEST_F(FolderConfig, BuiltInsAreAddedOnlyWhereMissing) {
  const json user_folder = {{"name", "Photos"}, {"path", "/data/photos"}};
  struct Case {
    const char* label;
    json shared_folders;
    bool expect_default;
  };
  const std::vector<Case> cases = {
      {"empty object", json::object(), true},
      {"not an object", json::array({1}), true},
      {"one user folder without is_default", {{"aaa", user_folder}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Replaces what the previous case left in the file, so the cases do not build on each other.
    store({{"shared_folders", c.shared_folders}, {"extra", {{"kept", true}}}});
    const json doc = files::load_folder_config(KEY).value();
    const json& folders = doc["shared_folders"];
    EXPECT_TRUE(folders.contains("received_inbox"));
    EXPECT_TRUE(folders.contains("backups_mirror"));
    // A folder without the key counts as not default, which is how "aaa" adds zero here.
    std::size_t defaults = 0;
    for (const auto& [id, f] : folders.items()) defaults += f.value("is_default", false) ? 1 : 0;
    EXPECT_EQ(defaults, c.expect_default ? 1u : 0u);
    EXPECT_EQ(folders.size(), 3u);
    EXPECT_EQ(doc["extra"], json({{"kept", true}}));  // other top-level keys survive
  }
}

// The text "true" and the number 1 do not mark an inbox. The load therefore finds none and puts
// the built-in one at its fixed id, replacing "Mine", while "zzz" keeps its name.
TEST_F(FolderConfig, OnlyJsonTrueCountsAsTheInboxFlag) {
  store({{"shared_folders",
          {{"received_inbox", {{"name", "Mine"}, {"path", "/x"}, {"is_inbox", "true"}}},
           {"zzz", {{"name", "Other"}, {"path", "/y"}, {"is_inbox", 1}, {"is_default", true}}}}}});
  // Taken as a copy, because the document it is picked from is a temporary that ends with this
  // statement.
  const json folders = files::load_folder_config(KEY).value()["shared_folders"];
  EXPECT_EQ(folders["received_inbox"]["name"], "Received");
  EXPECT_EQ(folders["received_inbox"]["is_inbox"], true);
  EXPECT_EQ(folders["zzz"]["name"], "Other");
}

TEST_F(FolderConfig, VerbatimPrefixIsStrippedFromStoredPaths) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {R"(\\?\C:\Users\ann\Pictures)", R"(C:\Users\ann\Pictures)"},
      {R"(\\?\UNC\server\share)", R"(\\server\share)"},
      {R"(\\server\share)", R"(\\server\share)"},
      {R"(\\?\unc\server\share)", R"(unc\server\share)"},  // case-sensitive: only the short prefix matches
      {R"(\\?)", R"(\\?)"},
      {"/home/ann/x", "/home/ann/x"},
  };
  for (const auto& [in, out] : table) EXPECT_EQ(files::strip_verbatim_prefix(in), out) << in;

  store({{"shared_folders",
          {{"a", {{"name", "A"}, {"path", R"(\\?\D:\Shared)"}, {"is_default", true}}},
           {"b", {{"name", "B"}, {"path", R"(\\?\UNC\nas\media)"}}},
           {"c", {{"name", "C"}, {"path", R"(\\nas\docs)"}}}}}});
  // Called for its effect on the file: the shortened paths must be written back, not just
  // returned.
  files::load_folder_config(KEY).value();
  const json stored = json::parse(test::read_file(file()))["shared_folders"];
  EXPECT_EQ(stored["a"]["path"], R"(D:\Shared)");
  EXPECT_EQ(stored["b"]["path"], R"(\\nas\media)");
  EXPECT_EQ(stored["c"]["path"], R"(\\nas\docs)");
}

// Bytes that do not parse read as an empty object, and JSON of another kind reads as itself. A
// load treats both alike: it keeps the bytes in a separate copy and starts again with the three
// built-ins. After the byte-order mark comes {}, which would read as an empty object anyway, so
// only the copy shows that the mark is refused.
TEST_F(FolderConfig, UnreadableOrNonObjectFileIsSetAsideNotLost) {
  const std::vector<std::pair<std::string, bool>> contents = {
      {R"({"shared_folders": {"a": {"name": "Lost?", "path": "/x"}},)", false},  // truncated
      {"[1, 2, 3]", true},                                                       // JSON, but not an object
      {"\xEF\xBB\xBF{}", false},                                                 // byte-order mark
  };
  for (const auto& [text, is_json] : contents) {
    SCOPED_TRACE(text);
    // Without this the count of one below would fail from the second case on.
    for (const auto& old : corrupt_copies()) fs::remove(old);
    test::write_file(file(), text);
    if (is_json)
      EXPECT_EQ(files::read_folder_config(KEY).value(), json::parse(text));
    else
      EXPECT_EQ(files::read_folder_config(KEY).value(), json::object());

    const json doc = files::load_folder_config(KEY).value();
    EXPECT_EQ(doc["shared_folders"].size(), 3u);
    const auto copies = corrupt_copies();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(test::read_file(copies[0]), text);
  }
}

// A read that fails for another reason than the file's bytes (here: the name is a folder, which fails like an
// I/O error or a lack of descriptors) is an error of the call: nothing is set aside, rebuilt or written.
TEST_F(FolderConfig, AFailedReadIsAnErrorAndWritesNothing) {
  fs::create_directories(file());
  const auto read = files::read_folder_config(KEY);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().starts_with("read folder configuration: ")) << read.error();
  const auto loaded = files::load_folder_config(KEY);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), read.error());
  bool called = false;
  // The assignment's value is returned, so a callback that ran would set the flag and also ask for
  // a write.
  const auto updated = files::update_folder_config(KEY, [&](json&) { return called = true; });
  ASSERT_FALSE(updated);
  EXPECT_FALSE(called);
  EXPECT_TRUE(fs::is_directory(file()));
  EXPECT_TRUE(corrupt_copies().empty());
  EXPECT_FALSE(fs::exists(profile() / ("TSY_" + KEY)));  // no built-in folder made for a rebuild either
}

TEST_F(FolderConfig, ReadingAMissingFileWritesNothing) {
  EXPECT_EQ(files::read_folder_config(KEY).value(), json::object());
  EXPECT_FALSE(fs::exists(file()));
  // Not even the directory that would hold the file may appear.
  EXPECT_FALSE(fs::exists(config::data_dir()));
}

TEST_F(FolderConfig, BackupsRootFollowsTheSignedInAccountsBackupsFolder) {
  const fs::path fallback = config::data_dir() / "Backups";
  EXPECT_EQ(files::backups_root_dir(), fallback);  // nobody signed in
  sign_in();
  EXPECT_EQ(files::backups_root_dir(), fallback);  // no configuration yet; nothing is written either
  EXPECT_FALSE(fs::exists(file()));

  // A folder counts only if is_backups is JSON true and its path is non-empty text. Keys are
  // visited in sorted order and the first match wins: "a" with an empty path gives way to "b", but
  // /mnt/one under "a" beats /mnt/two under "b".
  const std::vector<std::pair<json, fs::path>> table = {
      {{{"a", {{"is_backups", true}, {"path", ""}}}, {"b", {{"is_backups", true}, {"path", R"(\\?\E:\Backups)"}}}},
       fs::path(R"(E:\Backups)")},
      {{{"a", {{"is_backups", true}, {"path", 5}}}}, fallback},
      {{{"a", {{"is_backups", "true"}, {"path", "/elsewhere"}}}}, fallback},
      {{{"a", {{"is_backups", true}, {"path", "/mnt/one"}}}, {"b", {{"is_backups", true}, {"path", "/mnt/two"}}}},
       fs::path("/mnt/one")},
  };
  for (const auto& [folders, expected] : table) {
    store({{"shared_folders", folders}});
    EXPECT_EQ(files::backups_root_dir(), expected) << folders.dump();
  }
}

// Separators and the newline become underscores while dots stay. "../../etc" turns into
// ".._.._etc", where the dots no longer climb because no separator is left.
TEST_F(FolderConfig, AccountFolderIsAlwaysOneComponentUnderTheProfile) {
  EXPECT_EQ(files::account_root_dir("../../etc"), profile() / "TSY_.._.._etc");
  EXPECT_EQ(files::account_root_dir("a\\b\nc"), profile() / "TSY_a_b_c");
  EXPECT_EQ(files::account_root_dir("Ünï@x.org"), profile() / "TSY_Ünï@x.org");
}

// Eight threads add ten folders each under distinct ids, t0_0 to t7_9, so 3 + 80 = 83 entries must
// remain. If two updates read the same state before either wrote, the later write would drop the
// other's entry, so reading, changing and writing have to be one step.
TEST_F(FolderConfig, ConcurrentChangesToOneConfigurationLoseNothing) {
  files::load_folder_config(KEY).value();
  constexpr int THREADS = 8, EACH = 10;
  std::vector<std::thread> threads;
  // The thread number is captured by value, since the loop changes t while earlier threads are
  // still running.
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < EACH; ++i)
        EXPECT_TRUE(files::update_folder_config(KEY, [&](json& doc) {
          doc["shared_folders"]["t" + std::to_string(t) + "_" + std::to_string(i)] = {{"name", "x"}, {"path", "/x"}};
          return true;
        }));
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(json::parse(test::read_file(file()))["shared_folders"].size(), 3u + THREADS * EACH);
}

// The callback empties the folders and then returns false. The edit must stay in memory, and
// declining counts as success, not as an error.
TEST_F(FolderConfig, ChangeThatDeclinesWritesNothing) {
  files::load_folder_config(KEY).value();
  const std::string before = test::read_file(file());
  EXPECT_TRUE(files::update_folder_config(KEY, [](json& doc) {
    doc["shared_folders"].clear();
    return false;
  }));
  EXPECT_EQ(test::read_file(file()), before);
}

}  // namespace
