// GET /api/files/:filename and GET /api/folders/:foldername/download: who may download, what a name may
// reach, and the archive as an independent reader sees it.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <set>

#include "access/callers.h"
#include "app/routes.h"
#include "files/download.h"
#include "files/zip_folder.h"
#include "files_fixture.h"
#include "raw_http.h"
#include "zip_readback.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tessary;

namespace {

class FilesDownload : public test::FilesApi {
 protected:
  fs::path outside;  // holds what no name may reach

  void SetUp() override {
    FilesApi::SetUp();
    outside = root / "outside";
    fs::create_directories(outside / "dir");
    test::write_file(outside / "secret.txt", "SECRET");
    test::write_file(root / "secret.txt", "SECRET");
  }

  // Starts the query, so callers add further parameters with "&".
  std::string owner(const std::string& folder) { return "?folder_id=" + folder + "&device_owner=true"; }

  test::ZipReadback read_zip(const server::HttpResponse& r) {
    return test::read_back_zip_bytes(test::body_of(r), home.path() / "reply.zip");
  }

  static std::vector<std::string> names_of(const test::ZipReadback& z) {
    std::vector<std::string> out;
    for (const auto& e : z.entries) out.push_back(e.name);
    return out;
  }

  // Gives null when the name is absent, and the callers dereference the result at once, so they
  // compare the list of names first. The pointer leads into z and lives no longer than it.
  static const test::ZipEntryInfo* entry(const test::ZipReadback& z, const std::string& name) {
    for (const auto& e : z.entries)
      if (e.name == name) return &e;
    return nullptr;
  }

  // Names what is left in the node's temporary folder. With the error code a missing folder yields
  // an end iterator, so it counts as empty instead of throwing.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(config::data_dir() / "tmp", ec)) out.push_back(e.path().filename());
    return out;
  }
};

TEST_F(FilesDownload, FileComesWholeAsAnAttachment) {
  const fs::path dir = add_folder("pub", {{"type", "public"}});
  // This is 3145745 bytes, an odd number, so no power-of-two block divides it and the last block
  // is a partial one.
  std::string content(3 * 1024 * 1024 + 17, '\0');
  // The second term shifts the pattern every 251 bytes. Without it the bytes would repeat every
  // 256 and a swapped or doubled block could go unnoticed: byte 0 is 0, and byte 256 is 1792 + 1 =
  // 1793, stored as 1.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 251);
  test::write_file(dir / "big.bin", content);
  test::write_file(dir / "empty", "");

  const auto r = get("/api/files/big.bin" + owner("pub"));
  ASSERT_EQ(r.status, 200) << test::body_of(r);
  EXPECT_EQ(r.headers.get("content-type"), "application/octet-stream");
  EXPECT_EQ(r.headers.get("content-disposition"), "attachment; filename=\"big.bin\"");
  ASSERT_TRUE(r.stream);
  EXPECT_EQ(r.stream->length, content.size());
  // The body names its span of the file, so that the transport can send it without copying.
  ASSERT_TRUE(r.stream->file);
  EXPECT_EQ(r.stream->file->offset, 0u);
  EXPECT_EQ(r.stream->file->length, content.size());
  EXPECT_TRUE(test::body_of(r) == content);

  const auto empty = get("/api/files/empty" + owner("pub"));
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(test::body_of(empty), "");
}

TEST_F(FilesDownload, PeerAccessTableForBothRoutes) {
  // The folders dl_missing and dl_text show that it takes a boolean false to close the right: a
  // missing key and the text "false" both leave it open.
  const std::vector<std::pair<std::string, json>> setup = {
      {"pub", {{"type", "public"}}},
      {"nodl", {{"type", "account_wide"}, {"can_download", false}}},
      {"dl_missing", {{"type", "account_wide"}}},
      {"dl_text", {{"type", "account_wide"}, {"can_download", "false"}}},
      {"private", {{"type", "private"}}},
      {"shared", {{"type", "shared"}, {"allowed_devices", {"dev-a"}}}},
  };
  for (const auto& [id, permissions] : setup) {
    // Every folder gets the same two targets, f.txt for the file route and an empty d for the
    // archive route, so one query can be sent to both.
    fs::create_directories(add_folder(id, permissions) / "d");
    test::write_file(root / id / "f.txt", id);
  }
  fs::create_directories(add_folder("locked", {{"type", "account_wide"}}, "pw") / "d");
  test::write_file(root / "locked" / "f.txt", "locked");
  fs::create_directories(add_folder("locked_nodl", {{"type", "account_wide"}, {"can_download", false}}, "pw") / "d");
  test::write_file(root / "locked_nodl" / "f.txt", "locked_nodl");
  fs::create_directories(add_folder("locked_private", {{"type", "private"}}, "pw") / "d");
  test::write_file(root / "locked_private" / "f.txt", "locked_private");

  const std::string peer = peer_query();
  // The two routes agree on the status in these rows but not on the text: a device that is not
  // admitted gets "Access denied" for a file and the download refusal for an archive, so the
  // outcomes are kept in separate fields.
  struct Row {
    const char* label;
    std::string peer;
    std::string query;
    int file_status;
    std::string file_error;
    int zip_status;
    std::string zip_error;
  };
  const std::string denied = "Download permission denied";
  const std::string password = "Password required for this folder";
  const std::vector<Row> rows = {
      {"owner: right closed", "127.0.0.1", "folder_id=nodl&device_owner=true", 200, "", 200, ""},
      {"owner: no password asked", "127.0.0.1", "folder_id=locked&device_owner=true", 200, "", 200, ""},
      {"peer: public", test::LAN, "folder_id=pub&" + peer, 200, "", 200, ""},
      {"peer: right closed", test::LAN, "folder_id=nodl&" + peer, 403, denied, 403, denied},
      {"peer: right missing is open", test::LAN, "folder_id=dl_missing&" + peer, 200, "", 200, ""},
      {"peer: right not a boolean is open", test::LAN, "folder_id=dl_text&" + peer, 200, "", 200, ""},
      {"peer: device not admitted", test::LAN, "folder_id=private&" + peer, 403, "Access denied", 403, denied},
      {"peer: listed device", test::LAN, "folder_id=shared&" + peer, 200, "", 200, ""},
      {"peer: unlisted device", test::LAN, "folder_id=shared&" + peer_query("dev-c"), 403, "Access denied", 403,
       denied},
      {"peer: password missing", test::LAN, "folder_id=locked&" + peer, 401, password, 401, password},
      {"peer: password right", test::LAN, "folder_id=locked&password=pw&" + peer, 200, "", 200, ""},
      {"peer: right before password", test::LAN, "folder_id=locked_nodl&" + peer, 403, denied, 403, denied},
      {"peer: admission before password", test::LAN, "folder_id=locked_private&" + peer, 403, "Access denied", 403,
       denied},
      {"peer: no token", test::LAN, "folder_id=pub&device_id=dev-a", 401, access::CAPABILITY_REQUIRED, 401,
       access::CAPABILITY_REQUIRED},
      {"folder_id wins over folder", test::LAN, "folder_id=private&folder=pub&" + peer, 403, "Access denied", 403,
       denied},
      {"folder when folder_id is absent", test::LAN, "folder=pub&" + peer, 200, "", 200, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const auto file = send("GET", "/api/files/f.txt?" + row.query, row.peer);
    if (row.file_status == 200) {
      ASSERT_EQ(file.status, 200) << test::body_of(file);
      EXPECT_FALSE(test::body_of(file).empty());
    } else {
      expect_error(file, row.file_status, row.file_error);
    }
    const auto zip = send("GET", "/api/folders/d/download?" + row.query, row.peer);
    if (row.zip_status == 200) {
      ASSERT_EQ(zip.status, 200) << test::body_of(zip);
      // Even the archive of an empty folder starts with "PK", the first bytes of its end record.
      EXPECT_TRUE(test::body_of(zip).starts_with("PK"));
    } else {
      expect_error(zip, row.zip_status, row.zip_error);
    }
  }
  sign_out();
  expect_error(get("/api/files/f.txt?device_owner=true"), 401, "Not logged in");
  expect_error(get("/api/folders/d/download?device_owner=true"), 401, "Not logged in");
}

TEST_F(FilesDownload, WhatAFileNameReaches) {
  const fs::path dir = add_folder("pub", {{"type", "public"}});
  fs::create_directories(dir / "sub");
  test::write_file(dir / "sub" / "a.txt", "in sub");
  test::write_file(dir / "back\\slash.txt", "a backslash is a plain character here");
  test::write_file(dir / "a.txt", "plain");
  // A link is followed when its target lies in the shared folder. A link out and a dangling one
  // get the same 404 as a missing name, so the answer does not tell them apart.
  fs::create_symlink(dir / "a.txt", dir / "link-in");
  fs::create_symlink(outside / "secret.txt", dir / "link-out");
  fs::create_symlink(dir / "gone", dir / "dangling");
  // Opening a pipe for reading without a writer blocks by default, so a download that took one for
  // a file could hang.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
  struct Row {
    std::string name;  // as sent in the path
    int status;
    std::string content;
  };
  // The climbing names lead to real files: sub/../../secret.txt ends at root/secret.txt. In
  // "a.txt%00.jpg" a call that takes a C string would stop at the NUL and serve a.txt, which
  // exists, so the name has to be refused whole.
  const std::vector<Row> rows = {
      {"a.txt", 200, "plain"},
      {"sub%2Fa.txt", 200, "in sub"},
      {"back%5Cslash.txt", 200, "a backslash is a plain character here"},
      {"link-in", 200, "plain"},
      {"link-out", 404, ""},
      {"dangling", 404, ""},
      {"pipe", 404, ""},
      {"sub", 404, ""},
      {".", 404, ""},
      {"missing.txt", 404, ""},
      {"..%2Fsecret.txt", 404, ""},
      {"sub%2F..%2F..%2Fsecret.txt", 404, ""},
      {"..%2Foutside%2Fsecret.txt", 404, ""},
      {"a.txt%00.jpg", 404, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto r = get("/api/files/" + row.name + owner("pub"));
    if (row.status == 200) {
      ASSERT_EQ(r.status, 200) << test::body_of(r);
      EXPECT_EQ(test::body_of(r), row.content);
    } else {
      expect_error(r, 404, "File not found");
    }
  }
  // A subpath through a link out of the folder is refused before any name is looked at.
  fs::create_directory_symlink(outside, dir / "out");
  expect_error(get("/api/files/secret.txt" + owner("pub") + "&subpath=out"), 400,
               "Invalid subpath: subpath escapes folder root");
}

TEST_F(FilesDownload, AttachmentNamesCarryNoQuotesBackslashesOrControlCharacters) {
  const fs::path dir = add_folder("pub", {{"type", "public"}});
  struct Row {
    // The same name is held three ways: raw bytes on disk, percent-encoded in the request, and as
    // the header must show it.
    std::string on_disk;
    std::string sent;
    std::string header;
  };
  // The unwanted characters are dropped, not replaced, so a tab between "tab" and "del" leaves
  // "tabdel", while spaces and UTF-8 bytes pass through. A CR and LF let through would end the
  // header and start another one taken from the name, here Set-Cookie.
  const std::vector<Row> rows = {
      {"He said \"hi\".txt", "He%20said%20%22hi%22.txt", "attachment; filename=\"He said hi.txt\""},
      {"caf\xC3\xA9 \xE2\x82\xAC.txt", "caf%C3%A9%20%E2%82%AC.txt",
       "attachment; filename=\"caf\xC3\xA9 \xE2\x82\xAC.txt\""},
      {"split\r\nSet-Cookie: x=1", "split%0D%0ASet-Cookie:%20x=1", "attachment; filename=\"splitSet-Cookie: x=1\""},
      {"tab\tdel\x7f.txt", "tab%09del%7F.txt", "attachment; filename=\"tabdel.txt\""},
      // A trailing backslash would escape the closing quote.
      {"ends in\\", "ends%20in%5C", "attachment; filename=\"ends in\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.sent);
    test::write_file(dir / row.on_disk, "x");
    const auto r = get("/api/files/" + row.sent + owner("pub"));
    ASSERT_EQ(r.status, 200) << test::body_of(r);
    EXPECT_EQ(r.headers.get("content-disposition"), row.header);
  }
  fs::create_directories(dir / "Photos");
  const auto zip = get("/api/folders/Photos/download" + owner("pub"));
  EXPECT_EQ(zip.headers.get("content-type"), "application/zip");
  EXPECT_EQ(zip.headers.get("content-disposition"), "attachment; filename=\"Photos.zip\"");
}

// Traversal names reach a node through the real transport byte for byte, percent-encoded in every way a
// client might try; none of them gets the secret out, and none deletes it.
TEST_F(FilesDownload, TraversalNamesOverARawSocket) {
  add_folder("pub", {{"type", "public"}});
  test::write_file(root / "pub" / "a.txt", "plain");
  test::ServedRouter node(std::shared_ptr<server::Router>(app::build_router(home.path() / "web")));
  const std::string q = "?folder_id=pub&device_owner=true";
  // Names with %25 are encoded twice: "..%252Fsecret.txt" decodes once to the plain text
  // "..%2Fsecret.txt", and it would take a second decoding to make it climb.
  const std::vector<std::string> names = {
      "..%2Fsecret.txt",
      "%2E%2E%2Fsecret.txt",
      "%2e%2e/secret.txt",
      "..%5Csecret.txt",
      "..%2F..%2Fshared%2Fsecret.txt",
      "sub%2F..%2F..%2Fsecret.txt",
      "%2Fetc%2Fpasswd",
      "..%2Foutside%2Fsecret.txt",
      "..%252Fsecret.txt",
      "%2E%2E",
      "..",
      "%252E%252E%252Fsecret.txt",
      "..%2F",
      "%00..%2Fsecret.txt",
  };
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    for (const char* prefix : {"/api/files/", "/api/folders/"}) {
      const bool zip = std::string(prefix) == "/api/folders/";
      const std::string target = prefix + name + (zip ? "/download" : "") + q;
      const auto r = test::raw_request(node.port(), "GET", target);
      // A status of 0 would satisfy the check for "not 200" as well, so it is ruled out first: a
      // real answer has to come back.
      EXPECT_NE(r.status, 0);
      EXPECT_NE(r.status, 200) << target;
      EXPECT_EQ(r.body.find("SECRET"), std::string::npos) << target;
      EXPECT_EQ(r.body.find("root:"), std::string::npos) << target;
    }
    const auto removed = test::raw_request(node.port(), "DELETE", "/api/files/" + name + q);
    EXPECT_NE(removed.status, 200) << removed.head;
    EXPECT_TRUE(fs::exists(root / "secret.txt"));
    EXPECT_TRUE(fs::exists(outside / "secret.txt"));
  }
  // The same transport serves an honest name.
  const auto fine = test::raw_request(node.port(), "GET", "/api/files/a.txt" + q);
  EXPECT_EQ(fine.status, 200);
  EXPECT_NE(fine.head.find("Content-Length: 5"), std::string::npos) << fine.head;
  EXPECT_EQ(fine.body, "plain");
}

TEST_F(FilesDownload, ZipHoldsTheTreeWithOneTimeModesAndDeflate) {
  const fs::path dir = add_folder("pub", {{"type", "public"}});
  const fs::path docs = dir / "Docs";
  fs::create_directories(docs / "E");
  fs::create_directories(docs / "E2" / "F");
  test::write_file(docs / "a.txt", std::string(5000, 'a'));
  test::write_file(docs / "E2" / "b.txt", "bee");
  // The length is given because the content begins with a NUL, where a plain C string would end.
  test::write_file(docs / "E2" / "F" / "c.bin", std::string("\0\1\2\3", 4));
  test::write_file(docs / "E2" / "empty.txt", "");
  ::chmod((docs / "a.txt").c_str(), 0700);  // modes on disk do not carry over

  // The expected order: depth first, a directory before its contents, siblings as the system lists them.
  std::vector<std::string> expected;
  // A std::function lets the lambda call itself by name. The order of siblings comes from reading
  // the same unchanged folders that the archive is built from, so nothing is sorted here.
  std::function<void(const fs::path&, const std::string&)> walk = [&](const fs::path& d, const std::string& prefix) {
    for (const auto& e : fs::directory_iterator(d)) {
      const std::string name = prefix + e.path().filename().string();
      if (e.is_directory()) {
        expected.push_back(name + "/");
        walk(e.path(), name + "/");
      } else {
        expected.push_back(name);
      }
    }
  };
  walk(docs, "");

  const std::time_t before = std::time(nullptr);
  const auto r = get("/api/folders/Docs/download" + owner("pub"));
  const std::time_t after = std::time(nullptr);
  ASSERT_EQ(r.status, 200) << test::body_of(r);
  ASSERT_TRUE(r.stream && r.stream->length);
  ASSERT_TRUE(r.stream->file && r.stream->file->length == *r.stream->length);
  const auto z = read_zip(r);
  ASSERT_TRUE(z.ok) << z.error;
  EXPECT_EQ(names_of(z), expected);
  for (const auto& e : z.entries) {
    SCOPED_TRACE(e.name);
    const bool is_dir = e.name.ends_with('/');
    // The leading digits are the file type, 04 for a directory and 010 for a regular file, above
    // the fixed permissions 0755 and 0644.
    EXPECT_EQ(e.mode, is_dir ? 040755u : 0100644u);
    // Method 0 is stored and 8 is deflate. Files are deflated whatever their size, so the empty
    // one has 8 too.
    EXPECT_EQ(e.method, is_dir ? 0 : 8);
    EXPECT_EQ(e.date_time, z.entries.front().date_time);
    EXPECT_FALSE(e.zip64);
  }
  EXPECT_EQ(entry(z, "a.txt")->data, std::string(5000, 'a'));
  EXPECT_EQ(entry(z, "E2/b.txt")->data, "bee");
  EXPECT_EQ(entry(z, "E2/F/c.bin")->data, std::string("\0\1\2\3", 4));
  EXPECT_EQ(entry(z, "E2/empty.txt")->data, "");

  // The one time is the moment the archive was started, in UTC (two-second resolution).
  std::tm tm{};
  const auto& dt = z.entries.front().date_time;
  tm.tm_year = dt[0] - 1900, tm.tm_mon = dt[1] - 1, tm.tm_mday = dt[2], tm.tm_hour = dt[3], tm.tm_min = dt[4],
  tm.tm_sec = dt[5];
  // timegm reads the fields as UTC; mktime would shift them by the machine's time zone.
  const std::time_t stamped = ::timegm(&tm);
  // An odd second is rounded down when stored, so the time may lie slightly before the first
  // reading.
  EXPECT_GE(stamped, before - 2);
  EXPECT_LE(stamped, after);

  // The reply object still exists here, yet its archive no longer has a name in the temporary
  // folder.
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(FilesDownload, ZipTakesLinksOnlyWhenTheyStayInsideAndNamesNeverClimb) {
  const fs::path dir = add_folder("pub", {{"type", "public"}});
  const fs::path t = dir / "T";
  fs::create_directories(t / "inner");
  test::write_file(t / "a.txt", "A");
  test::write_file(t / "inner" / "b.txt", "B");
  // The boundary for links is the zipped folder and not the whole share, so the link to this file
  // is left out.
  test::write_file(dir / "beside.txt", "beside the zipped folder, still in the shared folder");
  fs::create_symlink(t / "a.txt", t / "to-file-inside");
  // A link to a folder inside gives the entry "to-dir-inside/" with nothing below it, so b.txt
  // comes once, and a link back to a parent could not make the walk endless.
  fs::create_directory_symlink(t / "inner", t / "to-dir-inside");
  fs::create_symlink(outside / "secret.txt", t / "to-file-outside");
  fs::create_symlink(dir / "beside.txt", t / "to-file-beside");
  fs::create_directory_symlink(outside / "dir", t / "to-dir-outside");
  fs::create_symlink(t / "nothing", t / "dangling");
  ASSERT_EQ(::mkfifo((t / "pipe").c_str(), 0644), 0);
  // On Linux a backslash is a plain character, but some unpacking programs take it for a separator
  // and would read this name as a climb. It is stored as ".._evil.txt".
  test::write_file(t / "..\\evil.txt", "E");
  test::write_file(t / "x\\y", "backslash");
  // Once its backslash is replaced, the name above collides with this one. The file really called
  // x_y keeps its name and the other becomes "x_y~2", in whichever order the system lists them.
  test::write_file(t / "x_y", "underscore");
  // The byte 0xFF cannot occur in UTF-8; it is stored as the replacement character U+FFFD, the
  // bytes EF BF BD.
  test::write_file(t / "\xFF.txt", "not UTF-8");
  fs::create_directories(t / "d\\..\\..");
  test::write_file(t / "d\\..\\.." / "in.txt", "I");

  const auto r = get("/api/folders/T/download" + owner("pub"));
  ASSERT_EQ(r.status, 200) << test::body_of(r);
  const auto z = read_zip(r);
  ASSERT_TRUE(z.ok) << z.error;
  const auto listed = names_of(z);
  const std::set<std::string> names(listed.begin(), listed.end());
  EXPECT_EQ(names,
            (std::set<std::string>{"a.txt", "inner/", "inner/b.txt", "to-file-inside", "to-dir-inside/", ".._evil.txt",
                                   "x_y", "x_y~2", "\xEF\xBF\xBD.txt", "d_.._../", "d_.._../in.txt"}));
  EXPECT_EQ(entry(z, "to-file-inside")->data, "A");
  EXPECT_EQ(entry(z, "x_y")->data, "underscore");
  EXPECT_EQ(entry(z, "x_y~2")->data, "backslash");
  EXPECT_EQ(entry(z, ".._evil.txt")->data, "E");
  for (const auto& name : names) EXPECT_EQ(name.find('\\'), std::string::npos) << name;
}

TEST_F(FilesDownload, ZipFolderNamesAndPlaces) {
  const fs::path dir = add_folder("pub", {{"type", "public"}});
  fs::create_directories(dir / "sub" / "Photos");
  test::write_file(dir / "sub" / "Photos" / "p.jpg", "jpg");
  test::write_file(dir / "sub" / "note.txt", "n");
  fs::create_directories(dir / "Empty");
  fs::create_directory_symlink(outside / "dir", dir / "out");
  fs::create_directory_symlink(dir / "sub" / "Photos", dir / "photos-link");
  struct Row {
    std::string name;
    std::string subpath;
    int status;
    std::string result;  // 200: the entry names joined by ','; else the error text
  };
  // A name of the wrong form gets 400: a slash or backslash, a colon, or ".." even inside "a..b".
  // A well-formed name that leads to nothing, to a file or out of the share gets 404. The name "."
  // stands for the folder that the subpath names, here Photos.
  const std::vector<Row> rows = {
      {"Photos", "sub", 200, "p.jpg"},
      {"Empty", "", 200, ""},
      {"photos-link", "", 200, "p.jpg"},
      {".", "sub%2FPhotos", 200, "p.jpg"},
      {"a..b", "", 400, "Invalid folder name"},
      {"x:y", "", 400, "Invalid folder name"},
      {"sub%2FPhotos", "", 400, "Invalid folder name"},
      {"sub%5CPhotos", "", 400, "Invalid folder name"},
      {"..", "sub", 400, "Invalid folder name"},
      {"missing", "", 404, "Folder not found"},
      {"note.txt", "sub", 404, "Folder not found"},
      {"out", "", 404, "Folder not found"},
      {"Photos", "..", 400, "Invalid subpath: invalid subpath component: .."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name + " in " + row.subpath);
    const auto r = get("/api/folders/" + row.name + "/download" + owner("pub") + "&subpath=" + row.subpath);
    if (row.status != 200) {
      expect_error(r, row.status, row.result);
      continue;
    }
    ASSERT_EQ(r.status, 200) << test::body_of(r);
    const auto z = read_zip(r);
    ASSERT_TRUE(z.ok) << z.error;
    std::string names;
    for (const auto& e : z.entries) names += (names.empty() ? "" : ",") + e.name;
    EXPECT_EQ(names, row.result);
  }
  // The name "." is kept in the header, so ".zip" is added to it and gives "..zip".
  EXPECT_EQ(get("/api/folders/./download" + owner("pub") + "&subpath=sub").headers.get("content-disposition"),
            "attachment; filename=\"..zip\"");
  EXPECT_TRUE(leftovers().empty());
}

// Archives take disk space and a worker while they are built and sent: only so many at once. Past that a request
// is told to come back (503, Retry-After) at once; a place frees when its transfer ends, also one cut short.
TEST_F(FilesDownload, OnlySoManyArchivesAtOnce) {
  add_folder("pub", {{"type", "public"}});
  std::string noise(8u << 20, '\0');
  // The generator must not start at 0: shifts and xors of 0 give 0, and the bytes would be all
  // alike. The fixed start also gives the same noise on each run.
  std::uint64_t x = 88172645463325252ull;
  for (char& c : noise) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  test::write_file(root / "pub" / "big" / "noise.bin", noise);  // does not compress: the sends block
  test::ServedRouter node(std::shared_ptr<server::Router>(app::build_router(home.path() / "web")));
  const std::string zip = "/api/folders/big/download?folder_id=pub&device_owner=true";

  std::vector<int> readers;
  // Each reader takes the response head and leaves the body unread. The sends stall once the
  // socket buffers are full, so the four transfers stay open and hold their places while the fifth
  // request is made.
  for (int i = 0; i < 4; ++i) {
    const int fd = test::raw_connect(node.port());
    ASSERT_GE(fd, 0);
    test::raw_send(fd, "GET " + zip + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(node.port()) + "\r\n\r\n");
    const std::string head = test::raw_receive_head(fd);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
    readers.push_back(fd);
  }
  const auto busy = test::raw_request(node.port(), "GET", zip);
  EXPECT_EQ(busy.status, 503) << busy.head;
  EXPECT_NE(busy.head.find("Retry-After: 5"), std::string::npos) << busy.head;

  for (const int fd : readers) ::close(fd);  // cut short: the places free all the same
  int status = 0;
  // The server notices the closed connections in its own time, so the request is repeated up to
  // 100 times with 50 ms between, about 5 seconds of waiting.
  for (int i = 0; i < 100 && status != 200; ++i) {
    status = test::raw_request(node.port(), "GET", zip).status;
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(status, 200);
}

TEST_F(FilesDownload, ZipOfAFolderHoldingTheNodesOwnTemporaryFolder) {
  // Sharing the whole profile folder puts the node's own temporary files inside the zipped tree.
  const fs::path data = config::data_dir();
  fs::create_directories(data / "tmp" / "zip-stale");
  test::write_file(data / "tmp" / "zip-stale" / "archive.zip", "half written");
  // The folders from add_folder lie under root, so this share of the data folder's parent is
  // written into the configuration directly.
  EXPECT_TRUE(files::update_folder_config(email, [&](json& doc) {
    doc["shared_folders"]["home"] = {
        {"name", "home"}, {"path", data.parent_path().string()}, {"permissions", {{"type", "private"}}}};
    return true;
  }));
  const auto r = get("/api/folders/.tessary/download?folder_id=home&device_owner=true");
  ASSERT_EQ(r.status, 200) << test::body_of(r);
  const auto z = read_zip(r);
  ASSERT_TRUE(z.ok) << z.error;
  EXPECT_FALSE(names_of(z).empty());
  // The archive under construction would lie in the tree it is made from and could take itself in.
  // The whole tmp folder is left out, and the old file in it stays on disk.
  for (const auto& name : names_of(z)) EXPECT_FALSE(name.starts_with("tmp/")) << name;
  EXPECT_EQ(leftovers(), std::vector<std::string>{"zip-stale"});
}

// Root reads every file, so the unreadable cases run in a child that gives up its privileges first.
struct ChildResult {
  // Stays false when the pipe cannot be made, the privileges cannot be dropped or the child dies
  // from a signal, so callers check it before they look at text.
  bool ran = false;
  std::string text;
};
// Forks, runs work in the child and brings its text back through a pipe. Changes that work makes
// to variables stay in the child, so the parent sees the returned text and the files on disk.
ChildResult run_unprivileged(const std::function<std::string()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The group goes first: once the user id is given up, the process may no longer change its
    // group. A process that is not root keeps its ids, as permissions bind it already.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    const std::string text = work();
    [[maybe_unused]] const auto n = ::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  ChildResult out;
  char buffer[4096];
  // Reading ends when the last write end is closed, which is why the parent closes its own copy
  // before this loop. Reading also comes before waitpid, so a child with more text than the pipe
  // holds is not left blocked.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
    out.text.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  out.ran = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return out;
}

TEST(ZipFolder, UnreadableFileFailsTheArchiveUnreadableFolderStaysEmpty) {
  // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char pattern[] = "/tmp/tessary-zip-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path base = pattern;
  // mkdtemp gives the folder to its owner alone, and the child may run under another id.
  fs::permissions(base, fs::perms::all);
  const fs::path tree = base / "tree";
  fs::create_directories(tree / "closed");
  test::write_file(tree / "closed" / "hidden.txt", "h");
  test::write_file(tree / "open.txt", "o");
  fs::permissions(tree, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
  fs::permissions(tree / "open.txt", fs::perms::owner_read | fs::perms::others_read | fs::perms::group_read);
  // Permissions are taken away after hidden.txt is in place; with none left the folder can be seen
  // but not listed.
  fs::permissions(tree / "closed", fs::perms::none);
  fs::create_directories(base / "out");
  fs::permissions(base / "out", fs::perms::all);

  auto zip_into = [&](const std::string& name) {
    return run_unprivileged([&] {
      auto r = files::zip_folder(tree, base / "out" / name);
      return r ? std::string("ok") : "error: " + r.error();
    });
  };
  const auto first = zip_into("a.zip");
  ASSERT_TRUE(first.ran);
  ASSERT_EQ(first.text, "ok");
  const auto z = test::read_back_zip(base / "out" / "a.zip");
  ASSERT_TRUE(z.ok) << z.error;
  std::set<std::string> names;
  for (const auto& e : z.entries) names.insert(e.name);
  // A folder that cannot be listed costs just its contents: "closed/" is there, hidden.txt is not,
  // and the build succeeds.
  EXPECT_EQ(names, (std::set<std::string>{"closed/", "open.txt"}));

  // This file can be listed but not opened, and unlike the closed folder it makes the whole build
  // fail.
  test::write_file(tree / "locked.txt", "l");
  fs::permissions(tree / "locked.txt", fs::perms::none);
  const auto second = zip_into("b.zip");
  ASSERT_TRUE(second.ran);
  EXPECT_EQ(second.text, "error: Permission denied (os error 13)");
  EXPECT_EQ(std::distance(fs::directory_iterator(base / "out"), fs::directory_iterator()), 1);  // only a.zip

  fs::permissions(tree / "closed", fs::perms::owner_all);
  fs::remove_all(base);
}

TEST(ZipFolder, EmptyFolderIsAValidArchiveWithoutEntries) {
  char pattern[] = "/tmp/tessary-zip-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path base = pattern;
  fs::create_directories(base / "empty");
  ASSERT_TRUE(files::zip_folder(base / "empty", base / "e.zip"));
  const auto z = test::read_back_zip(base / "e.zip");
  EXPECT_TRUE(z.ok) << z.error;
  EXPECT_TRUE(z.entries.empty());
  fs::remove_all(base);
}

// The build can be stopped: before anything is compressed (told what the files hold) or by a client that left,
// during the walk or while the archive is written. Nothing is left where the archive would have been.
TEST(ZipFolder, BuildsStopWhenToldAndLeaveNothing) {
  char pattern[] = "/tmp/tessary-zip-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path base = pattern;
  test::write_file(base / "tree" / "a.txt", std::string(1000, 'a'));
  test::write_file(base / "tree" / "sub" / "b.txt", std::string(234, 'b'));

  files::ZipFolderOptions told;
  std::uint64_t seen = 0;
  // The hook receives the sum of the file sizes, here 1000 + 234 = 1234 bytes. An error returned
  // from it ends the build and comes back unchanged to the caller.
  told.before_writing = [&](std::uint64_t bytes) -> Result<void> {
    seen = bytes;
    return error("not enough free disk space to build the archive");
  };
  auto stopped = files::zip_folder(base / "tree", base / "a.zip", told);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "not enough free disk space to build the archive");
  EXPECT_EQ(seen, 1234u);
  EXPECT_FALSE(fs::exists(base / "a.zip"));

  files::ZipFolderOptions gone;
  // Answers yes at the first question, so the build ends with ZIP_CANCELLED, which lets a caller
  // tell a client that left from a real failure.
  gone.cancelled = [] { return true; };
  auto cancelled = files::zip_folder(base / "tree", base / "b.zip", gone);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), files::ZIP_CANCELLED);
  EXPECT_FALSE(fs::exists(base / "b.zip"));

  // A build nobody stops is whole.
  files::ZipFolderOptions still_there;
  still_there.cancelled = [] { return false; };
  still_there.before_writing = [](std::uint64_t) -> Result<void> { return ok(); };
  ASSERT_TRUE(files::zip_folder(base / "tree", base / "c.zip", still_there));
  EXPECT_TRUE(test::read_back_zip(base / "c.zip").ok);
  fs::remove_all(base);
}

TEST(ZipFolder, TimesOutsideTheArchiveRangeAreStoredAs1980) {
  char pattern[] = "/tmp/tessary-zip-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path base = pattern;
  fs::create_directories(base / "t");
  test::write_file(base / "t" / "f", "f");
  struct Row {
    std::time_t time;
    std::array<int, 6> stored;
  };
  // The archive's date field counts years from 1980 in 7 bits, so it reaches from 1980 to 2107.
  // Time 0 lies in 1970 and falls below; the third time is 22:13:21 and loses its odd second.
  const std::vector<Row> rows = {
      {0, {1980, 1, 1, 0, 0, 0}},
      {4354819200, {1980, 1, 1, 0, 0, 0}},  // 2108-01-01
      {1700000001, {2023, 11, 14, 22, 13, 20}},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].time);
    files::ZipFolderOptions options;
    options.time = rows[i].time;
    const fs::path archive = base / (std::to_string(i) + ".zip");
    ASSERT_TRUE(files::zip_folder(base / "t", archive, options));
    const auto z = test::read_back_zip(archive);
    ASSERT_TRUE(z.ok) << z.error;
    EXPECT_EQ(z.entries.at(0).date_time, rows[i].stored);
  }
  fs::remove_all(base);
}

// About a minute of deflating: run with TESSARY_LARGE_TESTS=1.
TEST(ZipFolder, FilesOver4GiBGetZip64) {
  if (std::getenv("TESSARY_LARGE_TESTS") == nullptr) GTEST_SKIP() << "set TESSARY_LARGE_TESTS=1 to run";
  char pattern[] = "/tmp/tessary-zip-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path base = pattern;
  fs::create_directories(base / "t");
  // This is 4294967306 bytes, 11 more than a 32-bit size field can express.
  const std::uint64_t size = (std::uint64_t{1} << 32) + 10;
  {
    const int fd = ::open((base / "t" / "big").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // Writing three bytes at the far end makes a sparse file: the gap reads as zeros and takes
    // hardly any disk space where the file system supports holes.
    ASSERT_EQ(::pwrite(fd, "end", 3, static_cast<off_t>(size - 3)), 3);
    ::close(fd);
  }
  test::write_file(base / "t" / "small", "s");
  ASSERT_TRUE(files::zip_folder(base / "t", base / "big.zip"));
  const auto z = test::read_back_zip(base / "big.zip");
  ASSERT_TRUE(z.ok) << z.error;
  for (const auto& e : z.entries) {
    if (e.name != "big") continue;
    EXPECT_EQ(e.size, size);
    EXPECT_TRUE(e.zip64);
  }
  fs::remove_all(base);
}

}  // namespace
