// The routes of the operating-system integration: network shares, drives, hosts, pins and shortcuts, through the
// router in-process, with a fake backend (the seam), the Windows backend against recording stand-ins, the Linux
// backend for real where Samba user shares work (as root and as a normal user in `sambashare`), and another
// device's shares through the remote relay.

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>

#include "command_standin.h"
#include "discovery/local_address.h"
#include "folders_fixture.h"
#include "normal_user.h"
#include "osint/integration.h"
#include "osint/linux_backend.h"
#include "osint/share_names.h"
#include "osint/windows_backend.h"
#include "platform/process.h"
#include "remote_fixture.h"

namespace fs = std::filesystem;
using namespace tessary;
using nlohmann::json;
using osint::ShareRequest;

namespace {

// Requests pass through the router to whichever backend set_os_integration was given last. The
// fixture installs a fake that logs its calls and returns prepared answers; tests store folders,
// send a request, then compare the reply, the stored folders and the log. An empty log proves that
// a request was turned away before any backend work. Later tests put the Windows or Linux backend
// in the fake's place, and those that need Samba skip themselves where it cannot be used. The
// relay test puts the same router behind a peer server.
constexpr const char* ONLY_HERE = "This is only available on this device";

// Records every call and answers what the test set; `fail` makes every operation throw.
struct FakeIntegration : osint::OsIntegration {
  // Guards the log in note() and backend_log(). The answer fields are used without it, so a test
  // should change them between requests, not during one.
  std::mutex lock;
  std::vector<std::string> log;
  std::vector<files::LocalSmbShare> shares;
  // Keyed by the upper-cased UNC path, with the drive letter as the value.
  std::map<std::string, std::string> mappings;
  std::vector<std::string> hosts;
  // Unset means success. A text here comes back as an ordinary error result, while `fail` throws;
  // the routes answer the two with different statuses, so both are needed.
  std::optional<std::string> create_error, remove_error, map_error, unmap_error, desktop_error;
  bool pin_result = true;
  bool fail = false;
  // Called from within create_share, so that a test can change stored data while a request is
  // still under way.
  std::function<void()> during_create;
  std::vector<ShareRequest> created;

  // Logs before it throws, so a call that fails still leaves its trace.
  void note(const std::string& what) {
    std::lock_guard g(lock);
    log.push_back(what);
    if (fail) throw std::runtime_error("backend broke");
  }
  // The comma operator runs note first: the call is logged, and may throw, before the list is
  // returned.
  std::vector<files::LocalSmbShare> list_shares() override { return note("list"), shares; }
  std::map<std::string, std::string> drive_mappings() override { return note("mappings"), mappings; }
  Result<osint::CreatedShare> create_share(const ShareRequest& r) override {
    note("create " + r.share_name);
    // note has already released the lock, so the hook may itself lead to further backend calls
    // without a deadlock.
    if (during_create) during_create();
    // Stored before create_error is looked at, so `created` also holds requests that were then
    // answered with an error.
    created.push_back(r);
    if (create_error) return error(*create_error);
    return osint::CreatedShare{r.share_name, osint::unc_path(r.host, r.share_name)};
  }
  Result<void> remove_share(const std::string& name) override {
    note("remove " + name);
    if (remove_error) return error(*remove_error);
    return ok();
  }
  Result<std::string> map_drive(const std::string& unc, const std::optional<std::string>& letter, bool p) override {
    // Written as path, letter and persistence: no letter and not persistent gives "map \\pc\docs -
    // no". The letter is logged untouched, so stray spaces in it show up in the log.
    note("map " + unc + " " + letter.value_or("-") + (p ? " yes" : " no"));
    if (map_error) return error(*map_error);
    // The answer is Z whatever letter was asked for, which lets a test tell the backend's letter
    // from the requested one.
    return std::string("Z");
  }
  Result<void> unmap_drive(const std::string& letter) override {
    note("unmap " + letter);
    if (unmap_error) return error(*unmap_error);
    return ok();
  }
  std::vector<std::string> network_hosts() override { return note("hosts"), hosts; }
  bool pin(const std::string& target, const std::string& name) override {
    note("pin " + target + " " + name);
    return pin_result;
  }
  Result<std::string> desktop_shortcut(const std::string& target) override {
    note("desktop " + target);
    if (desktop_error) return error(*desktop_error);
    return target + ".desktop";
  }
};

class OsintApi : public test::FoldersApi {
 protected:
  void SetUp() override {
    // The base is set up first and torn down last, so the backend comes and goes while the account
    // and home directory exist. TearDown drops whatever backend is set, so a test may install
    // another without restoring the fake.
    FoldersApi::SetUp();
    osint::set_os_integration(fake);
  }
  void TearDown() override {
    osint::set_os_integration(nullptr);
    FoldersApi::TearDown();
  }
  // A folder of the account with a directory of its own.
  fs::path add_folder(const std::string& id, const std::string& name, json extra = json::object()) {
    // Named after the id and not the display name, so that a test can find the directory again and
    // delete it, as with "dir-nodir".
    const fs::path dir = home.path() / ("dir-" + id);
    fs::create_directories(dir);
    json folder = {{"name", name}, {"path", dir.string()}, {"smb_share_name", nullptr}, {"smb_share_enabled", false}};
    // `extra` is laid over the defaults and may replace any of them, even `path`. In that case the
    // returned directory is not the one the folder points to.
    folder.update(extra);
    EXPECT_TRUE(files::update_folder_config(email, [&](json& doc) {
      doc["shared_folders"][id] = folder;
      return true;
    }));
    return dir;
  }
  // Every other folder (the built-in ones) without a path, so that it gets no shortcut.
  void drop_other_paths(const std::set<std::string>& keep) {
    EXPECT_TRUE(files::update_folder_config(email, [&](json& doc) {
      // Only the `path` member inside each folder is erased, never the folder entry itself, so the
      // iteration stays valid.
      for (auto& [id, f] : doc["shared_folders"].items())
        if (!keep.contains(id)) f.erase("path");
      return true;
    }));
  }
  std::vector<std::string> backend_log() {
    // Returns a copy made under the lock, so assertions work on a list that no longer changes.
    std::lock_guard g(fake->lock);
    return fake->log;
  }
  std::shared_ptr<FakeIntegration> fake = std::make_shared<FakeIntegration>();
  // The routes are expected to build their UNC paths from this same address, as in "\\<lan>\Docs".
  const std::string lan = discovery::local_lan_address();
};

struct RouteCall {
  std::string method, target;
  // Null stands for a request sent without a body.
  json body;
};

// The bodies are well formed, so a refusal can be put down to the caller check. The shares-remote
// route is left out because it does admit other devices, given a token.
const std::vector<RouteCall> OWN_ROUTES = {
    {"POST", "/api/folders/create-smb-share", {{"folder_id", "f1"}}},
    {"POST", "/api/folders/remove-smb-share", {{"folder_id", "f1"}}},
    {"POST", "/api/smb/stop", {{"name", "Docs"}}},
    {"GET", "/api/smb/shares", nullptr},
    {"POST", "/api/smb/map", {{"unc", "\\\\pc\\docs"}}},
    {"POST", "/api/smb/unmap", {{"letter", "Z"}}},
    {"GET", "/api/smb/network-hosts", nullptr},
    {"POST", "/api/folders/create-shortcut", {{"folder_id", "f1"}}},
    {"POST", "/api/folders/create-shortcuts", nullptr},
    {"POST", "/api/smb/pin", {{"unc", "\\\\pc\\docs"}, {"name", "Docs"}}},
};

TEST_F(OsintApi, OnlyThisDevicesUserReachesTheOwnRoutes) {
  // The folder and its share exist so that a request let through by mistake would find its target
  // and show up in the backend log.
  add_folder("f1", "Docs", {{"smb_share_name", "Docs"}});
  for (const auto& c : OWN_ROUTES) {
    SCOPED_TRACE(c.target);
    test::Call call;
    call.method = c.method;
    call.target = c.target;
    call.peer = test::REMOTE_PEER;
    // Dumping a null value would send the four letters "null" as a body.
    if (!c.body.is_null()) call.body = c.body.dump();
    call.headers = {{"Content-Type", "application/json"}};
    // The local variable `call` hides the fixture's method of that name, hence `this->`.
    expect_error(this->call(call), 403, ONLY_HERE);
    // A loopback address with a foreign Origin is a web page, not this device's UI.
    call.peer = "127.0.0.1";
    call.headers.push_back({"Origin", "http://evil.example"});
    expect_error(this->call(call), 403, ONLY_HERE);
  }
  // Ten routes refused twice each, and not one of the twenty requests reached the backend.
  EXPECT_TRUE(backend_log().empty());

  access::add_ui_session_token("ui-1");
  // The peer is still remote; the session token alone turns the 403 into a 200.
  test::Call c = test::post_json("/api/smb/stop", R"({"name":"Docs"})", test::REMOTE_PEER);
  c.headers.push_back({"x-session-token", "ui-1"});
  EXPECT_EQ(call(c).status, 200);
}

TEST_F(OsintApi, CreatingAShareRecordsItInTheFolder) {
  const fs::path dir = add_folder("f1", "Family Photos", {{"note", "kept"}});
  // The id is sent with spaces around it and must still find f1. No share name is given, so it is
  // made from the folder's name, with the space turned into an underscore.
  auto r = post("/api/folders/create-smb-share", {{"folder_id", " f1 "}, {"read_only", true}});
  ASSERT_EQ(r.status, 200) << test::body_of(r);
  const json reply = json_of(r);
  EXPECT_EQ(reply["share_name"], "Family_Photos");
  EXPECT_EQ(reply["share_path"], "\\\\" + lan + "\\Family_Photos");
  EXPECT_EQ(reply["local_path"], dir.string());
  EXPECT_EQ(reply["status"], "success");
  EXPECT_EQ(reply["shared_folders"]["f1"]["smb_share_name"], "Family_Photos");
  const json stored = stored_folders()["f1"];
  EXPECT_EQ(stored["smb_share_name"], "Family_Photos");
  EXPECT_EQ(stored["smb_share_enabled"], true);
  EXPECT_EQ(stored["smb_read_only"], true);
  // `private` was not in the request, and the folder records an explicit false for it.
  EXPECT_EQ(stored["smb_private"], false);
  // An unrelated member survives, so the share's fields are merged into the folder and do not
  // replace it.
  EXPECT_EQ(stored["note"], "kept");
  ASSERT_EQ(fake->created.size(), 1u);
  EXPECT_EQ(fake->created[0].folder_path, dir.string());
  EXPECT_EQ(fake->created[0].host, lan);
  EXPECT_TRUE(fake->created[0].read_only);

  // A requested name goes through the same rule.
  r = post("/api/folders/create-smb-share", {{"folder_id", "f1"}, {"share_name", " a b&\"c\" "}, {"private", true}});
  ASSERT_EQ(r.status, 200);
  // Traced: the outer spaces are trimmed, the inner space becomes an underscore, and the ampersand
  // and both quotes are dropped, which leaves a_bc.
  EXPECT_EQ(json_of(r)["share_name"], "a_bc");
  EXPECT_EQ(stored_folders()["f1"]["smb_private"], true);
}

TEST_F(OsintApi, ShareCreationRefusals) {
  const fs::path dir = add_folder("f1", "Docs");
  add_folder("nodir", "Gone");
  // The folder stays in the configuration and only its directory disappears, which is a 400 and
  // not the 404 of an unknown id.
  fs::remove_all(home.path() / "dir-nodir");
  expect_error(post("/api/folders/create-smb-share", {{"folder_id", "  "}}), 400, "Folder ID is required");
  // Ids are compared with their case: F1 is not f1.
  expect_error(post("/api/folders/create-smb-share", {{"folder_id", "F1"}}), 404, "Folder not found");
  expect_error(post("/api/folders/create-smb-share", {{"folder_id", "nodir"}}), 400, "Folder path does not exist");
  EXPECT_TRUE(backend_log().empty());  // no consent prompt for any of these

  // Compared after both failures below. A share that was not made must leave no mark on its
  // folder, whether the backend returned an error or threw.
  const json before = stored_folders();
  fake->create_error = osint::NO_APPROVAL_TEXT;
  expect_error(post("/api/folders/create-smb-share", {{"folder_id", "f1"}}), 400, osint::NO_APPROVAL_TEXT);
  fake->create_error.reset();
  fake->fail = true;
  // The thrown text, "backend broke", is replaced by a fixed message in the reply.
  expect_error(post("/api/folders/create-smb-share", {{"folder_id", "f1"}}), 500, "smb task failed");
  EXPECT_EQ(stored_folders(), before);

  sign_out();
  // `fail` is still on, so a 401 here instead of a 500 shows that the sign-in is checked before
  // the backend is asked.
  expect_error(post("/api/folders/create-smb-share", {{"folder_id", "f1"}}), 401, "Not logged in");
}

TEST_F(OsintApi, AChangeSavedWhileTheShareIsMadeSurvives) {
  add_folder("f1", "Docs");
  add_folder("f2", "Other");
  // Renames f2 while the request for f1 is inside the backend. A route that wrote back a document
  // it had loaded before the backend call would undo the rename, so the share must be recorded in
  // the folders as they stand afterwards.
  fake->during_create = [&] {
    EXPECT_TRUE(files::update_folder_config(email, [](json& doc) {
      doc["shared_folders"]["f2"]["name"] = "Renamed meanwhile";
      return true;
    }));
  };
  ASSERT_EQ(post("/api/folders/create-smb-share", {{"folder_id", "f1"}}).status, 200);
  const json stored = stored_folders();
  EXPECT_EQ(stored["f2"]["name"], "Renamed meanwhile");
  EXPECT_EQ(stored["f1"]["smb_share_enabled"], true);
}

TEST_F(OsintApi, RemovingAndStoppingShares) {
  // Two folders name one share, because the routes differ in reach: remove works on the folder it
  // is given, stop on each folder that names the share.
  add_folder("f1", "Docs", {{"smb_share_name", "Docs"}, {"smb_share_enabled", true}, {"smb_read_only", true}});
  add_folder("f2", "Docs too", {{"smb_share_name", "Docs"}, {"smb_share_enabled", true}});
  add_folder("f3", "Never");

  expect_error(post("/api/folders/remove-smb-share", {{"folder_id", "f3"}}), 400,
               "No network share exists for this folder");
  fake->remove_error = "Couldn't remove the network share Docs: it is still shared";
  // The folder must keep its share name when the backend fails, or the user could no longer ask
  // for the removal of a share that still exists. The same backend error is a 400 here and a 500
  // from the stop route.
  expect_error(post("/api/folders/remove-smb-share", {{"folder_id", "f1"}}), 400, *fake->remove_error);
  EXPECT_EQ(stored_folders()["f1"]["smb_share_name"], "Docs");
  expect_error(post("/api/smb/stop", {{"name", "Docs"}}), 500, *fake->remove_error);
  EXPECT_EQ(stored_folders()["f2"]["smb_share_enabled"], true);
  // A name the backend will not take is a bad name like any other.
  fake->remove_error = osint::SHARE_NAME_INVALID_TEXT;
  // This one backend error is recognised by its text and answered as a 400 in the route's own
  // words, where other errors give a 500 with the backend's words.
  expect_error(post("/api/smb/stop", {{"name", "Docs"}}), 400, "Share name required");
  fake->remove_error.reset();

  auto r = post("/api/folders/remove-smb-share", {{"folder_id", "f1"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json_of(r)["status"], "success");
  EXPECT_TRUE(json_of(r)["shared_folders"]["f1"]["smb_share_name"].is_null());
  json stored = stored_folders();
  EXPECT_TRUE(stored["f1"]["smb_share_name"].is_null());
  EXPECT_EQ(stored["f1"]["smb_share_enabled"], false);
  // Removal resets the name and the enabled flag but leaves the read-only choice in the folder.
  EXPECT_EQ(stored["f1"]["smb_read_only"], true);
  // Removing a second time is an error, since the folder no longer names a share.
  expect_error(post("/api/folders/remove-smb-share", {{"folder_id", "f1"}}), 400,
               "No network share exists for this folder");

  // Stop: every folder naming the share forgets it; an unknown name still succeeds.
  add_folder("f4", "Docs again", {{"smb_share_name", "Docs"}, {"smb_share_enabled", true}});
  // A stop takes the name as it is, apart from outer spaces. The inner space is refused here,
  // whereas creation would have made an underscore of it.
  expect_error(post("/api/smb/stop", {{"name", "My Share"}}), 400, "Share name required");
  expect_error(post("/api/smb/stop", {{"name", " "}}), 400, "Share name required");
  ASSERT_EQ(post("/api/smb/stop", {{"name", " Docs "}}).status, 200);
  stored = stored_folders();
  EXPECT_TRUE(stored["f2"]["smb_share_name"].is_null());
  EXPECT_TRUE(stored["f4"]["smb_share_name"].is_null());
  EXPECT_EQ(stored["f4"]["smb_share_enabled"], false);
  EXPECT_EQ(post("/api/smb/stop", {{"name", "Unknown"}}).status, 200);
  fake->fail = true;
  expect_error(post("/api/smb/stop", {{"name", "Docs"}}), 500, "smb task failed");
  fake->fail = false;
  sign_out();
  // Stopping needs no account, unlike creating. `fail` had to be switched off first, or this would
  // be a 500.
  EXPECT_EQ(post("/api/smb/stop", {{"name", "Docs"}}).status, 200);
}

TEST_F(OsintApi, ShareListsTellWhatTheNodeKnows) {
  // Both folders claim Docs with opposite flags, and the expected reply follows b. Its "yes" is
  // not a boolean and counts as false, so `private` comes out false although a says true.
  add_folder("a", "A", {{"smb_share_name", "Docs"}, {"smb_read_only", false}, {"smb_private", true}});
  add_folder("b", "B", {{"smb_share_name", "Docs"}, {"smb_read_only", true}, {"smb_private", "yes"}});
  // The fields are name, path and read-only flag. Docs is writable according to the backend, which
  // the folder's own flag overrides in the reply.
  fake->shares = {{"Docs", "/srv/docs", false}, {"Music", "", true}};
  // The key is upper-cased while the share is called "Music", so the letter is found only if the
  // lookup ignores case.
  fake->mappings = {{files::unicode_upper("\\\\" + lan + "\\music"), "Z"}};
  auto r = get("/api/smb/shares");
  ASSERT_EQ(r.status, 200);
  const json want = {{"shares",
                      {{{"is_app", true},
                        {"mapped_letter", nullptr},
                        {"name", "Docs"},
                        {"path", "/srv/docs"},
                        {"private", false},
                        {"read_only", true},
                        {"unc", "\\\\" + lan + "\\Docs"}},
                       {{"is_app", false},
                        {"mapped_letter", "Z"},
                        {"name", "Music"},
                        {"path", ""},
                        {"private", false},
                        {"read_only", true},
                        {"unc", "\\\\" + lan + "\\Music"}}}}};
  EXPECT_EQ(json_of(r), want);

  sign_out();
  r = get("/api/smb/shares");
  ASSERT_EQ(r.status, 200);
  // Without an account there are no folders to match, so Docs no longer counts as the app's and
  // its read-only flag falls back to the backend's false.
  EXPECT_EQ(json_of(r)["shares"][0]["is_app"], false);
  EXPECT_EQ(json_of(r)["shares"][0]["read_only"], false);

  fake->fail = true;
  r = get("/api/smb/shares");
  // A backend that throws makes this an empty list, not an error.
  EXPECT_EQ(json_of(r), (json{{"shares", json::array()}}));
}

TEST_F(OsintApi, OtherDevicesListSharesWithACapabilityToken) {
  fake->shares = {{"Docs", "/srv/docs", true}};
  expect_error(get("/api/smb/shares-remote", test::REMOTE_PEER), 401,
               "Access token required to reach this device remotely");
  expect_error(get("/api/smb/shares-remote?cap=forged", test::REMOTE_PEER), 401,
               "Access token required to reach this device remotely");
  // Another device gets three members per share. The local path and the drive letter of the full
  // list are not passed on.
  const json want = {{"shares", {{{"name", "Docs"}, {"read_only", true}, {"unc", "\\\\" + lan + "\\Docs"}}}}};
  auto r = get("/api/smb/shares-remote?cap=" + capability(), test::REMOTE_PEER);
  ASSERT_EQ(r.status, 200) << test::body_of(r);
  EXPECT_EQ(json_of(r), want);
  test::Call c;
  c.target = "/api/smb/shares-remote";
  c.peer = test::REMOTE_PEER;
  c.headers = {{"Authorization", "Bearer " + capability()}};
  EXPECT_EQ(json_of(call(c)), want);
  EXPECT_EQ(json_of(get("/api/smb/shares-remote")), want);  // this device's own UI
}

TEST_F(OsintApi, DrivesAndHosts) {
  expect_error(post("/api/smb/map", {{"unc", "  "}}), 400, "A network path is required");
  // The path is trimmed but the letter is handed on as sent, which is why the log below holds two
  // spaces before the y: one separator and one from the request.
  auto r = post("/api/smb/map", {{"unc", " \\\\pc\\docs "}, {"letter", " y"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json_of(r), (json{{"letter", "Z"}, {"status", "success"}}));
  // A null letter counts as none and is logged as "-". Leaving `persistent` out means yes, as the
  // first call shows.
  ASSERT_EQ(post("/api/smb/map", {{"unc", "\\\\pc\\docs"}, {"persistent", false}, {"letter", nullptr}}).status, 200);
  EXPECT_EQ(backend_log(), (std::vector<std::string>{"map \\\\pc\\docs  y yes", "map \\\\pc\\docs - no"}));
  fake->map_error = osint::SIGN_IN_FIRST_TEXT;
  // An error reported by the backend is a 502 here, while an exception is the 500 tested further
  // down.
  expect_error(post("/api/smb/map", {{"unc", "\\\\pc\\docs"}}), 502, osint::SIGN_IN_FIRST_TEXT);

  expect_error(post("/api/smb/unmap", {{"letter", " "}}), 400, "A drive letter is required");
  EXPECT_EQ(json_of(post("/api/smb/unmap", {{"letter", " Z: "}})), (json{{"status", "success"}}));
  fake->unmap_error = "Invalid drive letter";
  // A lone colon is not blank, so it passes the route's own check and it is the backend that
  // rejects it, hence 502 and not 400.
  expect_error(post("/api/smb/unmap", {{"letter", ":"}}), 502, "Invalid drive letter");
  EXPECT_EQ(backend_log().back(), "unmap :");

  fake->hosts = {"ALPHA", "beta"};
  EXPECT_EQ(json_of(get("/api/smb/network-hosts")),
            (json{{"hosts", {{{"name", "ALPHA"}, {"unc", "\\\\ALPHA"}}, {{"name", "beta"}, {"unc", "\\\\beta"}}}}}));

  fake->fail = true;
  expect_error(post("/api/smb/map", {{"unc", "\\\\pc\\docs"}}), 500, "map task failed");
  expect_error(post("/api/smb/unmap", {{"letter", "Z"}}), 500, "unmap task failed");
  // With the backend throwing, the host list degrades to an empty one, whereas map and unmap
  // report the failure.
  EXPECT_EQ(json_of(get("/api/smb/network-hosts")), (json{{"hosts", json::array()}}));
}

TEST_F(OsintApi, PinsAndShortcuts) {
  expect_error(post("/api/smb/pin", {{"unc", " "}, {"name", "x"}}), 400, "A network path is required");
  EXPECT_EQ(json_of(post("/api/smb/pin", {{"unc", " \\\\pc\\Docs "}, {"name", " Docs "}})),
            (json{{"status", "success"}}));
  EXPECT_EQ(backend_log().back(), "pin \\\\pc\\Docs Docs");
  fake->pin_result = false;
  // The empty name is let through: the answer is the backend's refusal as a 502, not a 400 about
  // the input.
  expect_error(post("/api/smb/pin", {{"unc", "\\\\pc\\Docs"}, {"name", ""}}), 502, "Couldn't add it to Quick Access.");

  const fs::path dir = add_folder("f1", "Photos");
  add_folder("f2", "Gone");
  fs::remove_all(home.path() / "dir-f2");
  EXPECT_TRUE(files::update_folder_config(email, [](json& doc) {
    // This folder has no `path` member at all and is answered just like one whose directory is
    // gone.
    doc["shared_folders"]["f3"] = {{"name", "No path"}};
    return true;
  }));
  expect_error(post("/api/folders/create-shortcut", {{"folder_id", "f2"}}), 400, "Folder path does not exist");
  expect_error(post("/api/folders/create-shortcut", {{"folder_id", "f3"}}), 400, "Folder path does not exist");
  expect_error(post("/api/folders/create-shortcut", {{"folder_id", "nope"}}), 404, "Folder not found");

  // pin_result is still false from above. The status is "success" all the same, because a failed
  // pin alone does not make the result partial.
  auto r = post("/api/folders/create-shortcut", {{"folder_id", " f1 "}});
  EXPECT_EQ(json_of(r),
            (json{{"desktop_shortcut", true}, {"error", nullptr}, {"quick_access", false}, {"status", "success"}}));
  fake->pin_result = true;
  // Now the other way round: the pin works and the desktop shortcut fails, which gives "partial"
  // with the backend's error text.
  fake->desktop_error = "Failed to create shortcut";
  r = post("/api/folders/create-shortcut", {{"folder_id", "f1"}});
  EXPECT_EQ(json_of(r), (json{{"desktop_shortcut", false},
                              {"error", "Failed to create shortcut"},
                              {"quick_access", true},
                              {"status", "partial"}}));

  // Leaves Photos with a directory, Gone with a missing one and "No path" without any, and keeps
  // the built-in folders out of the exact lists below.
  drop_other_paths({"f1", "f2", "f3"});
  fake->log.clear();
  r = post("/api/folders/create-shortcuts", json(nullptr));
  ASSERT_EQ(r.status, 200) << test::body_of(r);
  // Photos fails on the desktop but is pinned, Gone becomes an error, and the folder without a
  // path is passed over silently. The batch still reports success, even with no shortcut made.
  EXPECT_EQ(json_of(r),
            (json{{"desktop_shortcuts", json::array()},
                  {"errors", {"Desktop shortcut for Photos: Failed to create shortcut", "Folder not found: Gone"}},
                  {"message", "Created 0 desktop shortcut(s); pinned 1 to Quick Access"},
                  {"quick_access", {"Photos"}},
                  {"status", "success"}}));
  // The desktop shortcut comes first and its failure does not stop the pin. Nothing is called for
  // the missing directory.
  EXPECT_EQ(backend_log(), (std::vector<std::string>{"desktop " + dir.string(), "pin " + dir.string() + " Photos"}));

  fake->fail = true;
  expect_error(post("/api/folders/create-shortcut", {{"folder_id", "f1"}}), 500, "shortcut task failed");
  expect_error(post("/api/folders/create-shortcuts", json(nullptr)), 500, "shortcut task failed");
  expect_error(post("/api/smb/pin", {{"unc", "\\\\pc\\Docs"}, {"name", "Docs"}}), 500, "pin task failed");
  sign_out();
  expect_error(post("/api/folders/create-shortcuts", json(nullptr)), 401, "Not logged in");
}

TEST_F(OsintApi, ShortcutsForNoFoldersStartNothing) {
  // An empty set keeps nothing, so each folder loses its path and there is no work to hand to the
  // backend.
  drop_other_paths({});
  const auto r = post("/api/folders/create-shortcuts", json(nullptr));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json_of(r), (json{{"desktop_shortcuts", json::array()},
                              {"errors", json::array()},
                              {"message", "Created 0 desktop shortcut(s); pinned 0 to Quick Access"},
                              {"quick_access", json::array()},
                              {"status", "success"}}));
  EXPECT_TRUE(backend_log().empty());
}

// The Windows backend behind the routes: a declined consent prompt leaves the folder as it was.
TEST_F(OsintApi, DeclinedConsentThroughTheWindowsBackend) {
  test::CommandStandIn standin{home, {"powershell", "net"}};
  home.set_env("TMPDIR", home.path().string());
  osint::set_os_integration(osint::make_windows_backend());
  add_folder("f1", "Family Photos");
  standin.answer("powershell", {"", "", 1, "Start-Process"});
  standin.answer("net", {"", "", 2, "share Family_Photos"});
  expect_error(post("/api/folders/create-smb-share", {{"folder_id", "f1"}}), 400, osint::NO_APPROVAL_TEXT);
  EXPECT_EQ(stored_folders()["f1"]["smb_share_enabled"], false);
  const auto calls = standin.calls_of("powershell");
  // Exactly one call: after the refusal the user is not prompted again.
  ASSERT_EQ(calls.size(), 1u);
  // Fatal on purpose, since the optional is dereferenced on the next line.
  ASSERT_TRUE(calls[0].batch);
  // Name and path sit inside one pair of quotes, so a space in the path cannot split the argument.
  // The search text ends at the quote that opens the output file's name and leaves that name open.
  EXPECT_NE(calls[0].batch->find("net share \"Family_Photos=" + (home.path() / "dir-f1").string() +
                                 "\" /GRANT:Everyone,FULL > \""),
            std::string::npos);
}

std::optional<std::string> samba_unavailable() {
  auto probe = platform::run_process({"net", {"usershare", "info", "--long"}, {}});
  // Three things are needed: `net` runs, it exits with 0, and the share directory is writable. The
  // leading `::` picks the POSIX function, because the tessary::access namespace is visible under
  // the same name.
  if (!probe || probe->exit_code != 0 || ::access("/var/lib/samba/usershares", W_OK) != 0)
    return "Samba user shares are not available here (scripts/setup.sh --tests installs samba; needs root or the "
           "sambashare group)";
  return std::nullopt;
}

// The path Samba lists for a user share, "" when there is none.
std::string usershare_path(const std::string& name) {
  // The "--" ends the options, so a name that begins with '-' is not read as one.
  auto info = platform::run_process({"net", {"usershare", "info", "--long", "--", name}, {}});
  // A `net` that could not be run also gives "", so callers go through samba_unavailable() first
  // and can then read "" as no such share.
  if (!info) return "";
  // `net usershare info` treats its argument as a wildcard pattern, so the exact name is picked
  // out here.
  for (const auto& share : osint::parse_usershare_info(info->out))
    if (share.name == name) return share.path;
  return "";
}

// The Linux backend behind the routes, for real: the folder becomes a Samba user share and goes away again.
TEST_F(OsintApi, FolderSharedOverHttpBecomesASambaUserShare) {
  if (auto why = samba_unavailable()) GTEST_SKIP() << *why;
  osint::set_os_integration(osint::make_linux_backend());
  // User shares belong to the whole machine, so the process id keeps test runs at the same time
  // from taking each other's names.
  const std::string name = "TsyApi" + std::to_string(::getpid());
  const fs::path dir = add_folder("f1", name);
  auto r = post("/api/folders/create-smb-share", {{"folder_id", "f1"}, {"read_only", true}});
  ASSERT_EQ(r.status, 200) << test::body_of(r);
  auto info = platform::run_process({"net", {"usershare", "info", "--long", name}, {}});
  ASSERT_TRUE(info.ok());
  EXPECT_NE(info->out.find("path=" + dir.string()), std::string::npos) << info->out;
  // S-1-1-0 is the SID for Everyone and R grants reading, which is how the request's read_only
  // reaches Samba.
  EXPECT_NE(info->out.find("usershare_acl=S-1-1-0:R,"), std::string::npos) << info->out;
  const json listed = json_of(get("/api/smb/shares"));
  bool found = false;
  // The machine may have shares of its own, so the test looks for its name and does not count
  // entries.
  for (const auto& s : listed["shares"])
    if (s["name"] == name) {
      found = true;
      EXPECT_EQ(s["is_app"], true);
      EXPECT_EQ(s["read_only"], true);
      EXPECT_EQ(s["path"], dir.string());
    }
  EXPECT_TRUE(found) << listed.dump();

  ASSERT_EQ(post("/api/folders/remove-smb-share", {{"folder_id", "f1"}}).status, 200);
  info = platform::run_process({"net", {"usershare", "info", "--long", name}, {}});
  // Judged by the output: a listed share would print its path line.
  EXPECT_EQ(info->out.find("path="), std::string::npos) << info->out;
  EXPECT_TRUE(stored_folders()["f1"]["smb_share_name"].is_null());
}

// Through the routes, for real: a name that serves another folder is not taken over, a name may begin with '-',
// and a path that Samba cannot carry is refused before net runs.
TEST_F(OsintApi, SambaSharesServeTheFolderTheyNamed) {
  if (auto why = samba_unavailable()) GTEST_SKIP() << *why;
  osint::set_os_integration(osint::make_linux_backend());
  const std::string name = "TsyTwin" + std::to_string(::getpid());
  const std::string dashed = "-TsyBackup" + std::to_string(::getpid());
  // The shares made here, and the refused one should it ever be made: Samba would list it as malformed and every
  // later listing on this machine would fail.
  struct Cleanup {
    std::vector<std::string> names;
    // A destructor, because a failed ASSERT returns from the test at once. Results are ignored, as
    // some of these shares were never made or are already gone by then.
    ~Cleanup() {
      for (const auto& n : names) (void)platform::run_process({"net", {"usershare", "delete", "--", n}, {}});
    }
  } cleanup{{name, name + "_2", dashed, "Hostile" + std::to_string(::getpid())}};

  // Same display name, different directories, so both folders ask for the same share name.
  const fs::path first = add_folder("f1", name), second = add_folder("f2", name);
  ASSERT_EQ(post("/api/folders/create-smb-share", {{"folder_id", "f1"}}).status, 200);
  auto r = post("/api/folders/create-smb-share", {{"folder_id", "f2"}, {"read_only", true}});
  ASSERT_EQ(r.status, 200) << test::body_of(r);
  // The name already serves another path, so the second share gets the suffix _2. The path checks
  // below show that the first share was not redirected.
  EXPECT_EQ(json_of(r)["share_name"], name + "_2");
  EXPECT_EQ(json_of(r)["share_path"], "\\\\" + lan + "\\" + name + "_2");
  EXPECT_EQ(stored_folders()["f2"]["smb_share_name"], name + "_2");
  EXPECT_EQ(usershare_path(name), first.string());
  EXPECT_EQ(usershare_path(name + "_2"), second.string());

  add_folder("f3", dashed);
  r = post("/api/folders/create-smb-share", {{"folder_id", "f3"}});
  ASSERT_EQ(r.status, 200) << test::body_of(r);
  // The leading dash is kept, so each `net` call made for this share has to cope with a name that
  // looks like an option.
  EXPECT_EQ(json_of(r)["share_name"], dashed);
  EXPECT_EQ(usershare_path(dashed), (home.path() / "dir-f3").string());
  r = post("/api/smb/stop", {{"name", dashed}});
  ASSERT_EQ(r.status, 200) << test::body_of(r);
  EXPECT_EQ(usershare_path(dashed), "");
  EXPECT_TRUE(stored_folders()["f3"]["smb_share_name"].is_null());

  // Samba keeps a user share as lines of key=value. Written out as it is, this path would add
  // lines of its own, among them full access for Everyone and guest access, in spite of the
  // read_only in the request.
  const fs::path hostile = home.path() / "x\ncomment=x\nusershare_acl=S-1-1-0:F\nguest_ok=y";
  fs::create_directories(hostile);
  add_folder("f4", "Hostile" + std::to_string(::getpid()), {{"path", hostile.string()}});
  expect_error(post("/api/folders/create-smb-share", {{"folder_id", "f4"}, {"read_only", true}}), 400,
               "Couldn't create the network share: the folder path holds a control character.");
  EXPECT_EQ(stored_folders()["f4"]["smb_share_enabled"], false);
  // The stored flag alone would not prove it, so Samba itself is asked whether the share exists.
  EXPECT_EQ(usershare_path("Hostile" + std::to_string(::getpid())), "");

  // Each removal uses the share name recorded in the folder, so f2 gives up the name with _2
  // although its display name is the plain one.
  ASSERT_EQ(post("/api/folders/remove-smb-share", {{"folder_id", "f1"}}).status, 200);
  ASSERT_EQ(post("/api/folders/remove-smb-share", {{"folder_id", "f2"}}).status, 200);
  EXPECT_EQ(usershare_path(name + "_2"), "");
}

// The Samba cases above as a normal user in `sambashare`, to whom Samba applies its owner-only rule.
TEST_F(OsintApi, SambaCasesPassAsANormalUserInSambashare) {
  if (auto why = samba_unavailable()) GTEST_SKIP() << *why;
  // Two test names joined by a colon, as in a GoogleTest filter. They are plain strings, so
  // renaming either test means changing them here.
  const auto run = test::run_self_as_normal_user(
      "sambashare", "OsintApi.FolderSharedOverHttpBecomesASambaUserShare:OsintApi.SambaSharesServeTheFolderTheyNamed");
  if (run.unavailable) GTEST_SKIP() << *run.unavailable;
  // The 2 is the number of tests named above and has to change along with that list.
  EXPECT_TRUE(test::all_passed(run, 2)) << "as uid " << run.uid << ":\n" << test::shown_output(run);
}

// Another device's shares, relayed: the fake peer answers with this very router, as a peer node would.
class OsintRelay : public test::RemoteRelayFixture {};

TEST_F(OsintRelay, AnotherDevicesSharesAreRelayed) {
  // This fixture does not derive from OsintApi, so the test installs and removes its own backend.
  auto fake = std::make_shared<FakeIntegration>();
  fake->shares = {{"Docs", "/srv/docs", true}, {"Music", "/srv/music", false}};
  osint::set_os_integration(fake);
  std::vector<std::string> tokens_seen;
  // Accepts any token that is not empty and keeps it, so the test can count how often a token was
  // checked.
  access::set_capability_verifier([&](const std::string& token) {
    tokens_seen.push_back(token);
    return !token.empty();
  });
  peer.handle("GET", "/api/smb/shares-remote", [&](const httplib::Request& req, httplib::Response& res) {
    test::Call c;
    c.target = req.target;
    // An address other than loopback makes the router treat the call as remote, so the token is
    // really required.
    c.peer = "192.168.1.30";
    // Only the target is copied from the relay's request, none of its headers. The token therefore
    // has to travel in the query string for this call to succeed.
    c.headers = {{"Host", "192.168.1.20:8080"}};
    const auto answer = router->handle(test::make_request(c));
    res.status = answer.status;
    res.set_content(test::body_of(answer), "application/json");
  });
  const auto r = get("/api/remote/" + std::string(test::PEER_ID) + "/smb-shares");
  // Reset before the assertions: the verifier refers to the local tokens_seen, and a failed ASSERT
  // would leave the function with the verifier still installed.
  access::set_capability_verifier({});
  osint::set_os_integration(nullptr);
  ASSERT_EQ(r.status, 200) << r.body;
  // The peer is played by this same process, so the relayed UNC paths carry this machine's own
  // address.
  const std::string lan = discovery::local_lan_address();
  EXPECT_EQ(json_of(r), (json{{"shares",
                               {{{"name", "Docs"}, {"read_only", true}, {"unc", "\\\\" + lan + "\\Docs"}},
                                {{"name", "Music"}, {"read_only", false}, {"unc", "\\\\" + lan + "\\Music"}}}}}));
  ASSERT_EQ(tokens_seen.size(), 1u);  // the peer's route checked the relay's capability token
  const auto sent = peer.requests_to("GET", "/api/smb/shares-remote");
  ASSERT_EQ(sent.size(), 1u);
  expect_peer_pairs(sent[0]);
}

}  // namespace
