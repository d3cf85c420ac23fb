/*
 * Tests what the node reports about its sign-in state and how the device login and its lock are
 * set and removed. The status tests put session, credentials and settings in place directly and
 * read the result through the routes, so each answer has to follow the stored state. The health
 * test points the node at a stub server and varies its reply. The device tests work the other way
 * round: they call the routes and then look at what was stored. A device login belongs to the
 * signed-in account, so sign_in() has to come before credentials can be saved.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "access/callers.h"
#include "auth/account_client.h"
#include "auth/account_session.h"
#include "auth/device_credentials.h"
#include "auth_fixture.h"
#include "config/data_folders.h"
#include "config/settings.h"

#include <filesystem>
#include <fstream>
#include <functional>

using namespace tessary;
using nlohmann::json;
using test::REMOTE_PEER;

namespace {

class AuthStatus : public test::AuthFixture {};

// Builds the whole expected reply. The e-mail and the login flags stand both at the top and under
// account_auth, and the two copies must agree. has_credentials and requires_auth also go together.
json auth_status(bool logged_in, const std::string& email, bool creds) {
  return {{"account_auth", {{"email", email}, {"is_logged_in", logged_in}, {"token_valid", logged_in}}},
          {"device_auth", {{"has_credentials", creds}, {"requires_auth", creds}}},
          {"email", email},
          {"is_logged_in", logged_in},
          {"token_valid", logged_in}};
}

// Whole objects are compared, so a member added to the reply breaks this test. The route also
// answers other computers, as the calls from REMOTE_PEER show.
TEST_F(AuthStatus, AccountStatusTable) {
  EXPECT_EQ(json_of(get("/api/auth/status", REMOTE_PEER)), auth_status(false, "", false));

  // A session without an e-mail and one with an empty e-mail look the same from outside: logged
  // in, with an empty string.
  store_session("tok", std::nullopt);
  EXPECT_EQ(json_of(get("/api/auth/status")), auth_status(true, "", false));
  store_session("tok", "");
  EXPECT_EQ(json_of(get("/api/auth/status")), auth_status(true, "", false));

  store_session("tok", "ada@example.com");
  // The path is built from the account's e-mail, so the file has to be written for the account of
  // the session just stored.
  const auto creds_file = config::device_credentials_path("ada@example.com");
  // Complete means a non-empty username with a non-empty password or password_hash. The form of
  // the hash plays no part here, as the short "$argon2id$x" counts. A file that is not JSON reads
  // as no credentials and does not make the route fail.
  const std::vector<std::pair<std::string, bool>> files = {
      {R"({"username":"admin","password":"p","account_email":"ada@example.com"})", true},
      {R"({"username":"admin","password":"","account_email":"ada@example.com"})", false},
      {R"({"username":"","password_hash":"$argon2id$x","account_email":"ada@example.com"})", false},
      {R"({"username":"admin","password_hash":"$argon2id$x","account_email":"ada@example.com"})", true},
      {"{", false},
  };
  for (const auto& [text, complete] : files) {
    test::write_file(creds_file, text);
    EXPECT_EQ(json_of(get("/api/auth/status", REMOTE_PEER)), auth_status(true, "ada@example.com", complete)) << text;
  }
}

TEST_F(AuthStatus, TokenOnlyForThisDeviceItself) {
  EXPECT_EQ(get("/api/auth/get-token").body, R"({"error":"Not logged in"})");
  EXPECT_EQ(get("/api/auth/get-token").status, 401);
  // A session with an e-mail but an empty token gives 401, the same as no session at all.
  store_session("", "ada@example.com");
  EXPECT_EQ(get("/api/auth/get-token").status, 401);

  store_session("tok-123", "ada@example.com");
  const auto own = get("/api/auth/get-token");
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(own.body, R"({"success":true,"token":"tok-123"})");

  // A live UI session from another computer does not get it, nor does a foreign page on loopback.
  access::add_ui_session_token("0123456789abcdef0123456789abcdef");
  for (const auto& [peer, headers] :
       std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>{
           {REMOTE_PEER, {{"x-session-token", "0123456789abcdef0123456789abcdef"}}},
           {REMOTE_PEER, {}},
           {"::ffff:127.0.0.1", {}},
           {"127.0.0.1", {{"Origin", "http://evil.example"}}},
       }) {
    const auto r = get("/api/auth/get-token", peer, headers);
    EXPECT_EQ(r.status, 403) << peer;
    EXPECT_EQ(r.body, R"({"error":"Local access only"})");
  }
}

// The route itself answers 200 whatever the server does. The outcome is in status: healthy,
// unhealthy or unreachable.
TEST_F(AuthStatus, ServerHealthTable) {
  // The two trailing slashes have to vanish: url is reported without them, and the request must
  // arrive as /health for the stub to find it.
  home.set_env("AUTH_SERVER_URL", stub.base_url() + "//");

  // Checks what the answers have in common while the address points at the stub. The closed port
  // at the end has a different url, so that case does not use this helper.
  auto health = [&] {
    const auto r = get("/api/auth/server-status", REMOTE_PEER);
    EXPECT_EQ(r.status, 200);
    json body = json_of(r);
    EXPECT_EQ(body["url"], stub.base_url());
    EXPECT_TRUE(body.contains("status"));
    return body;
  };

  json h = health();
  EXPECT_EQ(h["status"], "healthy");
  EXPECT_EQ(h["details"]["status"], "ok");
  EXPECT_TRUE(h["response_time"].is_number_integer());
  const auto sent = stub.requests_to("GET", "/health");
  ASSERT_EQ(sent.size(), 1u);
  // Unlike the account calls, the health request names no user agent.
  EXPECT_EQ(sent[0].header("user-agent"), "");
  EXPECT_EQ(sent[0].header("authorization"), "");

  test::StubFault fault;
  fault.body = R"({"z":1,"a":{"y":2,"b":3}})";
  stub.set_fault("GET", "/health", fault);
  // Searched in the raw text, because comparing parsed JSON would hide the order: the stub sends z
  // first, yet the details must have their keys sorted at both levels.
  EXPECT_EQ(
      test::body_of(get("/api/auth/server-status")).find(R"("details":{"a":{"b":3,"y":2},"z":1})") != std::string::npos,
      true);

  // A body that is not JSON does not count against the server; it only leaves the details empty.
  // An array, in the next case, is passed on as it is.
  fault.body = "up";
  stub.set_fault("GET", "/health", fault);
  h = health();
  EXPECT_EQ(h["status"], "healthy");
  EXPECT_EQ(h["details"], json::object());

  fault.body = "[1,\"two\"]";
  stub.set_fault("GET", "/health", fault);
  EXPECT_EQ(health()["details"], json::array({1, "two"}));

  // The status decides: a healthy answer with a body past the cap is healthy, without details.
  fault.body = "{\"pad\":\"" + std::string(2u << 20, 'x') + "\"}";
  // The padded object is valid JSON, so only its length, a little over 2 MiB, can cost it the
  // details.
  stub.set_fault("GET", "/health", fault);
  h = health();
  EXPECT_EQ(h["status"], "healthy");
  EXPECT_EQ(h["details"], json::object());

  // An error status still means that the server was reached, so the result is unhealthy with the
  // code in the text, and not unreachable.
  stub.set_forced_status("GET", "/health", 503);
  h = health();
  EXPECT_EQ(h["status"], "unhealthy");
  EXPECT_EQ(h["error"], "Health check failed with status 503");
  EXPECT_FALSE(h.contains("details"));

  test::StubFault slow;
  slow.delay = std::chrono::seconds(20);
  stub.set_fault("GET", "/health", slow);
  auth::override_account_timeouts(std::chrono::milliseconds(300));  // this case's own; the 2 MiB reply keeps the node's
  h = health();
  EXPECT_EQ(h["status"], "unreachable");
  EXPECT_FALSE(h["error"].get<std::string>().empty());
  // The time is reported even when no answer came.
  EXPECT_TRUE(h["response_time"].is_number_integer());

  // A failed connection gets the same status as an answer that does not come in time.
  home.set_env("AUTH_SERVER_URL", "http://127.0.0.1:" + std::to_string(test::closed_port()));
  const json closed = json_of(get("/api/auth/server-status"));
  EXPECT_EQ(closed["status"], "unreachable");
  EXPECT_THAT(closed["error"].get<std::string>(), ::testing::Not(::testing::IsEmpty()));
}

// ---------------------------------------------------------------------------------------------------------------
// Device credentials and the device lock.

class AuthDeviceLogin : public test::AuthFixture {
 protected:
  // Asks from loopback, since the route refuses another computer that has no session token.
  json creds_status() { return json_of(get("/api/auth/device-credentials-status")); }
};

// The bodies are valid and an account is signed in, so the peer is the one ground for refusal. The
// checks at the end show that nothing was stored on the way.
TEST_F(AuthDeviceLogin, EveryRouteRefusesOtherComputers) {
  sign_in();
  const std::vector<std::pair<std::string, json>> routes = {
      {"/api/auth/set-credentials", {{"username", "a"}, {"password", "b"}}},
      {"/api/auth/device-lock", {{"enabled", false}}},
      {"/api/auth/skip-device-login", json::object()},
      {"/api/auth/remove-credentials", json::object()},
  };
  for (const auto& [path, body] : routes) {
    const auto r = post(path, body, REMOTE_PEER);
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(r.body, R"({"error":"Local access only"})");
  }
  EXPECT_EQ(get("/api/auth/device-credentials-status", REMOTE_PEER).status, 403);
  EXPECT_FALSE(auth::load_device_credentials());
  EXPECT_EQ(config::load_settings().value(), json::object());
}

// Saving a device login does three things: it stores the credentials, switches the lock on and
// marks the onboarding as done. A refused request changes no settings, which the empty object
// after the blank cases shows.
TEST_F(AuthDeviceLogin, SetCredentialsSwitchesTheLockOn) {
  // With nobody signed in, account_email is an empty string, but a username that is not set is
  // null.
  EXPECT_EQ(creds_status(), json({{"account_email", ""}, {"has_credentials", false}, {"username", nullptr}}));
  auto r = post("/api/auth/set-credentials", {{"username", "admin"}, {"password", "secret1"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"No account logged in"})");

  sign_in();
  // The no-break space U+00A0 counts as blank, like the tab. A blank password is refused here,
  // whereas the account login passes it on to the server.
  for (const json& blank :
       {json{{"username", "  "}, {"password", "secret1"}}, json{{"username", "admin"}, {"password", "\t\u00a0"}}}) {
    r = post("/api/auth/set-credentials", blank);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error":"Username and password are required"})");
  }
  EXPECT_EQ(config::load_settings().value(), json::object());

  // Blanks matter only for the check above: the username is stored as typed, so " admin " verifies
  // and "admin" does not.
  r = post("/api/auth/set-credentials", {{"username", " admin "}, {"password", "secret1"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"message":"Device credentials saved","status":"success"})");
  EXPECT_TRUE(config::is_device_lock_enabled());
  EXPECT_TRUE(config::is_device_login_onboarded());
  EXPECT_EQ(creds_status(),
            json({{"account_email", "ada@example.com"}, {"has_credentials", true}, {"username", " admin "}}));
  EXPECT_FALSE(auth::verify_device_credentials("admin", "secret1"));
  EXPECT_TRUE(auth::verify_device_credentials(" admin ", "secret1"));
  // The file must not contain the plain password, although the right one verifies.
  EXPECT_EQ(test::read_file(config::device_credentials_path("ada@example.com")).find("secret1"), std::string::npos);
}

// Switching the lock on needs a complete device login, since there would be nothing to open it
// with; switching it off has no such condition.
TEST_F(AuthDeviceLogin, LockNeedsCompleteCredentials) {
  sign_in();
  auto r = post("/api/auth/device-lock", {{"enabled", true}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"Set a device login first, then enable the lock."})");
  // The file exists but has neither a password nor a hash, so the lock is refused and the username
  // is reported as null even though the file names one.
  test::write_file(config::device_credentials_path("ada@example.com"),
                   R"({"username":"admin","password":"","account_email":"ada@example.com"})");
  EXPECT_EQ(post("/api/auth/device-lock", {{"enabled", true}}).status, 400);
  EXPECT_EQ(creds_status(),
            json({{"account_email", "ada@example.com"}, {"has_credentials", false}, {"username", nullptr}}));

  r = post("/api/auth/device-lock", {{"enabled", false}});
  EXPECT_EQ(r.body, R"({"enabled":false,"status":"success"})");

  ASSERT_TRUE(auth::save_device_credentials("admin", "secret1").ok());
  r = post("/api/auth/device-lock", {{"enabled", true}});
  EXPECT_EQ(r.body, R"({"enabled":true,"status":"success"})");
  EXPECT_TRUE(config::is_device_lock_enabled());
  // Switching the lock on leaves the onboarding flag alone, unlike set-credentials, which sets
  // both.
  EXPECT_FALSE(config::is_device_login_onboarded());

  // The settings file cannot be written: the lock route says so.
  std::filesystem::remove_all(config::data_dir());
  // With a plain file in the folder's place, no settings file can be created below it, whatever
  // rights the user running the test has.
  test::write_file(config::data_dir(), "a file where the data folder should be");
  // Switching off needs no credentials, so the save is what fails here.
  r = post("/api/auth/device-lock", {{"enabled", false}});
  EXPECT_EQ(r.status, 400);
  EXPECT_THAT(json_of(r)["error"].get<std::string>(), ::testing::StartsWith("save settings: "));
}

// Both routes end with the lock off and the onboarding done; remove also deletes the credentials.
TEST_F(AuthDeviceLogin, SkipAndRemove) {
  sign_in();
  ASSERT_EQ(post("/api/auth/set-credentials", {{"username", "admin"}, {"password", "secret1"}}).status, 200);

  auto r = post("/api/auth/remove-credentials", json::object());
  EXPECT_EQ(r.body, R"({"message":"Device protection removed successfully","status":"success"})");
  EXPECT_FALSE(auth::load_device_credentials());
  EXPECT_FALSE(config::is_device_lock_enabled());
  EXPECT_TRUE(config::is_device_login_onboarded());

  // The removal has already left both settings as skip should leave them, so they are turned round
  // first; otherwise a skip that did nothing would pass.
  ASSERT_TRUE(config::set_device_lock_enabled(true).ok());
  ASSERT_TRUE(config::set_device_login_onboarded(false).ok());
  r = post("/api/auth/skip-device-login", json::object());
  EXPECT_EQ(r.body, R"({"status":"success"})");
  EXPECT_FALSE(config::is_device_lock_enabled());
  EXPECT_TRUE(config::is_device_login_onboarded());
  // Removing again, with nothing to remove, still succeeds.
  EXPECT_EQ(post("/api/auth/remove-credentials", json::object()).status, 200);
}

// The node keeps what it read of its state files between requests; an edit made outside it (an editor that
// rewrites in place, a tool that replaces the file by a rename, a removal) shows in the very next answer. The
// edits keep size and times alike, so that only a change notice can tell.
TEST_F(AuthStatus, StatusShowsOutsideEditsAtTheNextRequest) {
  namespace fs = std::filesystem;
  const auto status = [&] { return json_of(get("/api/status")); };
  const fs::path settings = config::settings_path();
  const fs::path session = auth::account_session_path();
  const fs::path creds = config::device_credentials_path("ada@example.com");
  // utimensat takes the access time first and the modification time second; both are fixed to the
  // same second.
  const timespec when[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
  // A failed ASSERT_EQ leaves only this lambda, so the test itself goes on.
  const auto keep_times = [&](const fs::path& p) { ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), when, 0), 0); };
  // Writes into the existing file, so its inode stays the same. The stream is a temporary that
  // closes at the end of its statement, before the times are set; a later write would move the
  // modification time again.
  const auto in_place = [&](const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    keep_times(p);
  };
  // The new file is made in the same folder, because a rename works only within one file system.
  // It gets its times before the move, so it is complete when it takes over the name.
  const auto by_rename = [&](const fs::path& p, const std::string& text) {
    const fs::path next = p.parent_path() / "incoming.tmp";
    test::write_file(next, text);
    keep_times(next);
    fs::rename(next, p);
  };

  test::write_file(settings, R"({"device_name":"Aaaa"})");
  keep_times(settings);
  // This first request matters: the node now holds the settings it read, so the edits below have
  // something outdated to replace.
  EXPECT_EQ(status()["device_name"], "Aaaa");
  EXPECT_EQ(status()["account_logged_in"], false);

  // The values describe the state after the edit as a whole and not just what changed, because
  // every step builds on the files left by the steps before it.
  struct Step {
    const char* name;
    std::function<void()> edit;
    std::string device_name;
    // Null means that nobody is signed in; the loop derives account_logged_in from it.
    json email;
    bool credentials;
  };
  // Rewritten texts keep their length: Aaaa, Bbbb and Cccc match, ada and bob match, and a space
  // after the empty password makes up for the missing p. Without a settings file the device name
  // falls back to the host's name.
  const std::vector<Step> steps = {
      {"settings rewritten in place", [&] { in_place(settings, R"({"device_name":"Bbbb"})"); }, "Bbbb", nullptr, false},
      {"settings replaced by a rename", [&] { by_rename(settings, R"({"device_name":"Cccc"})"); }, "Cccc", nullptr,
       false},
      {"session written from outside",
       [&] { test::write_file(session, R"({"access_token":"t","email":"ada@example.com"})"); }, "Cccc",
       "ada@example.com", false},
      {"device login added",
       [&] { test::write_file(creds, R"({"username":"u","password":"p","account_email":"ada@example.com"})"); }, "Cccc",
       "ada@example.com", true},
      {"device login emptied in place",
       [&] { in_place(creds, R"({"username":"u","password":"" ,"account_email":"ada@example.com"})"); }, "Cccc",
       "ada@example.com", false},
      {"session rewritten in place", [&] { in_place(session, R"({"access_token":"t","email":"bob@example.com"})"); },
       "Cccc", "bob@example.com", false},
      {"session replaced by a rename", [&] { by_rename(session, R"({"access_token":"t","email":"ada@example.com"})"); },
       "Cccc", "ada@example.com", false},
      {"settings removed", [&] { fs::remove(settings); }, config::host_name(), "ada@example.com", false},
      {"session removed", [&] { fs::remove(session); }, config::host_name(), nullptr, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.edit();
    // Asks twice: the first answer must already show the edit, and the second must stay the same
    // with no edit in between.
    for (int request = 0; request < 2; ++request) {
      const json reply = status();
      EXPECT_EQ(reply["device_name"], step.device_name);
      EXPECT_EQ(reply["account_email"], step.email);
      EXPECT_EQ(reply["account_logged_in"], !step.email.is_null());
      EXPECT_EQ(reply["has_device_credentials"], step.credentials);
    }
  }
}

}  // namespace
