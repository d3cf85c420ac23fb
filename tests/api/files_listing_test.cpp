// GET /api/folders and GET /api/files: who sees which folders and entries, and in which order.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "access/callers.h"
#include "files/listing.h"
#include "files_fixture.h"
#include "server/http_types.h"
#include "util/text.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tessary;

namespace {

// The folders made here differ in permission type, password and stored rights, so a row in a table
// below can single out one rule by naming one folder. Their ids are also the directory names below
// `root`.
class FilesListing : public test::FilesApi {
 protected:
  const std::string session = "0123456789abcdef0123456789abcdef";

  // The base SetUp has to run first: `add_folder` creates its directories below `root`, which is
  // set there.
  void SetUp() override {
    FilesApi::SetUp();
    add_folder("pub", {{"type", "public"}});
    // Both rights are off here so that a listing that succeeds in this folder shows that neither
    // of them is consulted for listing.
    add_folder("wide", {{"type", "account_wide"}, {"can_download", false}, {"can_delete", false}});
    // The 7 is a JSON number among strings. A caller that sends `device_id=7` as text must not
    // match it.
    add_folder("shared", {{"type", "shared"}, {"allowed_devices", {"dev-a", 7, "dev-b"}}});
    add_folder("private", {{"type", "private"}});
    add_folder("locked", {{"type", "account_wide"}}, "pw");
    // Both barriers at once: a peer is refused by the permission, so the answer tells which of the
    // two checks runs first.
    add_folder("locked_private", {{"type", "private"}}, "pw");
    // A null argument makes `add_folder` leave the "permissions" key out of the record altogether,
    // rather than storing a null.
    add_folder("no_permissions", nullptr);
    // The session has to be registered before a request can present it in `x-session-token`; the
    // LAN row with that header relies on it.
    access::add_ui_session_token(session);
  }

  static std::set<std::string> ids_of(const json& reply) {
    std::set<std::string> out;
    for (const auto& [id, f] : reply["shared_folders"].items()) out.insert(id);
    return out;
  }
  std::set<std::string> all_ids() {
    std::set<std::string> out;
    // Held in a variable because `items()` only refers to its object: a temporary inside the range
    // expression would be destroyed before the loop body runs.
    const json all = folders();
    for (const auto& [id, f] : all.items()) out.insert(id);
    return out;
  }
};

TEST_F(FilesListing, FolderListShowsEachCallerWhatItMaySee) {
  const std::string dflt = default_id();
  // What any peer with a valid token sees. "locked" belongs here although it has a password: the
  // password guards the contents, not the folder's place in the list. "private", "locked_private"
  // and "no_permissions" stay out.
  const std::set<std::string> open_to_peers = {dflt, "pub", "wide", "locked"};
  std::set<std::string> with_shared = open_to_peers;
  with_shared.insert("shared");
  // The same token serves all peer rows, so a difference in what they see can come only from the
  // device id.
  const std::string cap = capability();
  struct Row {
    const char* label;
    std::string peer;
    std::string query;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::set<std::string> visible;  // for 200; empty: every folder
  };
  // Three ways to count as the owner come first, then near misses, then peers. The marker needs
  // both loopback and the exact text `true`: changing either one gives 401. Among peers, dev-a and
  // dev-b gain "shared", while dev-c, the text 7 and a caller without an id get just the open set.
  const std::vector<Row> rows = {
      {"owner marker from loopback", "127.0.0.1", "device_owner=true", {}, 200, {}},
      {"own device id from loopback", "127.0.0.1", "device_id=" + config::local_device_id(), {}, 200, {}},
      {"live session from the LAN", test::LAN, "", {{"x-session-token", session}}, 200, {}},
      {"marker with a capital T is no marker", "127.0.0.1", "device_owner=True", {}, 401, {}},
      {"marker from the LAN is no marker", test::LAN, "device_owner=true", {}, 401, {}},
      {"a forged token", test::LAN, "cap=abc.def", {}, 401, {}},
      {"peer without device id", test::LAN, "cap=" + cap, {}, 200, open_to_peers},
      {"peer named in allowed_devices", test::LAN, "device_id=dev-a&cap=" + cap, {}, 200, with_shared},
      {"second listed peer, token in the header",
       test::LAN,
       "device_id=dev-b",
       {{"Authorization", "Bearer " + cap}},
       200,
       with_shared},
      {"a number in allowed_devices names nobody", test::LAN, "device_id=7&cap=" + cap, {}, 200, open_to_peers},
      {"unlisted peer", test::LAN, "device_id=dev-c&cap=" + cap, {}, 200, open_to_peers},
  };
  for (const auto& row : rows) {
    // An ASSERT that fails ends the whole test, so later rows do not run; the trace tells which
    // row it was.
    SCOPED_TRACE(row.label);
    const auto r = send("GET", "/api/folders?" + row.query, row.peer, row.headers);
    if (row.status != 200) {
      expect_error(r, row.status, access::CAPABILITY_REQUIRED);
      continue;
    }
    ASSERT_EQ(r.status, 200) << test::body_of(r);
    const json reply = json_of(r);
    EXPECT_EQ(ids_of(reply), row.visible.empty() ? all_ids() : row.visible);
    // Folders come whole, but the password hash never leaves the node.
    const json stored = stored_folders();
    for (const auto& [id, folder] : reply["shared_folders"].items()) {
      // The comparison is with the whole stored record minus one key, so a field lost or added in
      // the reply fails too. Folders without a password store a null hash, and that key must be
      // missing from the reply as well.
      json expected = stored[id];
      expected.erase("password_hash");
      EXPECT_EQ(folder, expected) << id;
    }
  }
}

TEST_F(FilesListing, FolderListWithoutAccountIsEmptyForEveryone) {
  // With nobody signed in, a LAN caller without a token gets 200 and an empty object instead of
  // the 401 it would get otherwise. The file route differs: it answers 401 "Not logged in".
  sign_out();
  const auto r = get("/api/folders", test::LAN);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json_of(r), json({{"shared_folders", json::object()}}));
}

// A configuration that cannot be read just now (the name is a folder here; too few descriptors or an I/O error
// fail the same way) is a 500 naming the step: never "Folder not found", never a rebuilt configuration.
TEST_F(FilesListing, AConfigurationThatCannotBeReadIsAnErrorAndStaysAsItIs) {
  const auto path = files::folder_config_path(email);
  // Kept as raw text so that the check at the end notices any rewrite, even one that would parse
  // to the same values.
  const std::string stored = test::read_file(path);
  fs::rename(path, home.path() / "kept.json");
  fs::create_directory(path);
  // Each route is asked with and without a token. The callers without one also expect 500 rather
  // than 401, so the failed read has to be reported before the caller is judged.
  for (const std::string& target :
       std::vector<std::string>{"/api/files?folder=nope&" + peer_query(), "/api/files?folder=pub",
                                "/api/folders?" + peer_query(), "/api/folders"}) {
    SCOPED_TRACE(target);
    const auto r = get(target, test::LAN);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(json_of(r)["error"], "read folder configuration: Is a directory");
  }
  // The directory must go before the file can be renamed back over its name. `fs::remove` throws
  // if the directory is not empty, so a file written into it meanwhile would also fail the test.
  fs::remove(path);
  fs::rename(home.path() / "kept.json", path);
  EXPECT_EQ(test::read_file(path), stored);
  // A file set aside as damaged would lie next to the configuration with ".corrupt-" in its name;
  // a read error must not lead to that.
  for (const auto& e : fs::directory_iterator(path.parent_path()))
    EXPECT_EQ(e.path().filename().string().find(".corrupt-"), std::string::npos) << e.path();
}

TEST_F(FilesListing, FileListAppliesPermissionThenPassword) {
  // One file per folder, so a successful listing has exactly one name to compare.
  for (const char* id : {"pub", "private", "locked", "locked_private", "shared", "wide", "no_permissions"})
    test::write_file(root / id / "inside.txt", id);
  // A name of its own for the default folder, so that falling back to it cannot be mistaken for
  // listing another folder.
  test::write_file(fs::path(folders()[default_id()]["path"].get<std::string>()) / "default-marker.txt", "d");
  const std::string peer = peer_query();
  struct Row {
    const char* label;
    std::string peer;
    std::string query;
    int status;
    std::string result;  // 200: the one listed name; else the error text
  };
  // The peer is dev-a unless a row says otherwise. For "locked_private" it sends no password and
  // still gets 403, not 401, which proves that the permission is checked first. `PW` against `pw`
  // shows that the password's case counts. The row with both `folder` and `folder_id` names a
  // private and a public folder: 403 means that `folder` was used.
  const std::vector<Row> rows = {
      {"owner sees a private folder", "127.0.0.1", "folder=private&device_owner=true", 200, "inside.txt"},
      {"owner needs no password", "127.0.0.1", "folder=locked_private&device_owner=true", 200, "inside.txt"},
      {"peer in a public folder", test::LAN, "folder=pub&" + peer, 200, "inside.txt"},
      {"peer in a private folder", test::LAN, "folder=private&" + peer, 403, "Access denied for this folder"},
      {"permission before password", test::LAN, "folder=locked_private&" + peer, 403, "Access denied for this folder"},
      {"password missing", test::LAN, "folder=locked&" + peer, 401, "Password required for this folder"},
      {"password wrong", test::LAN, "folder=locked&password=PW&" + peer, 401, "Password required for this folder"},
      {"password right", test::LAN, "folder=locked&password=pw&" + peer, 200, "inside.txt"},
      {"rights play no part in listing", test::LAN, "folder=wide&" + peer, 200, "inside.txt"},
      {"no permissions record admits nobody", test::LAN, "folder=no_permissions&" + peer, 403,
       "Access denied for this folder"},
      {"listed device", test::LAN, "folder=shared&" + peer, 200, "inside.txt"},
      {"unlisted device", test::LAN, "folder=shared&" + peer_query("dev-c"), 403, "Access denied for this folder"},
      {"no token", test::LAN, "folder=pub&device_id=dev-a", 401, access::CAPABILITY_REQUIRED},
      {"folder wins over folder_id", test::LAN, "folder=private&folder_id=pub&" + peer, 403,
       "Access denied for this folder"},
      {"folder_id when folder is absent", test::LAN, "folder_id=pub&" + peer, 200, "inside.txt"},
      {"unknown folder lists the default folder", "127.0.0.1", "folder=nope&device_owner=true", 200,
       "default-marker.txt"},
      {"unknown folder: a peer needs the default folder's right", test::LAN, "folder=nope&" + peer, 200,
       "default-marker.txt"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const auto r = send("GET", "/api/files?" + row.query, row.peer);
    if (row.status != 200) {
      expect_error(r, row.status, row.result);
      continue;
    }
    ASSERT_EQ(r.status, 200) << test::body_of(r);
    const json list = json_of(r);
    // Must stop the test on failure: reading `list[0]` of an empty constant array is undefined
    // behaviour.
    ASSERT_EQ(list.size(), 1u) << list.dump();
    EXPECT_EQ(list[0]["name"], row.result);
  }
}

TEST_F(FilesListing, FileListSubpaths) {
  fs::create_directories(root / "pub" / "a" / "b");
  test::write_file(root / "pub" / "a" / "b" / "deep.txt", "x");
  test::write_file(root / "pub" / "a" / "file.txt", "x");
  // The link leads outside the folder. It may be listed by name, but a subpath that goes through
  // it must be refused.
  fs::create_directory_symlink(fs::temp_directory_path(), root / "pub" / "out");
  struct Row {
    std::string subpath;  // as sent (already percent-encoded where needed)
    int status;
    std::string result;  // 200: names joined by ','; else the error
  };
  // Slashes at either end are dropped, but an empty part in the middle is an error: `a//b` is
  // refused with an empty component name. `%5C` decodes to a backslash and separates like a slash,
  // so `a%5Cb` reaches a/b and `a%5C..%5C..` is caught at its first `..`. `a/../a` is refused
  // although it would end inside the folder. A file or a missing path gives an empty list, not an
  // error.
  const std::vector<Row> rows = {
      {"", 200, "a,out"},
      {"/a/b/", 200, "deep.txt"},
      {"a%5Cb", 200, "deep.txt"},
      {"a/file.txt", 200, ""},
      {"a/missing", 200, ""},
      {"..", 400, "Invalid subpath: invalid subpath component: .."},
      {"a/../a", 400, "Invalid subpath: invalid subpath component: .."},
      {"a%5C..%5C..", 400, "Invalid subpath: invalid subpath component: .."},
      {"a//b", 400, "Invalid subpath: invalid subpath component: "},
      {"./a", 400, "Invalid subpath: invalid subpath component: ."},
      {"C:", 400, "Invalid subpath: invalid subpath component: C:"},
      {"out", 400, "Invalid subpath: subpath escapes folder root"},
      {"%00", 404, "Folder not found"},
      {"a/%00", 404, "Folder not found"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.subpath);
    const auto r = get("/api/files?folder=pub&device_owner=true&subpath=" + row.subpath);
    if (row.status != 200) {
      expect_error(r, row.status, row.result);
      continue;
    }
    ASSERT_EQ(r.status, 200) << test::body_of(r);
    std::string names;
    for (const auto& e : json_of(r)) names += (names.empty() ? "" : ",") + e["name"].get<std::string>();
    EXPECT_EQ(names, row.result);
  }
}

TEST_F(FilesListing, FileListWithoutAccount) {
  // Even the owner marker does not help here: without an account the request ends before any
  // folder is looked up.
  sign_out();
  expect_error(get("/api/files?device_owner=true"), 401, "Not logged in");
}

TEST_F(FilesListing, EntriesAreSortedFoldersFirstByLowerCaseName) {
  const fs::path dir = root / "pub";
  test::write_file(dir / "b.txt", "bbb");
  test::write_file(dir / "A.txt", "a");
  test::write_file(dir / ".hidden", "");
  test::write_file(dir /
                       "\xC3\x89"
                       "clair.txt",
                   "e");  // É sorts after every ASCII letter once lower-cased
  test::write_file(dir / "old.txt", "o");
  // "Zeta" checks the case rule among folders: by raw bytes, Z (0x5A) would come before the a
  // (0x61) of "alpha".
  fs::create_directories(dir / "Zeta" / "inner");
  fs::create_directories(dir / "alpha");
  // The 100 bytes inside must not show up in the folder's size, which is reported as 0.
  test::write_file(dir / "alpha" / "x", std::string(100, 'x'));
  fs::create_directory_symlink(dir / "alpha", dir / "link-to-alpha");
  // One day before 1970, for access and modification time alike. Negative seconds are to be
  // reported as 0.
  const timespec before_epoch[2] = {{-86400, 0}, {-86400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "old.txt").c_str(), before_epoch, 0), 0);
  // Nanoseconds are cut to milliseconds, not rounded: 1700000000 s and 123456789 ns become
  // 1700000000123. The times are set after the files are written, since writing would change them
  // again.
  const timespec known[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "b.txt").c_str(), known, 0), 0);

  const auto r = get("/api/files?folder=pub&device_owner=true");
  ASSERT_EQ(r.status, 200);
  const json list = json_of(r);
  std::vector<std::string> names;
  for (const auto& e : list) names.push_back(e["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Zeta", ".hidden", "A.txt", "b.txt", "link-to-alpha", "old.txt",
                                             "\xC3\x89"
                                             "clair.txt"}));
  // A name that is not listed gives a null value, so the comparisons below fail normally instead
  // of reading a wrong entry.
  auto entry = [&](const std::string& name) {
    for (const auto& e : list)
      if (e["name"] == name) return e;
    return json();
  };
  EXPECT_EQ(entry("b.txt"), json({{"modified", 1700000000123ull}, {"name", "b.txt"}, {"size", 3}, {"type", "file"}}));
  EXPECT_EQ(entry("alpha")["size"], 0);
  EXPECT_EQ(entry("alpha")["type"], "folder");
  EXPECT_EQ(entry("link-to-alpha")["type"], "file");                           // a link is never a folder
  EXPECT_EQ(entry("link-to-alpha")["size"], (dir / "alpha").string().size());  // the link itself
  EXPECT_EQ(entry("old.txt")["modified"], 0);
  // Checked on the raw body because comparing parsed objects ignores the order of keys.
  EXPECT_EQ(test::body_of(r).substr(0, 12), "[{\"modified\"");  // keys in the order modified, name, size, type
}

TEST_F(FilesListing, EqualLowerCaseNamesKeepTheDirectoryOrder) {
  const fs::path dir = root / "pub";
  for (const char* name : {"Readme", "README", "readme", "rEADME"}) test::write_file(dir / name, "");
  std::vector<std::string> expected;
  // The expected order is read from the directory instead of written down, because it depends on
  // the file system. The four names compare as equal, so only a stable sort leaves them in this
  // order.
  for (const auto& e : fs::directory_iterator(dir)) expected.push_back(e.path().filename());
  std::vector<std::string> names;
  for (const auto& e : files::list_directory(dir)) names.push_back(e["name"]);
  EXPECT_EQ(names, expected);
}

// The reply as it was built before it was written in one pass: a tree of values, sorted stably, dumped.
std::string listing_as_tree(const fs::path& dir) {
  json entries = json::array();
  for (const auto& e : fs::directory_iterator(dir)) {
    struct stat st {};
    // `lstat` describes a link itself, so a link to a folder counts as a file and a dangling link
    // still gets an entry. An entry whose status cannot be read is left out.
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    const bool folder = S_ISDIR(st.st_mode);
    // Negative seconds are caught before the cast, which would otherwise wrap them into a huge
    // unsigned number.
    const std::uint64_t modified = st.st_mtim.tv_sec < 0
                                       ? 0
                                       : static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000u +
                                             static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000u;
    // The name has to be made valid UTF-8 first: by default the JSON library throws when it dumps
    // a string with invalid bytes.
    entries.push_back({{"modified", modified},
                       {"name", util::to_valid_utf8(e.path().filename().string())},
                       {"size", folder ? std::uint64_t{0} : static_cast<std::uint64_t>(st.st_size)},
                       {"type", folder ? "folder" : "file"}});
  }
  std::vector<json> sorted(entries.begin(), entries.end());
  // The comparison returns a negative, zero or positive number, while the sort needs "comes
  // before", hence `< 0`. Stability matters for names that are equal once lower-cased.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const json& a, const json& b) { return files::compare_listing_entries(a, b) < 0; });
  return server::json_response(json(sorted)).body;
}

TEST_F(FilesListing, OddNamesGiveTheSameBytesAsTheReplyBuiltAsATree) {
  const fs::path dir = root / "pub";
  // The groups cover characters that JSON must escape, multi-byte text, invalid UTF-8 (a stray
  // byte, a cut sequence, a surrogate, an overlong form), names that differ only in case, and
  // letters with unusual lower-case forms.
  const std::vector<std::string> names = {
      "quote\"d",
      "back\\slash",
      "tab\there",
      "new\nline",
      "\x01\x1f\x7f",
      "\b\f\r",
      "caf\xC3\xA9",
      "CAF\xC3\x89",
      "\xF0\x9F\x98\x80 smile",
      "\xE6\x97\xA5\xE6\x9C\xAC",
      "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3",
      "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82",  // equal once lower-cased
      "lone \xFF",
      "cut \xC3",
      "surrogate \xED\xA0\x80",
      "overlong \xC0\xAF",
      "\xEF\xBF\xBD",
      "Same",
      "same",
      "SAME",
      "\xC4\xB0stanbul",
      "istanbul",
      "\xC3\x9F",
      "ss",
      "~tilde",
      " space first",
  };
  // File i holds i bytes, from 0 up to 25. The sizes tell apart entries such as "Same", "same" and
  // "SAME", so a swap or a size given to the wrong name changes the reply.
  for (std::size_t i = 0; i < names.size(); ++i) test::write_file(dir / names[i], std::string(i, 'x'));
  for (const char* folder : {"Folder \"q\"", "folder \xFE", "\xC3\x89t\xC3\xA9"}) fs::create_directory(dir / folder);
  // The target does not exist, so following the link would fail; it still has to be listed.
  fs::create_symlink("nowhere \xFF", dir / "dangling \xFF");

  const auto r = get("/api/files?folder=pub&device_owner=true");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(test::body_of(r), listing_as_tree(dir));
  // The 4 are the three folders and the link. The count is needed besides the comparison, which
  // would also pass if both sides dropped the same entry.
  EXPECT_EQ(json_of(r).size(), names.size() + 4);
  EXPECT_EQ(r.headers.get("content-type"), "application/json");

  // An empty folder keeps its reply too.
  fs::create_directory(root / "wide" / "empty");
  EXPECT_EQ(test::body_of(get("/api/files?folder=wide&subpath=empty&device_owner=true")), "[]");
}

TEST(ListingOrder, CompareTable) {
  // The name is taken as JSON rather than as a string, and the rows for a missing or non-text name
  // build their objects by hand.
  auto file = [](json name) { return json{{"name", std::move(name)}, {"type", "file"}}; };
  auto folder = [](json name) { return json{{"name", std::move(name)}, {"type", "folder"}}; };
  struct Row {
    const char* label;
    json a, b;
    int expected;
  };
  const std::vector<Row> rows = {
      {"a folder before a file", folder("zz"), file("a"), -1},
      {"letter case is ignored", file("A.txt"), file("a.txt"), 0},
      {"lower-cased before comparing", file("Zeta"), file("alpha"), 1},
      {"a prefix comes first", file("ab"), file("abc"), -1},
      {"compared as UTF-8 bytes: e-acute after f", file("\xC3\xA9"), file("f"), 1},
      {"final sigma: capitals lower to the final form", file("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"),
       file("\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"), 0},
      {"final form sorts before the medial sigma", file("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"),
       file("\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x83"), -1},
      {"dotted capital I lowers to i and a combining dot", file("\xC4\xB0"), file("i"), 1},
      {"sharp s has no single lower-case change", file("\xC3\x9F"), file("ss"), 1},
      {"an unknown type counts as a file", json{{"name", "a"}, {"type", "dir"}}, folder("b"), 1},
      {"a missing name counts as empty", json{{"type", "file"}}, file("a"), -1},
      {"a name that is not text counts as empty", json{{"name", 5}, {"type", "file"}}, file(""), 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(files::compare_listing_entries(row.a, row.b), row.expected);
    // Swapping the arguments must flip the sign and leave 0 as it is; a sort that uses this
    // comparison needs that consistency.
    EXPECT_EQ(files::compare_listing_entries(row.b, row.a), -row.expected);
  }
}

}  // namespace
