// The access procedure of the folder and file routes, called with real requests.

#include "files/folder_access.h"
#include "files/folder_config.h"
#include "files/folder_password.h"
#include "folders_fixture.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tessary;

namespace {

// Five folders are stored for a signed-in account, and the access procedure is then called
// directly with a built request context, not through the router. A test therefore sees the granted
// folder or the refusal itself, before a handler does anything with it.
class FolderAccessProcedure : public test::FoldersApi {
 protected:
  // Paths compare by their text, so root is built from the canonical home. If the temporary
  // directory were reached through a link, the same place would otherwise have two spellings, and
  // comparing it with the granted place could fail.
  fs::path root = fs::canonical(home.path()) / "shared";
  const std::string session = "fedcba9876543210fedcba9876543210";

  void SetUp() override {
    FoldersApi::SetUp();
    // Rows that are let through with a subpath use "a", so this directory exists on disk before
    // the first request.
    fs::create_directories(root / "a");
    const std::string hash = files::hash_folder_password("pw");
    // All folders made here share one path, so the outcomes of two rows differ by permissions and
    // lock and not by place. An unlocked folder stores a null hash.
    auto folder = [&](json permissions, bool locked = false) {
      return json{{"path", root.string()},
                  {"password_protected", locked},
                  {"password_hash", locked ? json(hash) : json(nullptr)},
                  {"permissions", std::move(permissions)}};
    };
    const json wide = {{"type", "account_wide"}};
    // The entries are edited directly in the configuration, not added through the routes. That
    // makes it possible to store "broken", whose path is a number.
    EXPECT_TRUE(files::update_folder_config(email, [&](json& doc) {
      auto& f = doc["shared_folders"];
      f["open"] = folder(wide);
      // The one-element list becomes a JSON array, so dev-a is the single admitted device and
      // dev-z is refused.
      f["shared"] = folder({{"type", "shared"}, {"allowed_devices", {"dev-a"}}});
      f["private"] = folder({{"type", "private"}});
      // This folder is locked and also closed to downloads, so the order of the password and right
      // tests decides which refusal a caller without the password gets.
      f["locked_nodl"] = folder({{"type", "account_wide"}, {"can_download", false}}, true);
      // The permissions would admit every device of the account, so a refusal here comes from the
      // unusable path alone.
      f["broken"] = {{"path", 5}, {"permissions", wide}};
      return true;
    }));
    // Registered here so that a row can send the same value in x-session-token and count as this
    // device's own user even from a LAN address.
    access::add_ui_session_token(session);
  }

  struct Row {
    const char* label;
    std::string peer;
    std::vector<std::pair<std::string, std::string>> headers;
    files::FolderRequest request;
    int status;         // 200: let through
    std::string error;  // the refusal's text
  };

  using OrRefusalResult = files::OrRefusal<files::FolderAccess>;

  // The target is the same for every row. Folder, device, password and tokens given as parameters
  // arrive already parsed in row.request, so only the peer and the headers vary in the HTTP
  // request.
  OrRefusalResult run(const Row& row, const files::FolderAccessRules& rules) {
    test::Call c;
    c.target = "/api/files";
    c.peer = row.peer;
    c.headers = row.headers;
    const server::HttpRequest request = test::make_request(c);
    server::ApiState state;
    server::RequestContext ctx{request, state, 8080};
    return files::authorize_folder_request(ctx, row.request, rules);
  }

  // The ASSERT macros return from this function, so the first row with the wrong kind of outcome
  // ends the loop and the later rows are not run. The trace names that row.
  void check(const std::vector<Row>& rows, const files::FolderAccessRules& rules) {
    for (const auto& row : rows) {
      SCOPED_TRACE(row.label);
      auto result = run(row, rules);
      if (row.status == 200) {
        ASSERT_TRUE(result) << test::body_of(result.error());
        // An empty subpath is compared with root itself, because root / "" would add a trailing
        // separator and no longer equal root.
        const std::string subpath = row.request.subpath.value_or("");
        EXPECT_EQ(result->place, subpath.empty() ? root : root / subpath);
      } else {
        ASSERT_FALSE(result);
        expect_error(result.error(), row.status, row.error);
      }
    }
  }
};

const std::string LAN = "192.168.1.20";
const std::string TOKEN_REQUIRED = "Access token required to reach this device remotely";

// The arguments used most come first, which is not the field order of FolderRequest. The subpath
// is always set, to empty text by default, while the other values stay absent unless given.
files::FolderRequest req(std::string folder, std::optional<std::string> device_id = std::nullopt,
                         std::optional<std::string> password = std::nullopt, std::string subpath = "",
                         std::optional<std::string> cap = std::nullopt,
                         std::optional<std::string> owner = std::nullopt) {
  return {std::move(folder), subpath, std::move(device_id), std::move(owner), std::move(cap), std::move(password)};
}

// Each row passes every test before the one it is refused by: token, folder, device, password, right, subpath.
TEST_F(FolderAccessProcedure, RefusalsComeInOrder) {
  const std::string cap = capability();
  // The texts differ from each other, so the message shows which test refused. The two flags are
  // off here: HandlerVariants turns on the first to resolve the folder before anything else, and
  // the last to test the right before the password.
  const files::FolderAccessRules download{
      files::FolderRight::download, false, "No folder", "Device denied", "Download denied", false};
  // Most refusal rows also fail the tests that come later. "no token" names a broken folder, an
  // unlisted device, a wrong password and "../x", yet must get the token's 401. The offending
  // component ends the subpath message: "a//b" splits into "a", "" and "b", so that text ends
  // after the colon and space.
  const std::vector<Row> rows = {
      {"no token", LAN, {}, req("broken", "dev-z", "bad", "../x"), 401, TOKEN_REQUIRED},
      {"invalid token", LAN, {}, req("broken", "dev-z", "bad", "../x", "forged"), 401, TOKEN_REQUIRED},
      {"no folder", LAN, {}, req("broken", "dev-z", "bad", "../x", cap), 403, "No folder"},
      {"device not admitted", LAN, {}, req("shared", "dev-z", "bad", "../x", cap), 403, "Device denied"},
      {"private admits nobody", LAN, {}, req("private", "dev-a", "", "", cap), 403, "Device denied"},
      {"password", LAN, {}, req("locked_nodl", "dev-a", "bad", "../x", cap), 401, "Password required for this folder"},
      {"right", LAN, {}, req("locked_nodl", "dev-a", "pw", "../x", cap), 403, "Download denied"},
      {"subpath",
       LAN,
       {},
       req("shared", "dev-a", std::nullopt, "../x", cap),
       400,
       "Invalid subpath: invalid subpath component: .."},
      {"let through", LAN, {}, req("shared", "dev-a", std::nullopt, "a", cap), 200, ""},
      {"token in the header",
       LAN,
       {{"Authorization", "Bearer " + cap}},
       req("open", "dev-q", std::nullopt, "a"),
       200,
       ""},
      // This device's own user skips the device, password and right tests, but not the subpath test.
      {"owner marker",
       "127.0.0.1",
       {},
       req("locked_nodl", std::nullopt, std::nullopt, "a", std::nullopt, "true"),
       200,
       ""},
      {"own device id", "127.0.0.1", {}, req("locked_nodl", config::local_device_id(), std::nullopt, "a"), 200, ""},
      {"session token", LAN, {{"x-session-token", session}}, req("private", std::nullopt, std::nullopt, "a"), 200, ""},
      {"owner, bad subpath",
       "127.0.0.1",
       {},
       req("open", std::nullopt, std::nullopt, "a//b", std::nullopt, "true"),
       400,
       "Invalid subpath: invalid subpath component: "},
      {"owner, no folder",
       "127.0.0.1",
       {},
       req("broken", std::nullopt, std::nullopt, "", std::nullopt, "true"),
       404,
       "Folder not found"},
      // Loopback alone is not enough: no marker, a wrong marker, or a foreign page's Origin make a peer.
      {"loopback without marker", "127.0.0.1", {}, req("open"), 401, TOKEN_REQUIRED},
      {"marker in other case",
       "127.0.0.1",
       {},
       req("open", std::nullopt, std::nullopt, "", std::nullopt, "True"),
       401,
       TOKEN_REQUIRED},
      {"foreign origin",
       "127.0.0.1",
       {{"Origin", "http://evil.example"}},
       req("open", std::nullopt, std::nullopt, "", std::nullopt, "true"),
       401,
       TOKEN_REQUIRED},
      {"marker from the LAN",
       LAN,
       {},
       req("open", std::nullopt, std::nullopt, "", std::nullopt, "true"),
       401,
       TOKEN_REQUIRED},
  };
  check(rows, download);
}

TEST_F(FolderAccessProcedure, HandlerVariants) {
  const std::string cap = capability();
  // The right before the password: a device without the right never learns there is a password.
  check({{"right first", LAN, {}, req("locked_nodl", "dev-a", std::nullopt, "", cap), 403, "Download denied"}},
        {files::FolderRight::download, false, "No folder", "Device denied", "Download denied", true});
  // Resolving first: a configuration without the folder is 404 for every caller.
  check({{"resolve first", LAN, {}, req("broken"), 404, "Folder not found"}},
        {files::FolderRight::none, true, "No folder", "Device denied", "Denied", false});
  // Without a right to test, a closed download right does not matter.
  check({{"no right", LAN, {}, req("locked_nodl", "dev-a", "pw", "a", cap), 200, ""}},
        {files::FolderRight::none, false, "No folder", "Device denied", "Denied", false});
  // An unknown key names the default folder (Default of the account here).
  auto result = run(
      {"unknown key", "127.0.0.1", {}, req("nope", std::nullopt, std::nullopt, "", std::nullopt, "true"), 200, ""}, {});
  // The result is read on the next line, so the test must stop here if the request was refused.
  ASSERT_TRUE(result);
  EXPECT_EQ(result->folder_id, default_id());

  // The marker and the loopback peer stay valid, so the 401 below can only come from the missing
  // account. Its text differs from the token refusal.
  sign_out();
  result = run(
      {"signed out", "127.0.0.1", {}, req("open", std::nullopt, std::nullopt, "", std::nullopt, "true"), 401, ""}, {});
  ASSERT_FALSE(result);
  expect_error(result.error(), 401, "Not logged in");
}

}  // namespace
