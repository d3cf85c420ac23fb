// DELETE /api/files/:filename: who may delete, what a name may reach, and what goes.

#include <sys/stat.h>

#include <cstdlib>
#include <functional>

#include "access/callers.h"
#include "files_fixture.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tessary;

namespace {

// Encodes slashes alone, so that a whole path can be sent as one name: "/tmp/a" becomes
// "%2Ftmp%2Fa".
std::string slashes_encoded(std::string text) {
  std::string out;
  for (const char c : text) out += c == '/' ? std::string("%2F") : std::string(1, c);
  return out;
}

class FilesDelete : public test::FilesApi {
 protected:
  fs::path outside;

  // Shared folders are created directly under root, so root/secret.txt is one ".." above them and
  // outside is their sibling. Real files stand at those places, so a name that climbed out would
  // have something to delete and the loss would be noticed.
  void SetUp() override {
    FilesApi::SetUp();
    outside = root / "outside";
    fs::create_directories(outside / "dir");
    test::write_file(outside / "secret.txt", "SECRET");
    test::write_file(outside / "dir" / "kept.txt", "kept");
    test::write_file(root / "secret.txt", "SECRET");
  }

  // The name goes into the path as given, so callers do their own percent-encoding.
  server::HttpResponse remove(const std::string& name, const std::string& query,
                              const std::string& peer = "127.0.0.1") {
    return send("DELETE", "/api/files/" + name + "?" + query, peer);
  }
  static void expect_deleted(const server::HttpResponse& r) {
    EXPECT_EQ(r.status, 200) << test::body_of(r);
    EXPECT_EQ(json_of(r), json({{"status", "deleted"}}));
  }
};

TEST_F(FilesDelete, PeerAccessTable) {
  const std::vector<std::pair<std::string, json>> setup = {
      {"pub", {{"type", "public"}}},
      {"nodel", {{"type", "account_wide"}, {"can_delete", false}}},
      {"del_missing", {{"type", "account_wide"}}},
      {"private", {{"type", "private"}}},
      {"shared", {{"type", "shared"}, {"allowed_devices", {"dev-a"}}}},
  };
  for (const auto& [id, permissions] : setup) add_folder(id, permissions);
  add_folder("locked", {{"type", "account_wide"}}, "pw");
  add_folder("locked_private", {{"type", "private"}}, "pw");
  add_folder("locked_nodel", {{"type", "account_wide"}, {"can_delete", false}}, "pw");

  // Without an argument this stands for a device that the "shared" folder lists; the same folder
  // refuses dev-c.
  const std::string peer = peer_query();
  const std::string denied = "Delete permission denied";
  struct Row {
    const char* label;
    std::string folder;  // the file f.txt is (re)created in it
    std::string peer;
    std::string query;
    int status;
    std::string error;
  };
  // Rows with more than one reason to refuse pin the order of the checks: device admission and the
  // delete right come before the password, so locked_private and locked_nodel answer 403 without
  // asking for one. An owner request from loopback passes even with the right closed and a
  // password set, but the same device_owner marker from the LAN counts for nothing without a
  // token.
  const std::vector<Row> rows = {
      {"owner: right closed, password set", "locked_nodel", "127.0.0.1", "folder_id=locked_nodel&device_owner=true",
       200, ""},
      {"peer: public", "pub", test::LAN, "folder_id=pub&" + peer, 200, ""},
      {"peer: right closed", "nodel", test::LAN, "folder_id=nodel&" + peer, 403, denied},
      {"peer: right missing is open", "del_missing", test::LAN, "folder_id=del_missing&" + peer, 200, ""},
      {"peer: device not admitted", "private", test::LAN, "folder_id=private&" + peer, 403, denied},
      {"peer: not admitted, password never asked first", "locked_private", test::LAN,
       "folder_id=locked_private&" + peer, 403, denied},
      {"peer: right closed before password", "locked_nodel", test::LAN, "folder_id=locked_nodel&" + peer, 403, denied},
      {"peer: password missing", "locked", test::LAN, "folder_id=locked&" + peer, 401,
       "Password required for this folder"},
      {"peer: password right", "locked", test::LAN, "folder_id=locked&password=pw&" + peer, 200, ""},
      {"peer: listed device", "shared", test::LAN, "folder_id=shared&" + peer, 200, ""},
      {"peer: unlisted device", "shared", test::LAN, "folder_id=shared&" + peer_query("dev-c"), 403, denied},
      {"peer: no token", "pub", test::LAN, "folder_id=pub&device_id=dev-a", 401, access::CAPABILITY_REQUIRED},
      {"owner marker from the LAN", "pub", test::LAN, "folder_id=pub&device_owner=true", 401,
       access::CAPABILITY_REQUIRED},
      {"folder_id wins over folder", "private", test::LAN, "folder_id=private&folder=pub&" + peer, 403, denied},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const fs::path file = root / row.folder / "f.txt";
    // Written again for every row, because an earlier row with status 200 may have removed it:
    // several rows use "pub".
    test::write_file(file, "f");
    const auto r = remove("f.txt", row.query, row.peer);
    if (row.status == 200) {
      expect_deleted(r);
      EXPECT_FALSE(fs::exists(file));
    } else {
      expect_error(r, row.status, row.error);
      EXPECT_TRUE(fs::exists(file));
    }
  }
  // Signing out comes last because it would turn the rows above into 401: the owner marker from
  // loopback does not help without a login.
  sign_out();
  expect_error(remove("f.txt", "device_owner=true"), 401, "Not logged in");
}

TEST_F(FilesDelete, WhatANameRemoves) {
  const fs::path dir = add_folder("pub", {{"type", "public"}});
  struct Row {
    const char* label;
    // Run just before the row's own request, not when the table is built. What one row leaves
    // behind stays for the next ones, as all of them share dir.
    std::function<void()> prepare;
    std::string name;  // as sent
    std::string subpath;
    int status;
    std::string error;
    std::vector<fs::path> gone;  // after the request
    std::vector<fs::path> kept;
  };
  const std::vector<Row> rows = {
      {"a file", [&] { test::write_file(dir / "a.txt", "a"); }, "a.txt", "", 200, "", {dir / "a.txt"}, {dir}},
      {"a folder with nested contents",
       [&] {
         fs::create_directories(dir / "tree" / "x" / "y");
         test::write_file(dir / "tree" / "x" / "y" / "z.txt", "z");
         test::write_file(dir / "tree" / "top.txt", "t");
         // The recursive delete has to remove this link as a link. Following it would empty
         // outside/dir, which the check for kept.txt would show.
         fs::create_directory_symlink(outside / "dir", dir / "tree" / "x" / "out");
       },
       "tree",
       "",
       200,
       "",
       {dir / "tree"},
       {outside / "dir" / "kept.txt"}},
      {"a file in a subfolder by subpath",
       [&] { test::write_file(dir / "s" / "b.txt", "b"); },
       "b.txt",
       "s",
       200,
       "",
       {dir / "s" / "b.txt"},
       {dir / "s"}},
      {"a name with a slash reaches below",
       [&] { test::write_file(dir / "s" / "c.txt", "c"); },
       "s%2Fc.txt",
       "",
       200,
       "",
       {dir / "s" / "c.txt"},
       {dir / "s"}},
      {"a link inside: the link goes, its target stays",
       [&] {
         test::write_file(dir / "target.txt", "t");
         // Deleting the fully resolved path would remove target.txt and leave the link behind.
         fs::create_symlink(dir / "target.txt", dir / "link");
       },
       "link",
       "",
       200,
       "",
       {dir / "link"},
       {dir / "target.txt"}},
      {"a link to the folder itself: only the link goes",
       [&] { fs::create_directory_symlink(dir, dir / "self"); },
       "self",
       "",
       200,
       "",
       {dir / "self"},
       {dir}},
      {"a link out of the folder",
       [&] { fs::create_symlink(outside / "secret.txt", dir / "out-link"); },
       "out-link",
       "",
       404,
       "File or folder not found",
       {},
       {dir / "out-link", outside / "secret.txt"}},
      {"a link to a folder outside",
       [&] { fs::create_directory_symlink(outside / "dir", dir / "out-dir"); },
       "out-dir",
       "",
       404,
       "File or folder not found",
       {},
       {dir / "out-dir", outside / "dir" / "kept.txt"}},
      {"through a linked folder outside and back",
       [&] {
         fs::create_directory_symlink(outside, dir / "via");
         // The full path via/back ends at target2.txt, inside the shared folder, yet the entry
         // that would be deleted lies in outside. A check of the final target alone would let this
         // through, so the place of the entry itself counts.
         fs::create_symlink(dir / "target2.txt", outside / "back");
         test::write_file(dir / "target2.txt", "t");
       },
       "via%2Fback",
       "",
       404,
       "File or folder not found",
       {},
       {outside / "back", dir / "target2.txt"}},
      {"two dots", [] {}, "..", "", 404, "File or folder not found", {}, {dir, root / "secret.txt"}},
      {"two dots and a slash",
       [] {},
       "..%2Fsecret.txt",
       "",
       404,
       "File or folder not found",
       {},
       {root / "secret.txt"}},
      {"two dots and a backslash is a plain name here",
       [] {},
       "..%5Csecret.txt",
       "",
       404,
       "File or folder not found",
       {},
       {root / "secret.txt"}},
      {"an absolute name",
       [] {},
       slashes_encoded((root / "secret.txt").string()),
       "",
       404,
       "File or folder not found",
       {},
       {root / "secret.txt"}},
      {"nothing there", [] {}, "missing.txt", "", 404, "File or folder not found", {}, {}},
      {"a dangling link: nothing there",
       [&] { fs::create_symlink(dir / "gone", dir / "dangling"); },
       "dangling",
       "",
       404,
       "File or folder not found",
       {},
       {dir / "dangling"}},
      {"a NUL in the name",
       [&] { test::write_file(dir / "n.txt", "n"); },
       "n.txt%00x",
       "",
       404,
       "File or folder not found",
       {},
       {dir / "n.txt"}},
      {"one dot: the folder itself", [] {}, ".", "", 400, "Cannot delete the folder itself", {}, {dir}},
      {"back to the folder itself",
       [&] { fs::create_directories(dir / "s"); },
       "s%2F..",
       "",
       400,
       "Cannot delete the folder itself",
       {},
       {dir / "s"}},
      {"one dot below a subpath names that subfolder",
       [&] { fs::create_directories(dir / "s2"); },
       ".",
       "s2",
       400,
       "Cannot delete the folder itself",
       {},
       {dir / "s2"}},
      {"bad subpath", [] {}, "a.txt", "..", 400, "Invalid subpath: invalid subpath component: ..", {}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    row.prepare();
    // An empty subpath is still sent as "subpath=" and means the top of the shared folder.
    const auto r = remove(row.name, "folder_id=pub&device_owner=true&subpath=" + row.subpath);
    if (row.status == 200)
      expect_deleted(r);
    else
      expect_error(r, row.status, row.error);
    // symlink_status looks at the entry itself. Plain exists() follows links, so it would call the
    // dangling link absent though it must still be there, and could not tell a removed link from a
    // removed target.
    for (const auto& p : row.gone) EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
    for (const auto& p : row.kept) EXPECT_TRUE(fs::exists(fs::symlink_status(p))) << p;
  }
  // Deleting again after a success finds nothing.
  expect_error(remove("a.txt", "folder_id=pub&device_owner=true"), 404, "File or folder not found");
}

TEST_F(FilesDelete, RemovalFailureIsReportedWithTheSystemError) {
  const fs::path dir = add_folder("pub", {{"type", "public"}});
  // The file that resists sits two levels down, so the failure arises inside the recursive removal
  // and has to travel up to the reply.
  fs::create_directories(dir / "stuck" / "inner");
  test::write_file(dir / "stuck" / "inner" / "f.txt", "f");
  // An immutable file cannot be removed even by root.
  const int rc = std::system(("chattr +i '" + (dir / "stuck" / "inner" / "f.txt").string() + "' 2>/dev/null").c_str());
  // chattr fails where the file system lacks the flag or the process lacks the privilege. Without
  // the flag the delete would succeed and there would be no failure to report.
  if (rc != 0) GTEST_SKIP() << "this file system cannot mark a file immutable (chattr +i)";
  const auto r = remove("stuck", "folder_id=pub&device_owner=true");
  // The flag is taken off before anything is checked, since a file left immutable would also block
  // the cleanup of the test's folder.
  [[maybe_unused]] const int undo =
      std::system(("chattr -i '" + (dir / "stuck" / "inner" / "f.txt").string() + "'").c_str());
  // On Linux error 1 is EPERM; the reply carries both the text and the number.
  expect_error(r, 500, "Delete failed: Operation not permitted (os error 1)");
  EXPECT_TRUE(fs::exists(dir / "stuck" / "inner" / "f.txt"));
}

}  // namespace
