// POST /api/upload and /api/upload-folder: where files land, what is refused, and that writes never follow
// links or leave the folder.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "app/routes.h"
#include "config/settings.h"
#include "files/folder_config.h"
#include "files/folder_password.h"
#include "files/upload_handlers.h"
#include "folders_fixture.h"
#include "messages/messaging.h"
#include "multipart_form.h"
#include "server/http_server.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tessary;
using test::FormField;

namespace {

// The peer address for callers on another machine. Most peer tests combine it with `cap`, since
// the address alone never grants access here.
const std::string LAN = "192.168.1.20";
const std::string TOKEN_REQUIRED = "Access token required to reach this device remotely";
// The error text is built from the standard error code and not typed out, because its wording
// belongs to the system's C library. ELOOP is what an open that refuses to follow a final link
// reports.
const std::string LOOPS = "Write failed: " + std::make_error_code(std::errc::too_many_symbolic_link_levels).message();

// Four share entries point at the same directory and differ only in permissions and password, so a
// different result between them comes from the rules and not from the place. Requests go through
// upload(), which also records whether the handler touched the body; tests then look at the disk,
// including the spool directory and `outside`, where nothing may appear.
class UploadApi : public test::FoldersApi {
 protected:
  fs::path base = fs::canonical(home.path());
  fs::path shared = base / "shared";
  fs::path outside = base / "outside";
  std::string cap;
  bool body_read = false;  // whether the last call read the request body

  void SetUp() override {
    FoldersApi::SetUp();
    fs::create_directories(shared);
    fs::create_directories(outside);
    // Hashed once, outside the callback, and shared by both locked entries; "pw" is the password
    // that opens them.
    const std::string hash = files::hash_folder_password("pw");
    EXPECT_TRUE(files::update_folder_config(email, [&](json& doc) {
      // `locked` drives both password fields together, so an entry can't be marked protected
      // without a hash, or carry a hash while marked open.
      auto folder = [&](json permissions, bool locked = false) {
        return json{{"name", "x"},
                    {"path", shared.string()},
                    {"password_protected", locked},
                    {"password_hash", locked ? json(hash) : json(nullptr)},
                    {"permissions", std::move(permissions)}};
      };
      // `noup` is both closed to uploads and locked, which lets a test see which of the two rules
      // is applied first. `locked` admits only dev-b, so another device is refused even with the
      // right password.
      auto& f = doc["shared_folders"];
      f["f1"] = folder({{"type", "account_wide"}});
      f["priv"] = folder({{"type", "private"}});
      f["noup"] = folder({{"type", "account_wide"}, {"can_upload", false}}, true);
      f["locked"] = folder({{"type", "shared"}, {"allowed_devices", {"dev-b"}}}, true);
      return true;
    }));
    cap = capability();
  }

  // weakly_canonical, because the account directory may not exist yet when a test computes the
  // path it expects.
  fs::path account_dir() { return fs::weakly_canonical(files::account_root_dir(email)); }
  // One folder per sender below Received. The argument is the folder name after cleaning, which
  // equals the device id when no sender name was sent.
  fs::path inbox(const std::string& sender) { return account_dir() / "Received" / sender; }
  // Parts are spooled here while a form is read. Tests expect it empty afterwards, on refusals as
  // well as on success.
  fs::path spool_dir() { return config::data_dir() / "tmp"; }

  server::HttpResponse upload(const std::string& target, const std::vector<FormField>& fields,
                              const std::string& peer = "127.0.0.1",
                              std::vector<std::pair<std::string, std::string>> headers = {}) {
    test::Call c = test::post_form(target, fields, peer);
    for (auto& h : headers) c.headers.push_back(std::move(h));
    // The request stays in a local variable so that its body can still be asked, after the handler
    // has returned, whether it was consumed. This is how tests tell a refusal made from the
    // headers from one made after reading the form.
    const server::HttpRequest request = test::make_request(c);
    auto response = router->handle(request);
    body_read = request.body->consumed();
    return response;
  }

  // A peer upload of one file into this device's inbox (or message folder) from another device.
  server::HttpResponse send_from(const std::string& device, const std::string& name, const std::string& content,
                                 const std::string& extra_query = "") {
    // The LAN address, another device's id and the token together put the request on the peer
    // path. `extra_query` is appended as it is, so it must begin with '&'.
    return upload("/api/upload?device_id=" + device + "&cap=" + cap + extra_query, {{"file", name, content}}, LAN);
  }

  static std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    std::error_code ec;
    // With an error_code, a missing directory gives an empty iteration instead of an exception. An
    // empty result therefore means "no entries or no such directory", which suits the spool
    // checks. Only direct children are listed, not what lies below them.
    for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
    return out;
  }
};

TEST_F(UploadApi, OwnerPathStoresTheLastComponentOfTheSentName) {
  struct Row {
    const char* label;
    std::string sent;
    std::string content;
    int status;
    // Holds the expected file name when the status is 200, otherwise the error text.
    std::string stored_or_error;
  };
  // Both slashes count as separators, and empty or "." components at the end are skipped:
  // "docs/c.txt/./" gives "c.txt". A ".." at the end is refused and not resolved, so "a/.." is an
  // error. The binary row passes its length of 9 explicitly, because a plain literal would end at
  // the NUL.
  const std::vector<Row> rows = {
      {"empty file", "empty.txt", "", 200, "empty.txt"},
      {"path with '/'", "photos/2024/a.jpg", "jpeg-a", 200, "a.jpg"},
      {"path with '\\'", "photos\\2024\\b.jpg", "jpeg-b", 200, "b.jpg"},
      {"trailing separator and '.'", "docs/c.txt/./", "c", 200, "c.txt"},
      {"binary content with the boundary's dashes", "d.bin", std::string("--\r\n--x\0\xff", 9), 200, "d.bin"},
      {"'..' as the last component", "a/..", "x", 400, "Invalid filename"},
      {"'..' alone", "..", "x", 400, "Invalid filename"},
      {"'.' alone", ".", "x", 400, "Invalid filename"},
      {"separators only", "/\\/", "x", 400, "Invalid filename"},
      {"empty name", "", "x", 400, "No file provided"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // An empty middle value in a form field means the part has no file name, which makes it a text
    // field. The folder in/deeper does not exist before the first row, so the upload has to create
    // it.
    const auto r = upload("/api/upload?subpath=in/deeper", {{"folder_id", {}, "f1"}, {"file", row.sent, row.content}});
    if (row.status == 200) {
      ASSERT_EQ(r.status, 200) << test::body_of(r);
      EXPECT_EQ(json_of(r),
                (json{{"filename", row.stored_or_error}, {"size", row.content.size()}, {"status", "uploaded"}}));
      EXPECT_EQ(test::read_file(shared / "in" / "deeper" / row.stored_or_error), row.content);
    } else {
      expect_error(r, row.status, row.stored_or_error);
    }
  }
  // Comparing the whole set also shows that no "photos" or "docs" folder was made from the sent
  // paths and that the refused rows left nothing.
  EXPECT_EQ(names_in(shared / "in" / "deeper"),
            (std::set<std::string>{"empty.txt", "a.jpg", "b.jpg", "c.txt", "d.bin"}));
  EXPECT_TRUE(names_in(spool_dir()).empty()) << "spooled parts left behind";

  // Without a `file` part, or with one that carries no file name, there is nothing to store.
  expect_error(upload("/api/upload", {{"folder_id", {}, "f1"}}), 400, "No file provided");
  expect_error(upload("/api/upload", {{"file", {}, "text only"}}), 400, "No file provided");
}

TEST_F(UploadApi, OwnerPathReplacesAndKeepsTheFileMode) {
  ASSERT_EQ(upload("/api/upload", {{"folder_id", {}, "f1"}, {"file", "r.txt", "first, longer"}}).status, 200);
  ::chmod((shared / "r.txt").c_str(), 0640);
  // The new content is shorter than the old, 6 bytes against 13, so a write that failed to
  // truncate would leave a visible tail.
  const auto r = upload("/api/upload", {{"folder_id", {}, "f1"}, {"file", "r.txt", "second"}});
  ASSERT_EQ(r.status, 200) << test::body_of(r);
  EXPECT_EQ(test::read_file(shared / "r.txt"), "second");
  struct stat st {};
  ASSERT_EQ(::stat((shared / "r.txt").c_str(), &st), 0);
  // The mask drops the file type bits of st_mode, leaving the permissions set by the chmod above.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // No second name may remain beside the file, such as a temporary one used during the
  // replacement.
  EXPECT_EQ(names_in(shared), (std::set<std::string>{"r.txt"}));

  // A folder of that name is not replaced.
  fs::create_directories(shared / "dir.txt" / "kept");
  const auto dir = upload("/api/upload", {{"folder_id", {}, "f1"}, {"file", "dir.txt", "x"}});
  // This is reported as 500, unlike the badly formed names above, which get 400. The nested "kept"
  // folder then shows that the existing tree was not emptied either.
  expect_error(dir, 500, "Write failed: " + std::make_error_code(std::errc::is_a_directory).message());
  EXPECT_TRUE(fs::is_directory(shared / "dir.txt" / "kept"));
}

TEST_F(UploadApi, OwnerPathCallersAndFolders) {
  const std::string session = "0123456789abcdef0123456789abcdef";
  access::add_ui_session_token(session);
  const fs::path default_dir = fs::weakly_canonical(account_dir() / "Default");
  struct Row {
    const char* label;
    std::string target;
    std::vector<FormField> extra;
    std::string peer;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string error_or_place;  // the refusal, or the folder the file lands in
    bool reads_body;
  };
  const std::string own_id = config::local_device_id();
  // The folder and the owner marker are body parts, so whatever depends on them is decided after
  // reading. Address, Origin, device_id and session token are known from the head, and a refusal
  // based on these leaves the body unread. An unknown or empty folder_id is no error: the file
  // lands in Default.
  const std::vector<Row> rows = {
      {"no folder_id: the default folder", "/api/upload", {}, "127.0.0.1", {}, 200, default_dir.string(), true},
      {"unknown folder_id: the default folder",
       "/api/upload",
       {{"folder_id", {}, "nope"}},
       "127.0.0.1",
       {},
       200,
       default_dir.string(),
       true},
      {"empty folder_id counts as absent",
       "/api/upload",
       {{"folder_id", {}, ""}},
       "127.0.0.1",
       {},
       200,
       default_dir.string(),
       true},
      {"own id from loopback",
       "/api/upload?device_id=" + own_id,
       {{"folder_id", {}, "f1"}},
       "127.0.0.1",
       {},
       200,
       shared.string(),
       true},
      {"session token from the LAN",
       "/api/upload",
       {{"folder_id", {}, "f1"}},
       LAN,
       {{"x-session-token", session}},
       200,
       shared.string(),
       true},
      {"subpath escapes",
       "/api/upload?subpath=../x",
       {{"folder_id", {}, "f1"}},
       "127.0.0.1",
       {},
       400,
       "Invalid subpath: invalid subpath component: ..",
       true},
      // Refused from the request line and headers: the body is never read.
      {"LAN caller without device_id", "/api/upload?cap=" + cap, {}, LAN, {}, 403, "Local access only", false},
      {"LAN caller naming this device",
       "/api/upload?cap=" + cap + "&device_id=" + own_id,
       {},
       LAN,
       {},
       403,
       "Local access only",
       false},
      {"foreign page on loopback",
       "/api/upload",
       {},
       "127.0.0.1",
       {{"Origin", "http://evil.example"}},
       403,
       "Local access only",
       false},
      // The owner marker in the body leads a peer onto the owner path, where its token does not help.
      {"owner marker from a peer",
       "/api/upload?device_id=dev-b&cap=" + cap,
       {{"device_owner", {}, "true"}},
       LAN,
       {},
       403,
       "Local access only",
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    std::vector<FormField> fields = row.extra;
    // The label is the content, so each row writes different bytes to the same o.txt and a file
    // left by an earlier row can't satisfy the check.
    fields.push_back({"file", "o.txt", row.label});
    const auto r = upload(row.target, fields, row.peer, row.headers);
    EXPECT_EQ(body_read, row.reads_body);
    if (row.status == 200) {
      ASSERT_EQ(r.status, 200) << test::body_of(r);
      EXPECT_EQ(test::read_file(fs::path(row.error_or_place) / "o.txt"), row.label);
    } else {
      expect_error(r, row.status, row.error_or_place);
    }
  }

  sign_out();
  const auto r = upload("/api/upload", {{"file", "o.txt", "x"}});
  expect_error(r, 401, "Not logged in");
  // A missing login is noticed before the form is parsed, even for a loopback caller.
  EXPECT_FALSE(body_read);
}

TEST_F(UploadApi, InboxNumbersNamesAndNeverOverwrites) {
  // The inbox is closed unless this setting is on; without it each send below would end in 403.
  ASSERT_TRUE(config::set_accept_incoming(true));
  for (int i = 0; i < 3; ++i) {
    // folder_id and subpath are not used on this path.
    const auto r = upload("/api/upload?device_id=dev-b&subpath=elsewhere&cap=" + cap,
                          {{"folder_id", {}, "f1"}, {"file", "in/a.txt", "copy " + std::to_string(i)}}, LAN);
    ASSERT_EQ(r.status, 200) << test::body_of(r);
    // The reply repeats the name as sent, "a.txt", even for the copies stored as "a (1).txt" and
    // "a (2).txt". The size is 6 because "copy 0" has six bytes.
    EXPECT_EQ(json_of(r), (json{{"filename", "a.txt"}, {"from", "dev-b"}, {"size", 6}, {"status", "received"}}));
  }
  EXPECT_EQ(test::read_file(inbox("dev-b") / "a.txt"), "copy 0");
  EXPECT_EQ(test::read_file(inbox("dev-b") / "a (1).txt"), "copy 1");
  EXPECT_EQ(test::read_file(inbox("dev-b") / "a (2).txt"), "copy 2");
  EXPECT_FALSE(fs::exists(shared / "a.txt"));
  EXPECT_FALSE(fs::exists(shared / "elsewhere"));

  ASSERT_EQ(send_from("dev-b", "report.tar.gz", "1").status, 200);
  ASSERT_EQ(send_from("dev-b", "report.tar.gz", "2").status, 200);
  // The number goes before the last extension only, so the name splits into "report.tar" and
  // ".gz".
  EXPECT_EQ(test::read_file(inbox("dev-b") / "report.tar (1).gz"), "2");

  // The sender's name comes from the part when given, made safe as one folder name.
  const auto named = upload("/api/upload?device_id=dev-b&cap=" + cap,
                            {{"sender_name", {}, "Bob/../Phone"}, {"file", "n.txt", "n"}}, LAN);
  ASSERT_EQ(named.status, 200) << test::body_of(named);
  // The reply gives the sender's name unchanged, while the folder uses the cleaned form: in "/../"
  // each slash and the pair of dots become one underscore each, three in all.
  EXPECT_EQ(json_of(named)["from"], "Bob/../Phone");
  EXPECT_EQ(test::read_file(inbox("Bob___Phone") / "n.txt"), "n");

  // Every numbered name taken: the upload gets a name of its own; nothing is replaced.
  const fs::path full = inbox("dev-full");
  fs::create_directories(full);
  test::write_file(full / "a.txt", "original");
  // Each temporary stream creates an empty file and closes it at once. With a.txt itself, this
  // takes the plain name and all numbers from 1 to 9999.
  for (int n = 1; n <= 9999; ++n) std::ofstream(full / ("a (" + std::to_string(n) + ").txt"));
  const auto r = send_from("dev-full", "a.txt", "newest");
  ASSERT_EQ(r.status, 200) << test::body_of(r);
  EXPECT_EQ(json_of(r)["filename"], "a.txt");
  EXPECT_EQ(test::read_file(full / "a.txt"), "original");
  std::vector<std::string> extra;
  for (const auto& name : names_in(full)) {
    std::smatch m;
    // Finds the fallback name by its number being above 9999. The exact number is left open, so
    // the test does not depend on how it is chosen.
    if (std::regex_match(name, m, std::regex(R"(a \((\d+)\)\.txt)")) && std::stol(m[1]) > 9999) extra.push_back(name);
  }
  // Exactly one new file: the upload was neither dropped nor stored twice.
  ASSERT_EQ(extra.size(), 1u);
  EXPECT_EQ(test::read_file(full / extra[0]), "newest");
}

TEST_F(UploadApi, InboxCallers) {
  struct Row {
    const char* label;
    std::string target;
    std::string peer;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string error;
    bool reads_body;
  };
  // The first four rows fail on the token and leave the body unread. The last two get past that
  // check, one by a bearer header and one as a plain loopback caller, and then meet the inbox
  // setting, which is tested only after the form has been read.
  const std::vector<Row> rows = {
      {"no token from the LAN", "/api/upload?device_id=dev-b", LAN, {}, 401, TOKEN_REQUIRED, false},
      {"forged token", "/api/upload?device_id=dev-b&cap=forged", LAN, {}, 401, TOKEN_REQUIRED, false},
      {"token for the message channel too",
       "/api/upload?device_id=dev-b&channel=messages",
       LAN,
       {},
       401,
       TOKEN_REQUIRED,
       false},
      {"foreign page on loopback",
       "/api/upload?device_id=dev-b",
       "127.0.0.1",
       {{"Origin", "http://evil.example"}},
       401,
       TOKEN_REQUIRED,
       false},
      {"token in the Authorization header",
       "/api/upload?device_id=dev-b",
       LAN,
       {{"Authorization", "Bearer " + cap}},
       403,
       "This device is not accepting incoming files",
       true},
      {"this machine's own node",
       "/api/upload?device_id=dev-b",
       "127.0.0.1",
       {},
       403,
       "This device is not accepting incoming files",
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const auto r = upload(row.target, {{"file", "a.txt", "x"}}, row.peer, row.headers);
    expect_error(r, row.status, row.error);
    EXPECT_EQ(body_read, row.reads_body);
  }
  // A refused upload must not create the sender's folder either, not even as an empty one.
  EXPECT_FALSE(fs::exists(account_dir() / "Received" / "dev-b"));

  ASSERT_TRUE(config::set_accept_incoming(true));
  // The same loopback call as in the last row, now accepted: only the setting had stood in its
  // way.
  const auto r = upload("/api/upload?device_id=dev-b", {{"file", "a.txt", "x"}}, "127.0.0.1");
  ASSERT_EQ(r.status, 200) << test::body_of(r);
  EXPECT_EQ(test::read_file(inbox("dev-b") / "a.txt"), "x");
  EXPECT_TRUE(names_in(spool_dir()).empty());
}

TEST_F(UploadApi, MessageChannelTakesWhatSendFileTakes) {
  const std::string target = "/api/upload?device_id=dev-b&channel=messages&file_id=big&cap=" + cap;
  // Not accepting messages: refused before the body is read.
  json settings = config::load_settings().value();
  // Only this key is changed in the loaded settings, and the same object is saved again below with
  // the value turned back on for the size checks.
  settings["accept_messages"] = false;
  ASSERT_TRUE(config::save_settings(settings).ok());
  expect_error(upload(target, {{"file", "a.txt", "x"}}, LAN), 403, "This device isn't accepting messages");
  EXPECT_FALSE(body_read);
  settings["accept_messages"] = true;
  ASSERT_TRUE(config::save_settings(settings).ok());

  // Past the 50 MiB of an attachment: a declared length is refused unread, a body as soon as its file passes.
  test::Call declared = test::post_form(target, {{"file", "a.bin", "x"}}, LAN);
  // The real body is tiny, so the refusal can only come from the declared length. Twice the limit
  // leaves ample room for the boundaries and text fields that a form carries besides its file.
  declared.headers.emplace_back("Content-Length", std::to_string(messages::MAX_MESSAGE_FILE_BYTES * 2));
  const auto request = test::make_request(declared);
  expect_error(router->handle(request), 413, messages::FILE_TOO_LARGE);
  EXPECT_FALSE(request.body->consumed());
  // One byte past the limit, here found by counting the file's bytes during reading and not from a
  // header added by the test.
  expect_error(upload(target, {{"file", "a.bin", std::string(messages::MAX_MESSAGE_FILE_BYTES + 1, 'x')}}, LAN), 413,
               messages::FILE_TOO_LARGE);
  // The oversized file was dropped before delivery, so the sender has no message folder and the
  // spool holds no partial copy.
  EXPECT_FALSE(fs::exists(account_dir() / "Messages" / "dev-b"));
  EXPECT_TRUE(names_in(spool_dir()).empty());
  // The limit is inclusive: a file of exactly the maximum size goes through.
  const auto at_cap = upload(target, {{"file", "a.bin", std::string(messages::MAX_MESSAGE_FILE_BYTES, 'x')}}, LAN);
  EXPECT_EQ(at_cap.status, 200) << test::body_of(at_cap);
}

TEST_F(UploadApi, MessageChannel) {
  // Delivered whatever accept_incoming says (unset here); a second upload under the same file id never
  // replaces the attachment.
  const auto r = upload("/api/upload?device_id=dev-b&channel=messages&file_id=m1&cap=" + cap,
                        {{"sender_name", {}, "Bob"}, {"file", "pics/photo.jpg", "v1"}}, LAN);
  ASSERT_EQ(r.status, 200) << test::body_of(r);
  // The stored path is built from Messages, the sender, and the file id and file name joined by
  // two underscores. Only the last component of "pics/photo.jpg" is used.
  EXPECT_EQ(
      json_of(r),
      (json{
          {"filename", "photo.jpg"}, {"rel_path", "Messages/Bob/m1__photo.jpg"}, {"size", 2}, {"status", "received"}}));
  // A different device sends under the same sender name. Folders go by that name, so both uploads
  // aim at the same path and the second one gets 409 instead of a numbered copy as in the inbox.
  const auto again = upload("/api/upload?device_id=dev-x2&channel=messages&file_id=m1&cap=" + cap,
                            {{"sender_name", {}, "Bob"}, {"file", "photo.jpg", "v2"}}, LAN);
  expect_error(again, 409, "This attachment already exists");
  EXPECT_EQ(test::read_file(account_dir() / "Messages" / "Bob" / "m1__photo.jpg"), "v1");

  struct Row {
    const char* label;
    std::string query;
    std::string name;
    std::string rel_path;
  };
  // Without a file_id the prefix is "f". In "../../etc" each pair of dots and each slash becomes
  // one underscore, which gives "____etc"; the colon and question mark in the file name are
  // replaced one for one.
  const std::vector<Row> rows = {
      {"no file_id", "", "photo.jpg", "Messages/dev-b/f__photo.jpg"},
      {"file_id with separators", "&file_id=../../etc", "photo.jpg", "Messages/dev-b/____etc__photo.jpg"},
      {"name made safe", "&file_id=m2", "we:ird?.txt", "Messages/dev-b/m2__we_ird_.txt"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const auto r = send_from("dev-b", row.name, row.label, "&channel=messages" + row.query);
    ASSERT_EQ(r.status, 200) << test::body_of(r);
    EXPECT_EQ(json_of(r)["rel_path"], row.rel_path);
    EXPECT_EQ(test::read_file(account_dir() / row.rel_path), row.label);
  }

  ASSERT_TRUE(config::set_device_blocked("dev-x", true));
  // A blocked sender gets a 200 whose body holds the status alone, without name or path, while
  // nothing is stored.
  const auto blocked = send_from("dev-x", "spam.txt", "spam", "&channel=messages&file_id=s1");
  ASSERT_EQ(blocked.status, 200);
  EXPECT_EQ(json_of(blocked), (json{{"status", "received"}}));
  EXPECT_FALSE(fs::exists(account_dir() / "Messages" / "dev-x"));
  EXPECT_TRUE(names_in(spool_dir()).empty());

  // The block list guards only this channel; accept_incoming only the inbox.
  ASSERT_TRUE(config::set_accept_incoming(true));
  ASSERT_EQ(send_from("dev-x", "ok.txt", "inbox").status, 200);
  EXPECT_EQ(test::read_file(inbox("dev-x") / "ok.txt"), "inbox");
}

TEST_F(UploadApi, UploadFolderPaths) {
  // Both "files" and "files[]" are read as file parts. "." components and a leading slash are
  // dropped, a backslash separates like a slash, and a path with nothing left, such as "./", is
  // skipped without an error.
  const auto r = upload("/api/upload-folder?device_owner=true", {{"folder_id", {}, "f1"},
                                                                 {"files[]", "a/./b.txt", "1"},
                                                                 {"files", "x\\y.txt", "22"},
                                                                 {"files[]", "./", "skipped"},
                                                                 {"files[]", "/top.txt", "333"},
                                                                 {"files[]", {}, "no file name: dropped"}});
  ASSERT_EQ(r.status, 200) << test::body_of(r);
  // Only stored files count: 1 + 2 + 3 bytes in three files.
  EXPECT_EQ(json_of(r), (json{{"bytes", 6}, {"files", 3}, {"status", "uploaded"}}));
  EXPECT_EQ(test::read_file(shared / "a" / "b.txt"), "1");
  EXPECT_EQ(test::read_file(shared / "x" / "y.txt"), "22");
  EXPECT_EQ(test::read_file(shared / "top.txt"), "333");

  struct Row {
    const char* label;
    std::string sent;
    std::string error;
  };
  // Unlike the single-file route, this one keeps the sent directories, so a ".." anywhere refuses
  // the path, as does a colon in any component.
  const std::vector<Row> refused = {
      {"parent component", "../x", "Invalid path in upload"},
      {"parent inside", "a/../../x", "Invalid path in upload"},
      {"backslash parent", "a\\..\\..\\x", "Invalid path in upload"},
      {"colon", ":", "Invalid path in upload"},
      {"drive letter", "C:/x.txt", "Invalid path in upload"},
      {"colon in a name", "a/b:c.txt", "Invalid path in upload"},
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(row.label);
    expect_error(upload("/api/upload-folder?device_owner=true", {{"folder_id", {}, "f1"}, {"files", row.sent, "x"}}),
                 400, row.error);
  }
  // Both "../x" and "a/../../x", if resolved from the share, would land exactly here.
  EXPECT_FALSE(fs::exists(base / "x"));
  expect_error(upload("/api/upload-folder?device_owner=true", {{"folder_id", {}, "f1"}, {"files", {}, "x"}}), 400,
               "No files provided");

  // The query's subpath wins over the part's; the part's is used alone.
  ASSERT_EQ(upload("/api/upload-folder?device_owner=true&subpath=q",
                   {{"folder_id", {}, "f1"}, {"subpath", {}, "p"}, {"files", "s.txt", "q"}})
                .status,
            200);
  ASSERT_EQ(upload("/api/upload-folder?device_owner=true",
                   {{"folder_id", {}, "f1"}, {"subpath", {}, "p"}, {"files", "s.txt", "p"}})
                .status,
            200);
  EXPECT_EQ(test::read_file(shared / "q" / "s.txt"), "q");
  EXPECT_EQ(test::read_file(shared / "p" / "s.txt"), "p");
  // "a/../b" would resolve to a place inside the share, but the component itself is refused;
  // subpaths are not normalised first.
  expect_error(
      upload("/api/upload-folder?device_owner=true&subpath=a/../b", {{"folder_id", {}, "f1"}, {"files", "s.txt", ""}}),
      400, "Invalid subpath: invalid subpath component: ..");
}

TEST_F(UploadApi, UploadFolderPeers) {
  const fs::path default_dir = fs::weakly_canonical(account_dir() / "Default");
  struct Row {
    const char* label;
    std::string query;
    std::string folder;
    std::string peer;
    // The status also decides how the next field is read: a folder for 200, an error text
    // otherwise.
    int status;
    std::string error_or_place;
    bool reads_body;
  };
  const std::string as_peer = "/api/upload-folder?device_id=dev-b&cap=" + cap;
  // The token is checked first and needs no body. The folder is named in the form, so folder rules
  // come after reading: the upload right, then the password. That is why `noup`, locked and sent
  // without a password, gives 403 and not 401. Neither loopback without an owner marker nor a
  // marker from the LAN replaces the token.
  const std::vector<Row> rows = {
      {"account-wide folder", as_peer, "f1", LAN, 200, shared.string(), true},
      {"private folder", as_peer, "priv", LAN, 403, "Upload permission denied", true},
      {"upload right closed, tested before the password", as_peer, "noup", LAN, 403, "Upload permission denied", true},
      {"password missing", as_peer, "locked", LAN, 401, "Password required for this folder", true},
      {"password given", as_peer + "&password=pw", "locked", LAN, 200, shared.string(), true},
      {"device not admitted", "/api/upload-folder?device_id=dev-z&password=pw&cap=" + cap, "locked", LAN, 403,
       "Upload permission denied", true},
      {"unknown folder: the default folder's rules and place", as_peer, "nope", LAN, 200, default_dir.string(), true},
      {"no token", "/api/upload-folder?device_id=dev-b", "f1", LAN, 401, TOKEN_REQUIRED, false},
      {"loopback without owner markers", "/api/upload-folder", "f1", "127.0.0.1", 401, TOKEN_REQUIRED, false},
      {"owner marker from the LAN", "/api/upload-folder?device_owner=true", "f1", LAN, 401, TOKEN_REQUIRED, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // Again the label is the content. f1 and `locked` share one directory, so the later row
    // replaces peer/p.txt and must show its own text.
    const auto r = upload(row.query, {{"folder_id", {}, row.folder}, {"files", "peer/p.txt", row.label}}, row.peer);
    EXPECT_EQ(body_read, row.reads_body);
    if (row.status == 200) {
      ASSERT_EQ(r.status, 200) << test::body_of(r);
      EXPECT_EQ(test::read_file(fs::path(row.error_or_place) / "peer" / "p.txt"), row.label);
    } else {
      expect_error(r, row.status, row.error_or_place);
    }
  }
}

// Names the request itself got wrong are its error (400), with the system's words; the folder is unchanged.
TEST_F(UploadApi, NamesTheCallerGotWrongAreItsError) {
  test::write_file(shared / "plain.txt", "p");
  const std::string not_a_folder = "Write failed: " + std::make_error_code(std::errc::not_a_directory).message();
  const std::string too_long = "Write failed: " + std::make_error_code(std::errc::filename_too_long).message();
  // The subpath names a regular file where a folder is needed. The system's "not a directory" is
  // then the caller's mistake, hence 400 and not the 500 used for a folder in a file's place.
  expect_error(upload("/api/upload?subpath=plain.txt", {{"folder_id", {}, "f1"}, {"file", "x.txt", "x"}}), 400,
               not_a_folder);
  // The name is 304 bytes long, above the 255 that common file systems allow for one component.
  expect_error(upload("/api/upload", {{"folder_id", {}, "f1"}, {"file", std::string(300, 'n') + ".txt", "x"}}), 400,
               too_long);
  expect_error(
      upload("/api/upload-folder?device_owner=true", {{"folder_id", {}, "f1"}, {"files", "plain.txt/inner.txt", "x"}}),
      400, not_a_folder);
  // No folder or partial file remains after any of the three refusals.
  EXPECT_EQ(names_in(shared), (std::set<std::string>{"plain.txt"}));
  EXPECT_EQ(test::read_file(shared / "plain.txt"), "p");
}

TEST_F(UploadApi, UploadFolderStopsAtTheFirstFailureAndKeepsWhatWasWritten) {
  // A folder named 3.txt makes the third of five writes fail, with files before and after it to
  // show where the upload stops.
  fs::create_directories(shared / "3.txt");
  const auto r = upload("/api/upload-folder?device_owner=true", {{"folder_id", {}, "f1"},
                                                                 {"files", "1.txt", "1"},
                                                                 {"files", "2.txt", "2"},
                                                                 {"files", "3.txt", "3"},
                                                                 {"files", "4.txt", "4"},
                                                                 {"files", "5.txt", "5"}});
  expect_error(r, 500, "Write failed: " + std::make_error_code(std::errc::is_a_directory).message());
  // Files are written in the order sent and there is no rollback: 1 and 2 stay, 3.txt is the
  // folder made above, and 4 and 5 were never started.
  EXPECT_EQ(names_in(shared), (std::set<std::string>{"1.txt", "2.txt", "3.txt"}));
  // The parts that were never written had been spooled too, and must be removed as well.
  EXPECT_TRUE(names_in(spool_dir()).empty());
}

// Links inside a shared folder: followed while they stay inside, never written through, never a way out.
TEST_F(UploadApi, LinksAreNeverWrittenThrough) {
  fs::create_directory_symlink(outside, shared / "out");
  // The target does not exist, so creating folders through this link would make "missing" appear
  // in `outside`.
  fs::create_directory_symlink(outside / "missing", shared / "dangling-dir");
  test::write_file(outside / "target.txt", "keep");
  fs::create_symlink(outside / "target.txt", shared / "link.txt");
  fs::create_symlink(outside / "new.txt", shared / "dangling.txt");
  fs::create_directories(shared / "real");
  fs::create_directory_symlink(shared / "real", shared / "inner");

  struct Row {
    const char* label;
    std::string sent;
    int status;
    std::string error;
  };
  // The two kinds of link fail at different points. A folder link leading outside is caught while
  // the path is resolved and gives 400; a link as the final component is met at the write and
  // gives 500, whether or not its target exists.
  const std::vector<Row> rows = {
      {"into a linked folder outside", "out/x.txt", 400, "Upload escapes folder"},
      {"new folder below a link outside", "out/new/x.txt", 400, "Upload escapes folder"},
      {"through a dangling folder link", "dangling-dir/x.txt", 400, "Upload escapes folder"},
      {"final component links outside", "link.txt", 500, LOOPS},
      {"final component is a dangling link", "dangling.txt", 500, LOOPS},
      {"a link that stays inside", "inner/x.txt", 200, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const auto r =
        upload("/api/upload-folder?device_owner=true", {{"folder_id", {}, "f1"}, {"files", row.sent, "data"}});
    if (row.status == 200)
      EXPECT_EQ(r.status, 200) << test::body_of(r);
    else
      expect_error(r, row.status, row.error);
  }
  // The file sent as inner/x.txt is found in the real folder, so the inner link was followed and
  // not replaced by a new directory.
  EXPECT_EQ(test::read_file(shared / "real" / "x.txt"), "data");

  // The single-file route, owner path.
  expect_error(upload("/api/upload", {{"folder_id", {}, "f1"}, {"file", "link.txt", "data"}}), 500, LOOPS);
  expect_error(upload("/api/upload", {{"folder_id", {}, "f1"}, {"file", "dangling.txt", "data"}}), 500, LOOPS);

  // The inbox counts a link as taken; a sender folder or Messages folder that is a link is refused.
  ASSERT_TRUE(config::set_accept_incoming(true));
  fs::create_directories(inbox("dev-b"));
  // The target does not exist, so an existence test that follows links would call a.txt free, and
  // the write would then go to `outside`.
  fs::create_symlink(outside / "a.txt", inbox("dev-b") / "a.txt");
  const auto numbered = send_from("dev-b", "a.txt", "data");
  ASSERT_EQ(numbered.status, 200) << test::body_of(numbered);
  EXPECT_EQ(test::read_file(inbox("dev-b") / "a (1).txt"), "data");
  fs::create_directory_symlink(outside, inbox("dev-c"));
  const auto linked_inbox = send_from("dev-c", "a.txt", "data");
  EXPECT_EQ(linked_inbox.status, 500);
  // Only the prefix is compared; the rest of the message is left open.
  EXPECT_TRUE(json_of(linked_inbox)["error"].get<std::string>().starts_with("Inbox error: "))
      << test::body_of(linked_inbox);
  fs::create_directories(account_dir() / "Messages");
  fs::create_directory_symlink(outside, account_dir() / "Messages" / "dev-c");
  EXPECT_EQ(send_from("dev-c", "a.txt", "data", "&channel=messages").status, 500);

  // Nothing landed outside, and no folder was made there.
  EXPECT_EQ(names_in(outside), (std::set<std::string>{"target.txt"}));
  EXPECT_EQ(test::read_file(outside / "target.txt"), "keep");
  EXPECT_TRUE(names_in(spool_dir()).empty());
}

TEST_F(UploadApi, UnreadableBodies) {
  std::vector<FormField> many_fields;  // 17 MiB of text fields: more than a form may keep in memory
  for (int i = 0; i < 17; ++i) many_fields.push_back({"note", {}, std::string(1 << 20, 'n')});
  // The file part comes last, after the text fields have already passed the memory limit, so the
  // form fails before reaching it.
  many_fields.push_back({"file", "a.txt", "a"});
  // Both routes must give the same two errors. The owner marker is in the query, so neither
  // depends on a form part that can't be read.
  for (const std::string route : {"/api/upload?device_owner=true", "/api/upload-folder?device_owner=true"}) {
    SCOPED_TRACE(route);
    test::Call c;
    c.method = "POST";
    c.target = route;
    c.headers = {{"Content-Type", test::multipart_content_type()}};
    // The content type promises a boundary that never occurs in the body, so the parser reaches
    // the end without finding a part.
    c.body = "no parts at all";
    expect_error(call(c), 400, "Bad upload: incomplete multipart stream");
    expect_error(upload(route, many_fields), 400, "Read failed: multipart form too large");
  }
  EXPECT_TRUE(names_in(spool_dir()).empty());
}

TEST(UploadFileName, LastComponent) {
  // Calls the function directly, without a request. "C:" is accepted as an ordinary name here,
  // while the folder route refuses colons. nullopt covers ".", "..", names with nothing but
  // separators, and an embedded NUL, for which the length 3 is given explicitly.
  const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
      {"a.txt", "a.txt"},
      {"a/b/c.txt", "c.txt"},
      {"a\\b\\c.txt", "c.txt"},
      {"a/b/", "b"},
      {"a/.", "a"},
      {"./a", "a"},
      {"C:", "C:"},
      {"..", std::nullopt},
      {"a/..", std::nullopt},
      {".", std::nullopt},
      {"", std::nullopt},
      {"\\", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
  };
  for (const auto& [sent, expected] : rows) EXPECT_EQ(files::upload_file_name(sent), expected) << sent;
}

// Over a real connection: a caller that may not upload is answered from its headers, before it sends a
// byte of the body, and the connection is closed rather than left waiting for that body.
class UploadOverSocket : public UploadApi {
 protected:
  // A second router beside the fixture's own, because the server takes shared ownership of the one
  // it serves.
  std::shared_ptr<server::Router> shared_router;
  std::unique_ptr<server::HttpServer> server;
  std::thread serving;

  void SetUp() override {
    UploadApi::SetUp();
    shared_router = std::shared_ptr<server::Router>(app::build_router(home.path() / "web"));
    server = std::make_unique<server::HttpServer>(shared_router);
    // Port 0 lets the system choose a free port, so parallel test runs don't collide. Binding
    // before the thread starts means server->port() is already known to the tests.
    ASSERT_TRUE(server->bind("127.0.0.1:0"));
    serving = std::thread([this] { server->serve(); });
  }
  void TearDown() override {
    // The order matters: stop() makes serve() return, the join waits for that, and only then is
    // the base fixture taken down, so nothing is served from a directory being removed. The
    // joinable() test covers a failed bind, where the thread was never started.
    server->stop();
    if (serving.joinable()) serving.join();
    UploadApi::TearDown();
  }

  int connect_to_node() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server->port());
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function returning
    // void.
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval guard{30, 0};  // only so that a broken server cannot hang the test run
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    return fd;
  }
  static void send_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      // send() may take only part of the data, so the loop continues from `done`. MSG_NOSIGNAL
      // turns a closed peer into an error return instead of a SIGPIPE that would end the whole
      // test program.
      const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      done += static_cast<std::size_t>(n);
    }
  }
  // One response: the head and a body of Content-Length bytes.
  static std::pair<std::string, std::string> read_response(int fd) {
    std::string data;
    char buf[4096];
    std::size_t head_end;
    // Reads until the blank line after the headers. If the connection ends or times out first,
    // whatever arrived is returned as the head, so the caller's assertion can print it.
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return {data, ""};
      data.append(buf, static_cast<std::size_t>(n));
    }
    std::string head = data.substr(0, head_end);
    std::smatch m;
    std::size_t length = 0;
    // Without a Content-Length the length stays 0 and no further reading is done for the body.
    if (std::regex_search(head, m, std::regex("\r\n[Cc]ontent-[Ll]ength: *(\\d+)"))) length = std::stoul(m[1]);
    // The last read may already hold part of the body; the 4 skips the blank line. Bytes past the
    // declared length would stay in the result, so callers send their next request only after this
    // one has been answered.
    std::string body = data.substr(head_end + 4);
    while (body.size() < length) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      body.append(buf, static_cast<std::size_t>(n));
    }
    return {head, body};
  }
  std::string upload_head(const std::string& target, const std::string& host, std::size_t length) {
    // The length is just announced; how much of the body is sent afterwards is up to the test.
    return "POST " + target + " HTTP/1.1\r\nHost: " + host + "\r\nContent-Type: " + test::multipart_content_type() +
           "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  }
};

TEST_F(UploadOverSocket, RefusedFromTheHeadersWithoutWaitingForTheBody) {
  // A loopback connection that names another host is not this device's own UI: a remote caller.
  const std::string remote_host = LAN + ":" + std::to_string(server->port());
  struct Row {
    const char* label;
    std::string target;
    std::string status_line;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"inbox without a token", "/api/upload?device_id=dev-b", "HTTP/1.1 401", TOKEN_REQUIRED},
      {"owner path from afar", "/api/upload", "HTTP/1.1 403", "Local access only"},
      {"folder upload without a token", "/api/upload-folder?device_id=dev-b", "HTTP/1.1 401", TOKEN_REQUIRED},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const int fd = connect_to_node();
    send_all(fd, upload_head(row.target, remote_host, std::size_t{1} << 30));  // announces 1 GiB, sends none
    const auto [head, body] = read_response(fd);
    EXPECT_TRUE(head.starts_with(row.status_line)) << head;
    // With exceptions turned off, a truncated or empty body parses to a discarded value and fails
    // the comparison instead of throwing out of the test.
    EXPECT_EQ(json::parse(body, nullptr, false), json({{"error", row.error}}));
    char byte;
    // recv() returns 0 only for an orderly close; a timeout or a reset gives -1 and fails here.
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0) << "the connection should be closed";
    ::close(fd);
  }

  // A client that sends its large body anyway gets the one answer; its bytes are never read as requests.
  const int fd = connect_to_node();
  const std::string head = upload_head("/api/upload?device_id=dev-b", remote_host, 32u << 20);
  // Sending needs its own thread: once the socket buffers are full, send() blocks, and only the
  // reading below could let both sides go on.
  std::thread sender([fd, head] {
    // Requests, should anything read the body as the connection's next requests.
    std::string chunk;
    while (chunk.size() < (1u << 20)) chunk += "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // Cut to exactly 1 MiB, so that the 32 rounds add up to the 32 MiB announced in the head.
    chunk.resize(1u << 20);
    if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) <= 0) return;
    for (int i = 0; i < 32; ++i)
      if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) return;  // the node closed: stop
  });
  std::string received;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) received.append(buf, static_cast<std::size_t>(n));
  // Joined before the descriptor is closed, since the thread may still be sending on it.
  sender.join();
  ::close(fd);
  EXPECT_TRUE(received.starts_with("HTTP/1.1 401")) << received;
  // The search starts at index 1 to skip the first reply's own "HTTP/1.1". A second match would
  // mean that part of the body had been answered as a request.
  EXPECT_EQ(received.find("HTTP/1.1", 1), std::string::npos) << received;
  EXPECT_TRUE(names_in(spool_dir()).empty());
}

TEST_F(UploadOverSocket, StreamsAnUploadAndKeepsTheConnection) {
  const std::string own_host = "127.0.0.1:" + std::to_string(server->port());
  std::string content(3 << 20, '\0');
  // A changing pattern makes lost or shifted bytes visible, and keeping the low 8 bits covers
  // values that text would not: positions 0, 1 and 2 give 0, 247 and 238.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) >> 5);
  const std::string body = test::multipart_form({{"folder_id", {}, "f1"}, {"file", "big.bin", content}});
  const int fd = connect_to_node();
  // The length in the head is that of the whole form, boundaries included, while the size in the
  // reply counts the file's content alone.
  send_all(fd, upload_head("/api/upload", own_host, body.size()) + body);
  auto [head, reply] = read_response(fd);
  ASSERT_TRUE(head.starts_with("HTTP/1.1 200")) << head << reply;
  EXPECT_EQ(json::parse(reply)["size"], content.size());
  EXPECT_EQ(test::read_file(shared / "big.bin"), content);

  // A small refused body is skipped, and the same connection serves the next request.
  const std::string small = test::multipart_form({{"file", "x.txt", "x"}});
  // The foreign Host makes this a remote caller without a token. Its body is short enough for the
  // server to read past it, where the large one above ended the connection.
  send_all(fd, upload_head("/api/upload?device_id=dev-b", LAN + ":1", small.size()) + small);
  std::tie(head, reply) = read_response(fd);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 401")) << head;
  // Answered correctly only if the refused form was skipped to its last byte; any remainder would
  // be taken as the start of this request.
  send_all(fd, "GET /api/status HTTP/1.1\r\nHost: " + own_host + "\r\n\r\n");
  std::tie(head, reply) = read_response(fd);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  ::close(fd);
}

}  // namespace
