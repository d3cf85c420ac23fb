/*
 * Sends requests to the folder management routes and compares the reply, the stored configuration
 * and the permission pushes that the account server received. Folder ids are generated by the add
 * route, so tests take them from its reply and use them in later calls. Adding a folder pushes as
 * well, which is why tests clear the stub between preparing folders and checking pushes. The later
 * tests cover who may call, which changes are pushed, what a failed push does and how parallel
 * changes combine.
 */
#include <unistd.h>

#include <regex>
#include <thread>

#include "files/folder_config.h"
#include "folders_fixture.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tessary;

namespace {

using FoldersManagement = test::FoldersApi;

// Version 4 ids have a 4 at the start of the third group and 8, 9, a or b at the start of the
// fourth. Upper-case digits do not match.
const std::regex UUID_V4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// Tests for the key and not its value, so a null hash counts as well: a reply must leave the field
// out entirely.
bool has_password_hash(const json& folders) {
  for (const auto& [id, f] : folders.items())
    if (f.contains("password_hash")) return true;
  return false;
}

TEST_F(FoldersManagement, AddWithoutPathCreatesTheFolderInTheAccountFolder) {
  const fs::path account = files::account_root_dir(email);
  // The four bodies give no path in four ways: absent, empty, blank and null. The name is only
  // trimmed, while the directory name is also made fit for disk: "/" and ":" become "_", so "Trip
  // 2024/05: Rome" gives "Trip 2024_05_ Rome", and ".." becomes "__". Letters and digits outside
  // ASCII are kept.
  const std::vector<std::tuple<json, std::string, std::string>> table = {
      {{{"name", "  Photos  "}}, "Photos", "Photos"},
      {{{"name", "Trip 2024/05: Rome"}, {"path", ""}}, "Trip 2024/05: Rome", "Trip 2024_05_ Rome"},
      {{{"name", "Ünï ١٢"}, {"path", "  "}}, "Ünï ١٢", "Ünï ١٢"},
      {{{"name", "dots..and\\slashes"}, {"path", nullptr}}, "dots..and\\slashes", "dots__and_slashes"},
  };
  for (const auto& [body, name, dir] : table) {
    SCOPED_TRACE(body.dump());
    // Drops the previous row's push, so the list at the end of the loop holds this row's id alone.
    stub.clear();
    const auto r = post("/api/folders/add", body);
    ASSERT_EQ(r.status, 200) << test::body_of(r);
    const json reply = json_of(r);
    const std::string id = reply["folder_id"];
    EXPECT_TRUE(std::regex_match(id, UUID_V4)) << id;
    EXPECT_EQ(reply["status"], "success");

    // The complete record is compared, so a field added to new folders must be added here too.
    const json expected = {{"name", name},
                           {"path", (account / dir).string()},
                           {"is_default", false},
                           {"password_protected", false},
                           {"password_hash", nullptr},
                           {"smb_share_name", nullptr},
                           {"smb_share_enabled", false},
                           {"permissions", files::default_folder_permissions()}};
    const json stored = stored_folders();
    EXPECT_EQ(stored[id], expected);
    EXPECT_TRUE(fs::is_directory(account / dir));
    // The reply is the whole folder list, without any password hash.
    json shown = expected;
    shown.erase("password_hash");
    EXPECT_EQ(reply["shared_folders"][id], shown);
    // The built-in folders are in the stored document as well, so equal sizes show that the reply
    // lists them beside the new one.
    EXPECT_EQ(reply["shared_folders"].size(), stored.size());
    EXPECT_FALSE(has_password_hash(reply["shared_folders"]));
    EXPECT_EQ(pushes(), std::vector<std::string>{id});
  }
}

TEST_F(FoldersManagement, AddRefusals) {
  const fs::path dir = home.path() / "pics";
  ASSERT_EQ(post("/api/folders/add", {{"name", "Pics"}, {"path", dir.string()}}).status, 200);
  // A regular file at the requested path makes creating a directory there fail.
  test::write_file(home.path() / "a-file", "x");
  stub.clear();

  expect_error(post("/api/folders/add", {{"name", " \t "}}), 400, "Folder name is required");
  expect_error(post("/api/folders/add", {{"name", "Again"}, {"path", dir.string()}}), 400,
               "That path is already shared");
  // The rest of this message depends on the system's error text, so only its start is compared.
  const auto on_file = post("/api/folders/add", {{"name", "F"}, {"path", (home.path() / "a-file").string()}});
  EXPECT_EQ(on_file.status, 400);
  EXPECT_TRUE(json_of(on_file)["error"].get<std::string>().starts_with("Could not create folder: "))
      << test::body_of(on_file);
  // Refused requests are not pushed.
  EXPECT_TRUE(pushes().empty());

  // The same directory written differently is another text, so another folder.
  EXPECT_EQ(post("/api/folders/add", {{"name", "Again"}, {"path", dir.string() + "/"}}).status, 200);

  // A relative path is created relative to the working directory and stored as sent.
  const fs::path cwd = fs::current_path();
  // The working directory belongs to the whole process, and the handler runs in this process, so
  // it sees the change. It is put back before the next ASSERT, which could otherwise leave the
  // test early and keep later tests in this temporary home.
  fs::current_path(home.path());
  const auto relative = post("/api/folders/add", {{"name", "Rel"}, {"path", "rel/dir"}});
  fs::current_path(cwd);
  ASSERT_EQ(relative.status, 200);
  EXPECT_TRUE(fs::is_directory(home.path() / "rel" / "dir"));
  EXPECT_EQ(stored_folders()[json_of(relative)["folder_id"].get<std::string>()]["path"], "rel/dir");
}

TEST_F(FoldersManagement, UpdateRenamesAndMoves) {
  // Update stores canonical paths, so the expected paths must start from the canonical home to
  // match as text.
  const fs::path one = fs::canonical(home.path()) / "one";
  const fs::path two = fs::canonical(home.path()) / "two";
  fs::create_directories(one);
  fs::create_directories(two);
  fs::create_directory_symlink(two, home.path() / "two-link");
  test::write_file(home.path() / "plain", "x");
  const std::string a = json_of(post("/api/folders/add", {{"name", "A"}, {"path", one.string()}}))["folder_id"];
  // This directory is not created by the test: add creates it. Update, in contrast, refuses a path
  // that does not exist.
  const fs::path b_dir = fs::canonical(home.path()) / "b";
  const std::string b = json_of(post("/api/folders/add", {{"name", "B"}, {"path", b_dir.string()}}))["folder_id"];
  stub.clear();

  // A blank name and no path: saved and pushed, nothing changed.
  const json before = stored_folders();
  // Add refuses a blank name, but update reads it as "keep the old name". The request still
  // succeeds and is still pushed.
  auto r = post("/api/folders/update", {{"folder_id", a}, {"name", "   "}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(stored_folders(), before);
  EXPECT_EQ(pushes(), std::vector<std::string>{a});

  // Both the id and the name are trimmed before use, so an id with blanks around it finds the
  // folder.
  r = post("/api/folders/update", {{"folder_id", " " + a + " "}, {"name", "  Renamed "}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(stored_folders()[a]["name"], "Renamed");
  EXPECT_EQ(json_of(r)["shared_folders"][a]["name"], "Renamed");

  // A path is stored in its canonical form: trailing separator dropped, links resolved.
  ASSERT_EQ(post("/api/folders/update", {{"folder_id", a}, {"path", (home.path() / "two-link").string() + "/"}}).status,
            200);
  EXPECT_EQ(stored_folders()[a]["path"], two.string());
  // Its own path again is fine; another folder's is not.
  EXPECT_EQ(post("/api/folders/update", {{"folder_id", a}, {"path", two.string()}}).status, 200);
  // Moving back also shows that a path given up by an earlier move can be taken again.
  ASSERT_EQ(post("/api/folders/update", {{"folder_id", a}, {"path", one.string()}}).status, 200);
  expect_error(post("/api/folders/update", {{"folder_id", a}, {"path", b_dir.string()}}), 400,
               "Folder path already in use");

  // The path checks come before the folder is looked up.
  expect_error(post("/api/folders/update", {{"folder_id", "nope"}, {"path", (home.path() / "missing").string()}}), 400,
               "Folder path does not exist");
  // The folder id is valid here, so the regular file is the only reason to refuse.
  expect_error(post("/api/folders/update", {{"folder_id", a}, {"path", (home.path() / "plain").string()}}), 400,
               "Path is not a directory");
  // This directory exists and is free since the folder moved back, so the path checks pass and the
  // unknown id is what gets refused.
  expect_error(post("/api/folders/update", {{"folder_id", "nope"}, {"path", two.string()}}), 404, "Folder not found");
  expect_error(post("/api/folders/update", {{"folder_id", "nope"}}), 404, "Folder not found");
  // A blank id is a malformed request and gives 400, where an unknown id gives 404.
  expect_error(post("/api/folders/update", {{"folder_id", " "}}), 400, "Folder ID is required");
  // None of the requests aimed at the first folder may have touched the second.
  EXPECT_EQ(stored_folders()[b]["name"], "B");
}

TEST_F(FoldersManagement, RemoveAndSetDefault) {
  const std::string def = default_id();
  const fs::path dir = home.path() / "keep";
  const std::string id = json_of(post("/api/folders/add", {{"name", "Keep"}, {"path", dir.string()}}))["folder_id"];
  // Puts content in the shared directory, to show below that removal drops the configuration entry
  // and not the files.
  test::write_file(dir / "file.txt", "still here");
  stub.clear();

  // The default folder is refused by its role, not its id: another folder must become the default
  // before this one could go.
  expect_error(post("/api/folders/remove", {{"folder_id", def}}), 400, "Cannot remove default folder");
  expect_error(post("/api/folders/remove", {{"folder_id", "nope"}}), 404, "Folder not found");
  expect_error(post("/api/folders/remove", {{"folder_id", ""}}), 400, "Folder ID is required");

  auto r = post("/api/folders/remove", {{"folder_id", " " + id}});
  ASSERT_EQ(r.status, 200);
  EXPECT_FALSE(json_of(r)["shared_folders"].contains(id));
  EXPECT_FALSE(stored_folders().contains(id));
  EXPECT_EQ(test::read_file(dir / "file.txt"), "still here");  // nothing on disk is touched

  // A removed built-in folder is absent from the reply and comes back on the next load.
  r = post("/api/folders/remove", {{"folder_id", "backups_mirror"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_FALSE(json_of(r)["shared_folders"].contains("backups_mirror"));
  // folders() goes through the loading code, which restores the built-in entry; parsing the file
  // alone would not.
  EXPECT_TRUE(folders().contains("backups_mirror"));
  EXPECT_TRUE(pushes().empty());  // removal is never pushed

  // The stub needs no clearing here, because the line above showed that it holds no pushes. The
  // list checked below is therefore this request's alone.
  r = post("/api/folders/set-default", {{"folder_id", "received_inbox"}});
  ASSERT_EQ(r.status, 200);
  // Collects every default instead of looking at one folder, so a second one left behind would
  // show.
  std::vector<std::string> defaults;
  const json stored = stored_folders();
  for (const auto& [fid, f] : stored.items())
    if (f["is_default"] == true) defaults.push_back(fid);
  EXPECT_EQ(defaults, std::vector<std::string>{"received_inbox"});
  EXPECT_EQ(stored_folders()[def]["is_default"], false);
  EXPECT_EQ(pushes(), std::vector<std::string>{"received_inbox"});  // the former default is not pushed
  expect_error(post("/api/folders/set-default", {{"folder_id", "nope"}}), 404, "Folder not found");
}

TEST_F(FoldersManagement, AccountFolderPath) {
  auto r = get("/api/folders/account-path");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json_of(r),
            json({{"account_folder_path", files::account_root_dir(email).string()}, {"status", "success"}}));
  EXPECT_FALSE(fs::exists(files::account_root_dir(email)));  // neither created nor checked

  // Signed out, this route still answers 200 and reports the problem in the body, unlike the other
  // routes of this area, which give 401.
  sign_out();
  r = get("/api/folders/account-path");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json_of(r), json({{"account_folder_path", ""}, {"message", "No account logged in"}, {"status", "error"}}));
}

// Every route of this area serves only this device's own user, and only while someone is signed in.
TEST_F(FoldersManagement, CallerAndSignInChecks) {
  // The ids are made up. The test looks at which check answers, so each body only has to carry the
  // fields its route needs.
  const std::vector<std::pair<std::string, json>> posts = {
      {"/api/folders/add", {{"name", "x"}}},
      {"/api/folders/update", {{"folder_id", "x"}}},
      {"/api/folders/remove", {{"folder_id", "x"}}},
      {"/api/folders/set-default", {{"folder_id", "x"}}},
      {"/api/folders/set-permissions", {{"folder_id", "x"}}},
      {"/api/folders/share-with-device", {{"folder_id", "x"}, {"device_id", "y"}}},
      {"/api/folders/unshare-with-device", {{"folder_id", "x"}, {"device_id", "y"}}},
      {"/api/folders/set-password", {{"folder_id", "x"}}},
  };
  const std::vector<std::string> gets = {"/api/folders/permissions/x", "/api/folders/account-path"};
  // A null body selects GET. Extra headers are appended to those the request already has.
  auto from = [&](const std::string& target, const json* body, const std::string& peer,
                  std::vector<std::pair<std::string, std::string>> headers) {
    test::Call c = body ? test::post_json(target, body->dump(), peer) : test::Call{"GET", target, peer, {}, ""};
    for (auto& h : headers) c.headers.push_back(h);
    return call(c);
  };
  const std::string session = "0123456789abcdef0123456789abcdef";
  access::add_ui_session_token(session);
  for (const auto& [target, body] : posts) {
    SCOPED_TRACE(target);
    expect_error(from(target, &body, "192.168.1.20", {}), 403, "Local access only");
    // A browser on this machine also connects from loopback, so the peer address cannot tell a
    // foreign page from the device's own. The Origin here, and the Host in the next request, do.
    expect_error(from(target, &body, "127.0.0.1", {{"Origin", "http://evil.example"}}), 403, "Local access only");
    expect_error(from(target, &body, "127.0.0.1", {{"Host", "evil.example:8080"}}), 403, "Local access only");
    // Only the caller check is of interest: past it the answer depends on the route, such as
    // success for add or 404 for an unknown folder.
    EXPECT_NE(from(target, &body, "192.168.1.20", {{"x-session-token", session}}).status, 403);
  }
  for (const auto& target : gets) {
    SCOPED_TRACE(target);
    expect_error(from(target, nullptr, "192.168.1.20", {}), 403, "Local access only");
    EXPECT_NE(from(target, nullptr, "192.168.1.20", {{"x-session-token", session}}).status, 403);
  }

  sign_out();
  // The add request with the session token was let through above and pushed, so that record must
  // go before the final check.
  stub.clear();
  // Loopback without foreign headers passes the caller check, so the 401 comes from the missing
  // account.
  for (const auto& [target, body] : posts) expect_error(from(target, &body, "127.0.0.1", {}), 401, "Not logged in");
  // The account path route is left out, since it answers 200 when signed out.
  expect_error(from("/api/folders/permissions/x", nullptr, "127.0.0.1", {}), 401, "Not logged in");
  EXPECT_TRUE(pushes().empty());
}

TEST_F(FoldersManagement, PermissionSyncIsPushedExactlyWhenAFolderChanges) {
  const std::string added = json_of(post("/api/folders/add", {{"name", "S"}}))["folder_id"];
  const auto requests = stub.requests_to("POST", "/api/folders/sync-permissions");
  // Stops the test on any other count, because the first element is read next.
  ASSERT_EQ(requests.size(), 1u);
  const auto& push = requests[0];
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(push.header("authorization").rfind("Bearer ", 0), 0u);
  // Resolving the header to an account shows that the token is one the stub issued, not just text
  // in the right form.
  EXPECT_TRUE(stub.account_for_header(push.header("authorization")).has_value());
  EXPECT_EQ(push.header("user-agent"), "");
  const json document = json::parse(push.body);
  EXPECT_EQ(document["device_id"], config::local_device_id());
  EXPECT_EQ(document["folder_id"], added);
  EXPECT_EQ(document["folder_name"], "S");
  EXPECT_EQ(document["permissions"]["type"], "account_wide");
  // In the pushed document this flag sits inside the permissions, while the stored folder keeps it
  // beside them.
  EXPECT_EQ(document["permissions"]["password_protected"], false);

  stub.clear();
  struct Step {
    std::string target;
    json body;
    std::vector<std::string> pushed;
  };
  // The steps run in order on the same folder and depend on each other. The password is set before
  // it is verified, and the default moves to received_inbox before the removal, which would be
  // refused for a default folder.
  const std::vector<Step> steps = {
      {"/api/folders/update", {{"folder_id", added}, {"name", "T"}}, {added}},
      {"/api/folders/set-default", {{"folder_id", added}}, {added}},
      {"/api/folders/set-permissions", {{"folder_id", added}, {"permissions", {{"type", "private"}}}}, {added}},
      {"/api/folders/share-with-device", {{"folder_id", added}, {"device_id", "dev-a"}}, {added}},
      {"/api/folders/unshare-with-device", {{"folder_id", added}, {"device_id", "dev-a"}}, {added}},
      {"/api/folders/set-password", {{"folder_id", added}, {"password", "pw"}}, {}},
      {"/api/folders/verify-password", {{"folder_id", added}, {"password", "pw"}}, {}},
      {"/api/folders/set-default", {{"folder_id", "received_inbox"}}, {"received_inbox"}},
      {"/api/folders/remove", {{"folder_id", added}}, {}},
      {"/api/folders/update", {{"folder_id", "gone"}}, {}},  // refused: nothing to push
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.target + " " + step.body.dump());
    // Cleared for each step, so a push is charged to the request that caused it.
    stub.clear();
    post(step.target, step.body);
    EXPECT_EQ(pushes(), step.pushed);
  }
  stub.clear();
  get("/api/folders/permissions/received_inbox");
  get("/api/folders/account-path");
  EXPECT_TRUE(pushes().empty());
}

TEST_F(FoldersManagement, FailedPushDoesNotChangeTheAnswer) {
  for (const int status : {401, 500}) {
    // The status is part of the folder name, giving P401 and P500, so the second add does not
    // clash with the first one's directory.
    stub.set_forced_status("POST", "/api/folders/sync-permissions", status);
    const auto r = post("/api/folders/add", {{"name", "P" + std::to_string(status)}});
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(stored_folders().contains(json_of(r)["folder_id"].get<std::string>()));
  }
  // The stub records a push even when it answers with an error. Two entries for two adds mean that
  // each was tried once and not repeated.
  EXPECT_EQ(pushes().size(), 2u);
}

TEST_F(FoldersManagement, ConcurrentChangesLoseNothing) {
  // Looking up the default loads the configuration first, so the built-in folders exist before the
  // threads start.
  const std::string def = default_id();
  constexpr int THREADS = 8;
  std::vector<std::thread> threads;
  // Sized in advance so that threads never grow it. Each thread writes its own two slots, for
  // example 6 and 7 for t = 3, and needs no lock.
  std::vector<int> statuses(THREADS * 2);
  // The lambda takes t by value because the loop changes it while earlier threads may still be
  // running.
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&, t] {
      statuses[t * 2] = post("/api/folders/add", {{"name", "Folder " + std::to_string(t)}}).status;
      statuses[t * 2 + 1] =
          post("/api/folders/share-with-device", {{"folder_id", def}, {"device_id", "dev-" + std::to_string(t)}})
              .status;
    });
  // The results may be read only after all threads have ended.
  for (auto& th : threads) th.join();
  for (const int s : statuses) EXPECT_EQ(s, 200);
  const json stored = stored_folders();
  // The 3 folders already there plus 8 added make 11. If two requests had read the same old
  // configuration and both saved, one change would be lost and the count lower.
  EXPECT_EQ(stored.size(), 3u + THREADS);
  // All threads change the same folder here, so its device list must hold 8 entries, one from
  // each.
  EXPECT_EQ(stored[def]["permissions"]["allowed_devices"].size(), static_cast<std::size_t>(THREADS));
}

}  // namespace
