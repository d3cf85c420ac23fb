/*
 * Checks how a request's folder key and subpath become a place on disk, and which requests a
 * folder admits. A key is first resolved to a folder record, then the subpath is joined to that
 * folder's path and refused if its text or a symbolic link leads outside. Separate tests cover
 * turning free text into file names, finding message files, and the rules for owners, devices and
 * rights. Most tests are tables of input and expected answer, and the link cases run on a real
 * directory tree.
 */
#include <gtest/gtest.h>

#include "config/data_folders.h"
#include "files/folder_access.h"
#include "files/folder_config.h"
#include "files/folder_paths.h"
#include "temp_home.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tessary;

namespace {

// A key is matched as an id or as a stored path. Without a match the default folder answers, and
// without a default the smallest id does. A folder that has been chosen but has no text path gives
// no result.
TEST(FolderResolution, KeysIdsPathsAndFallbacks) {
  const json three = {{"shared_folders",
                       {{"9f1c2a34-0000-4000-8000-000000000000", {{"path", "/p/default"}, {"is_default", true}}},
                        {"received_inbox", {{"path", "/p/recv"}, {"is_inbox", true}}},
                        {"backups_mirror", {{"path", "/p/backups"}, {"is_backups", true}}},
                        {"broken", {{"path", 7}}}}}};
  const json no_default = {
      {"shared_folders", {{"received_inbox", {{"path", "/p/recv"}}}, {"backups_mirror", {{"path", "/p/backups"}}}}}};
  // JSON object keys are kept in byte order, where digits precede letters, so "0a1b-uuid" comes
  // before "backups_mirror". An is_default of false does not make it a default, yet it still wins
  // as the smallest id.
  const json digit_first = {{"shared_folders",
                             {{"received_inbox", {{"path", "/p/recv"}}},
                              {"0a1b-uuid", {{"path", "/p/user"}, {"is_default", false}}},
                              {"backups_mirror", {{"path", "/p/backups"}}}}}};
  // The default is chosen before its path is looked at, so the usable "/a" must not step in for
  // it.
  const json default_without_path = {
      {"shared_folders", {{"a", {{"path", "/a"}}}, {"b", {{"is_default", true}, {"path", nullptr}}}}}};

  using Key = std::optional<std::string>;
  using Want = std::optional<std::pair<std::string, std::string>>;
  const std::vector<std::tuple<const char*, json, Key, Want>> table = {
      {"no key names the default", three, std::nullopt, {{"9f1c2a34-0000-4000-8000-000000000000", "/p/default"}}},
      {"unknown id names the default", three, "nope", {{"9f1c2a34-0000-4000-8000-000000000000", "/p/default"}}},
      {"an id", three, "received_inbox", {{"received_inbox", "/p/recv"}}},
      {"a stored path", three, "/p/recv", {{"received_inbox", "/p/recv"}}},
      {"an id whose path is not text", three, "broken", std::nullopt},
      {"no default: smallest id", no_default, "nope", {{"backups_mirror", "/p/backups"}}},
      {"digit sorts first", digit_first, std::nullopt, {{"0a1b-uuid", "/p/user"}}},
      {"default without a text path", default_without_path, std::nullopt, std::nullopt},
      {"no folders", json{{"shared_folders", json::object()}}, "x", std::nullopt},
      {"folders not an object", json{{"shared_folders", json::array()}}, "x", std::nullopt},
      {"document not an object", json::array(), "x", std::nullopt},
  };
  for (const auto& [label, doc, key, want] : table) {
    SCOPED_TRACE(label);
    const auto got = files::resolve_folder(doc, key);
    // Stops this test on a mismatch, so want is not dereferenced below when it is empty.
    ASSERT_EQ(got.has_value(), want.has_value());
    if (got) {
      EXPECT_EQ(got->id, want->first);
      EXPECT_EQ(got->path, want->second);
    }
  }
}

class JoinSubpath : public ::testing::Test {
 protected:
  test::TempHome home;
  // The temporary directory may itself be reached through a link. Joined paths come back resolved,
  // so the expected ones must start from a resolved base. The members below are built from this
  // one and have to stay after it.
  fs::path base = fs::canonical(home.path());
  fs::path root = base / "share";
  fs::path outside = base / "outside";
  void SetUp() override {
    fs::create_directories(root / "a" / "b");
    fs::create_directories(outside);
    test::write_file(outside / "secret.txt", "s");
    // The links cover different ways out of the root: directly, from deeper down, and to a target
    // that does not exist. "inner" is the counterpart that stays inside and must keep working.
    fs::create_directory_symlink(outside, root / "out");
    fs::create_directory_symlink(root / "a", root / "inner");
    // A relative target is resolved from the directory holding the link: from share/a, two steps
    // up reach base, so this leads to base/outside.
    fs::create_directory_symlink("../../outside", root / "a" / "up");
    fs::create_symlink(base / "nowhere" / "x", root / "dangle");
    fs::create_directory_symlink(root, base / "share_link");
  }
};

// Slashes and backslashes both separate, and those at either end are dropped, so a subpath of
// separators alone means the root. The part that exists is resolved through links and the missing
// rest is appended: "inner/new" becomes a/new.
TEST_F(JoinSubpath, AcceptedSubpathsStayInsideTheResolvedRoot) {
  const std::vector<std::pair<std::string, fs::path>> table = {
      {"", root},
      {"//\\/", root},
      {"/a/b/", root / "a" / "b"},
      {"a\\b", root / "a" / "b"},
      {"a/new/deeper", root / "a" / "new" / "deeper"},
      {"inner/b", root / "a" / "b"},      // a link that stays inside
      {"inner/new", root / "a" / "new"},  // a new path through it
      {"a b/ü", root / "a b" / "ü"},
  };
  for (const auto& [subpath, want] : table) {
    const auto got = files::join_subpath(root, subpath);
    ASSERT_TRUE(got) << subpath << ": " << got.error();
    EXPECT_EQ(*got, want) << subpath;
  }
  // A root given through a link resolves to the same place.
  EXPECT_EQ(files::join_subpath(base / "share_link", "a").value(), root / "a");
  // A root that does not exist yet: the joined path is under it.
  EXPECT_EQ(files::join_subpath(base / "later", "x/y").value(), base / "later" / "x" / "y");
}

// Two checks with their own messages. The first goes by the text alone, from left to right, so
// "a/x:y/.." is refused for "x:y" before ".." is reached. An empty component is refused in the
// middle, as in "a//b", though outer separators are dropped. The second resolves links, and a
// dangling one is refused because its target would lie outside once created.
TEST_F(JoinSubpath, RefusedSubpaths) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"\\..\\", "invalid subpath component: .."},       {"a/../b", "invalid subpath component: .."},
      {"a//b", "invalid subpath component: "},           {"./a", "invalid subpath component: ."},
      {"C:", "invalid subpath component: C:"},           {"C:\\Windows", "invalid subpath component: C:"},
      {"a/x:y/..", "invalid subpath component: x:y"},    {"out", "subpath escapes folder root"},  // a link to outside
      {"out/secret.txt", "subpath escapes folder root"},  // an existing file through it
      {"out/new/file", "subpath escapes folder root"},    // a new path through a linked ancestor
      {"a/up/new", "subpath escapes folder root"},        // a relative link deeper down
      {"dangle", "subpath escapes folder root"},          // a link whose target does not exist
      {"dangle/x", "subpath escapes folder root"},
  };
  for (const auto& [subpath, message] : table) {
    const auto got = files::join_subpath(root, subpath);
    // The streamed value is evaluated only when the assertion fails, which is just when there is a
    // value to show.
    ASSERT_FALSE(got) << subpath << " gave " << got.value();
    EXPECT_EQ(got.error(), message) << subpath;
  }
}

// Failures come back as an HTTP status with a JSON body: 400 for a refused subpath, with the
// join's message after a prefix, and 404 when no folder resolves.
TEST_F(JoinSubpath, ResolveFolderPathAnswers) {
  const json doc = {{"shared_folders", {{"f", {{"path", root.string()}, {"is_default", true}}}}}};
  auto ok = files::resolve_folder_path(doc, "f", "a/b");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, root / "a" / "b");
  // With neither key nor subpath the answer is the default folder's own root.
  EXPECT_EQ(*files::resolve_folder_path(doc, std::nullopt, std::nullopt), root);

  auto bad = files::resolve_folder_path(doc, "f", "../x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().status, 400);
  EXPECT_EQ(json::parse(bad.error().body), json({{"error", "Invalid subpath: invalid subpath component: .."}}));

  auto none = files::resolve_folder_path(json{{"shared_folders", json::object()}}, "f", "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().status, 404);
  EXPECT_EQ(json::parse(none.error().body), json({{"error", "Folder not found"}}));
}

TEST(FileComponent, SanitisedNamesAreSafeSingleComponents) {
  // Separators, colons, control characters and invalid UTF-8 bytes become underscores, outer
  // blanks go, and each pair of dots becomes one underscore. "../../name" turns into ".._.._name"
  // and then "____name", while "..." gives "_." because one dot is left over. A lone dot becomes
  // "_", and nothing at all becomes "Unknown". The last literal is split because "\xFFb" would
  // read b as another hex digit.
  const std::vector<std::pair<std::string, std::string>> table = {
      {"../../name", "____name"},
      {"a/b:c", "a_b_c"},
      {"a\\b\tc\nd", "a_b_c_d"},
      {"   ", "Unknown"},
      {"", "Unknown"},
      {"...", "_."},
      {"..", "_"},
      {".", "_"},
      {" . ", "_"},
      {" .. ", "_"},
      {"Ünïcødé 日本 ١٢.txt", "Ünïcødé 日本 ١٢.txt"},
      {"ann@x-y_z", "ann@x-y_z"},
      {"  padded  ", "padded"},
      {"a\xFF"
       "b",
       "a_b"},
  };
  for (const auto& [in, out] : table) EXPECT_EQ(files::sanitize_file_component(in), out) << in;
  // The mapping alone replaces characters one for one and leaves dots as they are.
  EXPECT_EQ(files::map_file_component_chars("a/.\\b"), "a_._b");
}

// Stored names are relative to the account folder, so they begin with "Messages/". A result must
// be an existing regular file whose resolved place is inside that folder.
TEST(FileComponent, MessageFilesStayInsideTheMessagesFolder) {
  test::TempHome home;
  const std::string key = "ann@x.org";
  const fs::path account = files::account_root_dir(key);
  EXPECT_EQ(files::message_files_dir(key, "../group"), account / "Messages" / "__group");
  EXPECT_FALSE(files::resolve_message_file(key, "Messages/c/f.txt"));  // no Messages folder yet

  test::write_file(account / "Messages" / "c" / "f.txt", "hi");
  // This file exists, so the rows that name it are refused for where it lies and not for being
  // absent.
  test::write_file(account / "Default" / "other.txt", "no");
  // canonical needs an existing file, so this has to come after the writes.
  const fs::path inside = fs::canonical(account / "Messages" / "c" / "f.txt");
  const std::vector<std::pair<std::string, std::optional<fs::path>>> table = {
      {"Messages/c/f.txt", inside},
      {inside.string(), inside},  // an absolute path replaces the base and is still checked
      {"Messages/c/missing.txt", std::nullopt},
      {"Messages/../Default/other.txt", std::nullopt},
      {"Default/other.txt", std::nullopt},
      {"Messages/c", std::nullopt},  // a folder is not a message file
      {"/etc/hostname", std::nullopt},
  };
  for (const auto& [relative, want] : table) EXPECT_EQ(files::resolve_message_file(key, relative), want) << relative;
}

TEST(FolderRules, OwnerTest) {
  const std::string self = config::local_device_id();
  using O = std::optional<std::string>;
  // The first value is a precondition: when it is false, nothing else counts. After that either
  // proof is enough, the exact text "true" or the local device id, so "false" with the right id
  // still passes while "True" alone does not.
  const std::vector<std::tuple<bool, O, O, bool>> table = {
      {true, "true", std::nullopt, true}, {true, "True", std::nullopt, false},
      {true, "1", std::nullopt, false},   {true, std::nullopt, self, true},
      {true, "false", self, true},        {true, std::nullopt, "other", false},
      {false, "true", self, false},       {true, std::nullopt, std::nullopt, false},
  };
  for (const auto& [own, owner, id, want] : table)
    EXPECT_EQ(files::is_owner_request(own, owner, id), want)
        << own << " " << owner.value_or("-") << " " << id.value_or("-");
}

// Anything not understood is refused: a missing type, another spelling, a list that is not an
// array. Public and account_wide admit a request even without a device id.
TEST(FolderRules, WhichDevicesAFolderAdmits) {
  auto folder = [](json permissions) { return json{{"permissions", std::move(permissions)}}; };
  // The number in the middle must neither match the text "7" nor end the search, as "dev-b" after
  // it is still found.
  const json shared = folder({{"type", "shared"}, {"allowed_devices", {"dev-a", 7, "dev-b"}}});
  using D = std::optional<std::string>;
  const std::vector<std::tuple<const char*, json, D, bool>> table = {
      {"public", folder({{"type", "public"}}), "x", true},
      {"account_wide", folder({{"type", "account_wide"}}), std::nullopt, true},
      {"shared, listed", shared, "dev-a", true},
      {"shared, listed second", shared, "dev-b", true},
      {"shared, a number is not an id", shared, "7", false},
      {"shared, without a device id", shared, std::nullopt, false},
      {"shared, list not an array", folder({{"type", "shared"}, {"allowed_devices", "dev-a"}}), "dev-a", false},
      {"private", folder({{"type", "private"}}), "dev-a", false},
      {"unknown type", folder({{"type", "Public"}}), "dev-a", false},
      {"type not text", folder({{"type", true}}), "dev-a", false},
      {"no type", folder(json::object()), "dev-a", false},
      {"no permissions", json{{"name", "x"}}, "dev-a", false},
      {"not a record", json("x"), "dev-a", false},
  };
  for (const auto& [label, f, device, want] : table) EXPECT_EQ(files::folder_allows_device(f, device), want) << label;
}

// The default is the reverse of the device rule: a missing record, a missing key or the text
// "false" leaves the right open. Each right looks at its own key, so closing download does not
// close upload, and R::none has no key that could close it.
TEST(FolderRules, OnlyAnExplicitFalseClosesARight) {
  using R = files::FolderRight;
  const std::vector<std::tuple<json, R, bool>> table = {
      {{{"permissions", {{"can_download", false}}}}, R::download, false},
      {{{"permissions", {{"can_download", false}}}}, R::upload, true},
      {{{"permissions", {{"can_delete", "false"}}}}, R::remove, true},
      {{{"permissions", {{"can_upload", false}}}}, R::upload, false},
      {{{"permissions", {{"can_upload", true}}}}, R::upload, true},
      {{{"permissions", "x"}}, R::remove, true},
      {json::object(), R::download, true},
      {{{"permissions", {{"can_download", false}}}}, R::none, true},
  };
  for (const auto& [folder, right, want] : table) EXPECT_EQ(files::folder_right_open(folder, right), want) << folder;
}

// The hash is removed by key while password_protected stays, so a client can still tell that it
// must ask for a password. An entry that is not an object passes through unchanged.
TEST(FolderRules, RepliesNeverCarryPasswordHashes) {
  const json folders = {{"a", {{"name", "A"}, {"password_hash", "$argon2id$..."}, {"password_protected", true}}},
                        {"b", "odd"}};
  const json shown = files::folders_for_reply(folders);
  EXPECT_EQ(shown, json({{"a", {{"name", "A"}, {"password_protected", true}}}, {"b", "odd"}}));
}

}  // namespace
