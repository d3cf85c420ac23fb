// POST /api/open, /api/open-path and /api/open-url: what reaches the desktop's opener, and what never does.

#include "files/folder_config.h"
#include "files/open_handlers.h"
#include "folders_fixture.h"
#include "platform/opener.h"
#include "recording_opener.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tessary;

namespace {

// Used as the peer address of a request, so the router sees a caller that is not on loopback.
const std::string LAN = "192.168.1.20";
const std::string GONE =
    "That folder no longer exists on disk \xE2\x80\x94 it was moved or deleted. You can Stop this share to remove it.";

// Each test runs against one private share, f1, whose directory is `shared`, and a recording
// opener in place of the desktop's. A test posts a request and then reads back what the opener
// received, so both the reply and the launch are checked.
class OpenApi : public test::FoldersApi {
 protected:
  // Canonical because the handler passes on resolved paths and the tests compare them as plain
  // strings; a link anywhere in the temporary home's path would make equal files look different.
  fs::path base = fs::canonical(home.path());
  fs::path shared = base / "shared";
  std::unique_ptr<test::RecordingOpener> opener;

  void SetUp() override {
    FoldersApi::SetUp();
    opener = std::make_unique<test::RecordingOpener>(home);
    fs::create_directories(shared / "sub");
    EXPECT_TRUE(files::update_folder_config(email, [&](json& doc) {
      doc["shared_folders"]["f1"] = {{"name", "f1"}, {"path", shared.string()}, {"permissions", {{"type", "private"}}}};
      return true;
    }));
  }

  // What the opener got: the single argument, or "" when it did not run.
  std::string opened_argument() {
    // A record is the argument count, a newline, the argument and a final newline. "1\n/a\n" has 5
    // bytes, so substr(2, 2) gives "/a". Reading must also clear the record, since later checks in
    // the same test expect only a new launch to show.
    const std::string record = opener->wait_for_record();
    if (record.empty()) return "";
    EXPECT_TRUE(record.starts_with("1\n")) << "more than one argument: " << record;
    return record.substr(2, record.size() - 3);
  }
};

TEST_F(OpenApi, FileNamesReachTheOpenerAsOneArgumentAndRunNothing) {
  const fs::path pwned = base / "pwned";
  // Each name would do something if a shell or an option parser saw it. The first three contain
  // the slashes of `pwned`, so they are really nested paths below `sub`, and write_file makes the
  // parent folders.
  const std::vector<std::string> names = {
      "$(touch " + pwned.string() + ").txt",
      "`touch " + pwned.string() + "`.txt",
      "it's; touch " + pwned.string() + " & x.txt",
      "--help",
  };
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    test::write_file(shared / "sub" / name, "x");
    const auto r = post("/api/open", {{"folder_id", "f1"}, {"subpath", "sub"}, {"filename", name}});
    ASSERT_EQ(r.status, 200) << test::body_of(r);
    EXPECT_EQ(json_of(r), json({{"status", "opened"}}));
    EXPECT_EQ(opened_argument(), (shared / "sub" / name).string());
  }
  // One check after the loop is enough: nothing removes `pwned`, so a command run by an earlier
  // name would still show here.
  EXPECT_FALSE(fs::exists(pwned));

  // `folder` names the folder when `folder_id` is absent.
  test::write_file(shared / "top.txt", "x");
  ASSERT_EQ(post("/api/open", {{"folder", shared.string()}, {"filename", "top.txt"}}).status, 200);
  EXPECT_EQ(opened_argument(), (shared / "top.txt").string());
}

TEST_F(OpenApi, OnlyRegularFilesInsideTheFolder) {
  const fs::path outside = base / "outside";
  test::write_file(outside / "secret.txt", "s");
  // Two links with opposite outcomes: this one resolves outside the share and must be refused,
  // while inner-link.txt resolves to a file inside it and must open.
  fs::create_symlink(outside / "secret.txt", shared / "link.txt");
  test::write_file(shared / "inner.txt", "i");
  fs::create_symlink(shared / "inner.txt", shared / "sub" / "inner-link.txt");
  struct Row {
    const char* label;
    json body;
    int status;
    std::string error;
  };
  // All refusals about the file share one 404 text, so the reply doesn't tell a missing file from
  // a forbidden one. The NUL row is 11 bytes long; cut at the NUL it would name inner.txt, which
  // exists. The unknown folder falls back to the default one, where inner.txt does not exist,
  // hence 404 and not a hit in f1.
  const std::vector<Row> rows = {
      {"a folder", {{"folder_id", "f1"}, {"filename", "sub"}}, 404, "File not found"},
      {"missing", {{"folder_id", "f1"}, {"filename", "nope.txt"}}, 404, "File not found"},
      {"dot-dot out of the folder",
       {{"folder_id", "f1"}, {"filename", "../outside/secret.txt"}},
       404,
       "File not found"},
      {"absolute name", {{"folder_id", "f1"}, {"filename", (outside / "secret.txt").string()}}, 404, "File not found"},
      {"link to a file outside", {{"folder_id", "f1"}, {"filename", "link.txt"}}, 404, "File not found"},
      {"NUL in the name", {{"folder_id", "f1"}, {"filename", std::string("inner.txt\0x", 11)}}, 404, "File not found"},
      {"empty name", {{"folder_id", "f1"}, {"filename", ""}}, 404, "File not found"},
      {"bad subpath",
       {{"folder_id", "f1"}, {"subpath", "../x"}, {"filename", "a"}},
       400,
       "Invalid subpath: invalid subpath component: .."},
      {"unknown folder: the default folder", {{"folder_id", "nope"}, {"filename", "inner.txt"}}, 404, "File not found"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    expect_error(post("/api/open", row.body), row.status, row.error);
  }
  EXPECT_FALSE(opener->ran());

  // A link that stays inside the folder opens the file it names.
  ASSERT_EQ(post("/api/open", {{"folder_id", "f1"}, {"subpath", "sub"}, {"filename", "inner-link.txt"}}).status, 200);
  // The opener gets the link's target, not the link's own path, so the file that was checked is
  // the file that is opened.
  EXPECT_EQ(opened_argument(), (shared / "inner.txt").string());
}

TEST_F(OpenApi, OnlyThisDevicesOwnUser) {
  test::write_file(shared / "a.txt", "a");
  const json file = {{"folder_id", "f1"}, {"filename", "a.txt"}};
  struct Row {
    const char* label;
    std::string peer;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  // A loopback address alone does not make a caller local: the Origin and the Host header must fit
  // too, and each row breaks just one of the three conditions.
  const std::vector<Row> callers = {
      {"another machine", LAN, {}},
      {"a page of another site on loopback", "127.0.0.1", {{"Origin", "http://evil.example"}}},
      {"loopback under a foreign host name", "127.0.0.1", {{"Host", "evil.example:8080"}}},
  };
  for (const auto& caller : callers) {
    SCOPED_TRACE(caller.label);
    auto call = [&](const std::string& target, const json& body) {
      test::Call c = test::post_json(target, body.dump(), caller.peer);
      for (const auto& h : caller.headers) c.headers.push_back(h);
      // `this->` is needed because the lambda is itself named `call` and hides the fixture's
      // method inside its own body.
      return this->call(c);
    };
    expect_error(call("/api/open", file), 403, "Opening files is only allowed from this device");
    expect_error(call("/api/open-path", {{"path", shared.string()}}), 403, "Local access only");
    expect_error(call("/api/open-url", {{"url", "https://example.org/"}}), 403, "Local access only");
  }
  EXPECT_FALSE(opener->ran());

  // A registered session token lets the owner's UI in from another address: the same LAN peer that
  // got 403 above now gets 200.
  const std::string session = "00112233445566778899aabbccddeeff";
  access::add_ui_session_token(session);
  test::Call c = test::post_json("/api/open", file.dump(), LAN);
  c.headers.emplace_back("x-session-token", session);
  ASSERT_EQ(call(c).status, 200);
  EXPECT_EQ(opened_argument(), (shared / "a.txt").string());

  // Being signed out has its own status, 401, distinct from the 403 for a wrong caller.
  sign_out();
  expect_error(post("/api/open", file), 401, "Not logged in");
}

TEST_F(OpenApi, PathsAndLinks) {
  fs::create_directories(shared / "gone");
  fs::remove(shared / "gone");
  struct Row {
    const char* label;
    std::string route;
    std::string value;
    int status;
    std::string error_or_opened;
  };
  // Local paths must exist, while network and URL-like texts go through without a disk check.
  // Links are matched by scheme without regard to case but handed over as typed apart from the
  // trimming, so "$(id)" arrives literally.
  const std::vector<Row> rows = {
      {"existing folder, trimmed", "/api/open-path", "  " + shared.string() + "\n", 200, shared.string()},
      // xdg-open knows no Windows network paths: the file manager gets the share's smb address.
      {"network path, not checked", "/api/open-path", "\\\\host\\share", 200, "smb://host/share"},
      {"URL-like text, not checked", "/api/open-path", "smb://host/share", 200, "smb://host/share"},
      {"spaces only", "/api/open-path", "   ", 400, "Path required"},
      {"deleted folder", "/api/open-path", (shared / "gone").string(), 404, GONE},
      {"link in capitals, trimmed", "/api/open-url", " HTTPS://Example.org/A?b=$(id) ", 200,
       "HTTPS://Example.org/A?b=$(id)"},
      {"plain http", "/api/open-url", "http://example.org", 200, "http://example.org"},
      {"ftp", "/api/open-url", "ftp://example.org/", 400, "Only http(s) links can be opened"},
      {"mailto", "/api/open-url", "mailto:a@example.org", 400, "Only http(s) links can be opened"},
      {"empty", "/api/open-url", "", 400, "Only http(s) links can be opened"},
      {"scheme-relative", "/api/open-url", "//example.org", 400, "Only http(s) links can be opened"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // The two routes read different keys, so the row's value goes under "url" or "path" according
    // to its route.
    const json body = row.route == "/api/open-url" ? json{{"url", row.value}} : json{{"path", row.value}};
    const auto r = post(row.route, body);
    if (row.status == 200) {
      ASSERT_EQ(r.status, 200) << test::body_of(r);
      EXPECT_EQ(json_of(r), json({{"status", "opened"}}));
      EXPECT_EQ(opened_argument(), row.error_or_opened);
    } else {
      expect_error(r, row.status, row.error_or_opened);
      // Works in the middle of the table only because opened_argument() has already consumed the
      // record of each earlier successful row.
      EXPECT_FALSE(opener->ran());
    }
  }
}

TEST_F(OpenApi, AHandlerThatCannotStartIsReported) {
  test::write_file(shared / "a.txt", "a");
  // Points PATH at a directory that does not exist, so the launch itself fails with "No such file
  // or directory". The three routes must report that same cause, each behind its own prefix.
  home.set_env("PATH", (base / "no-programs-here").string());
  const std::string cause = "open: No such file or directory";
  expect_error(post("/api/open", {{"folder_id", "f1"}, {"filename", "a.txt"}}), 500, "Could not open file: " + cause);
  expect_error(post("/api/open-path", {{"path", shared.string()}}), 500, "Could not open: " + cause);
  expect_error(post("/api/open-url", {{"url", "https://example.org/"}}), 500, "Could not open link: " + cause);
}

TEST(LaunchFile, DropsTheExtendedLengthPrefix) {
  std::vector<std::string> seen;
  // The replacement opener captures the local `seen` by reference, so it has to be unset before
  // this test returns; otherwise a later launch would write to a dead vector.
  platform::set_opener_source([&](const std::string& target) -> Result<void> {
    seen.push_back(target);
    return ok();
  });
  EXPECT_TRUE(files::launch_file("\\\\?\\\\\\?\\/srv/a.txt"));
  EXPECT_TRUE(files::launch_file("/srv/it's.txt"));
  platform::set_opener_source({});
  EXPECT_EQ(seen, (std::vector<std::string>{"/srv/a.txt", "/srv/it's.txt"}));
}

}  // namespace
