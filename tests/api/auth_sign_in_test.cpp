/*
 * Tests the node's sign-in routes: one login route for both account and device logins, then
 * signup, token checks and logout. A login with a non-blank e-mail goes to the account server,
 * here a stub, and its reply becomes the stored session. Without an e-mail it is a device login,
 * which the node checks itself; that needs an account session first and yields a session token for
 * use from other computers. The device tests therefore call sign_in() and save device credentials
 * before they log in. The error tests compare the stored session before and after, since a failed
 * attempt must leave it as it was.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "access/callers.h"
#include "auth/account_client.h"
#include "auth/account_session.h"
#include "auth/device_credentials.h"
#include "auth/handlers.h"
#include "auth/login_backoff.h"
#include "auth/password_hash.h"
#include "auth_fixture.h"

using namespace tessary;
using nlohmann::json;
using test::REMOTE_PEER;

namespace {

const std::string LOGIN = "/api/auth/login";

class AuthSignIn : public test::AuthFixture {
 protected:
  // The account exists on the stub before each test, but nobody is signed in on the node until the
  // test does so.
  void SetUp() override { stub.add_account("ada@example.com", "correct horse"); }
  // The defaults match the account added in SetUp, so a call without arguments is a login the stub
  // accepts unless a fault is set.
  json login_body(const std::string& email = "ada@example.com", const std::string& password = "correct horse") {
    return {{"email", email}, {"password", password}};
  }
};

// The extra username shows that a given e-mail decides for the account login and that the username
// is not sent on.
TEST_F(AuthSignIn, AccountLoginStoresTheServersReply) {
  const auto r = post(LOGIN, {{"email", "ADA@example.com"}, {"password", "correct horse"}, {"username", "ignored"}});
  ASSERT_EQ(r.status, 200) << r.body;
  // Compared as text, so the order of the keys is fixed as well: they come sorted by name.
  EXPECT_EQ(r.body, R"({"device_tied_to_account":true,"email":"ada@example.com","is_account_login":true,)"
                    R"("message":"Account login successful","success":true})");
  const auto sent = stub.requests_to("POST", LOGIN);
  ASSERT_EQ(sent.size(), 1u);
  // The node adds client itself and sends the e-mail as typed, capitals included.
  EXPECT_EQ(json::parse(sent[0].body),
            json({{"client", "app"}, {"email", "ADA@example.com"}, {"password", "correct horse"}}));
  EXPECT_EQ(sent[0].header("user-agent"), "Tessary/1.0");
  EXPECT_EQ(sent[0].header("authorization"), "");

  // The e-mail and user id stored are those the server sent, not those typed.
  const auto session = auth::load_account_session();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->email, "ada@example.com");
  EXPECT_EQ(session->user_id, stub.account("ada@example.com")->user_id);
  // Asks the stub whose token this is, which proves that the stored token is one it issued.
  EXPECT_EQ(stub.account_for_header("Bearer " + session->access_token), "ada@example.com");
}

// An older session is in place from the start, because leaving it alone can only be shown when
// there is one to lose. Every failure is answered with 401, whatever status the server gave.
TEST_F(AuthSignIn, ClientErrorTableLeavesThePreviousSessionAlone) {
  store_session("previous-token", "old@example.com");
  const std::string before = session_text();

  struct Case {
    std::string name;
    test::StubFault fault;
    std::string error;                                        // exact, or a prefix when it ends with ": "
    std::optional<std::chrono::milliseconds> client_timeout;  // the node's own limit otherwise
  };
  const auto with = [](int status, std::optional<std::string> body, std::string type = "application/json") {
    return test::StubFault::reply(status, std::move(body), std::move(type));
  };
  const auto dropped = test::StubFault::dropped();
  const auto slow = test::StubFault::delayed(std::chrono::seconds(20));
  // A detail counts only when it is a string, and then even an empty one is passed on; without one
  // the text falls back to the status code. A 200 alone is not success: members of the wrong type,
  // a token given twice or an array around the object are refused as unexpected. An empty token
  // has the right shape, so it gets a message of its own.
  const std::vector<Case> cases = {
      {"detail passed through", with(401, R"({"detail":"Incorrect email or password"})"),
       "Incorrect email or password"},
      {"empty detail", with(400, R"({"detail":""})"), ""},
      {"HTML 500", with(500, "<html><body>Internal Server Error</body></html>", "text/html"),
       "Authentication failed (HTTP 500)"},
      {"detail as an object", with(403, R"({"detail":{"msg":"no"}})"), "Authentication failed (HTTP 403)"},
      {"no body", with(404, ""), "Authentication failed (HTTP 404)"},
      {"empty token", with(200, R"({"access_token":"","email":"x@y.z"})"), "Server did not return an access token"},
      {"no token", with(200, R"({"email":"x@y.z"})"), "Unexpected server response: "},
      {"user_id a number", with(200, R"({"access_token":"t","user_id":12})"), "Unexpected server response: "},
      {"expires_in a string", with(200, R"({"access_token":"t","expires_in":"3600"})"), "Unexpected server response: "},
      {"token twice", with(200, R"({"access_token":"t","access_token":"u"})"), "Unexpected server response: "},
      {"not JSON", with(200, "OK"), "Unexpected server response: "},
      {"array", with(200, R"([{"access_token":"t"}])"), "Unexpected server response: "},
      {"connection dropped", dropped, "Could not reach auth server: "},
      // Only the server that never answers meets an impatient client; the megabyte replies keep the node's limit.
      {"no answer in time", slow, "Could not reach auth server: ", std::chrono::milliseconds(300)},
      // The server answered; only its reply was too long to take.
      {"reply over the cap", with(200, R"({"access_token":")" + std::string(5u << 20, 'x') + R"("})"),
       "Unexpected server response: response body too large"},
      {"refusal over the cap", with(401, std::string(5u << 20, ' ')), "Authentication failed (HTTP 401)"},
  };
  // The two replies past the cap differ by status: a 401 is a refusal even without its body, while
  // a 200 is of no use when the token cannot be read.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stub.set_fault("POST", LOGIN, c.fault);
    auth::override_account_timeouts(c.client_timeout);
    const auto r = post(LOGIN, login_body());
    EXPECT_EQ(r.status, 401);
    const std::string error = json_of(r)["error"];
    // The empty text of the "empty detail" row takes the exact branch, so the error must really be
    // empty; as a prefix it would match anything.
    if (c.error.ends_with(": "))
      EXPECT_THAT(error, ::testing::StartsWith(c.error));
    else
      EXPECT_EQ(error, c.error);
    // The login body holds the password, and no error text may quote it.
    EXPECT_EQ(error.find("correct horse"), std::string::npos);
    EXPECT_EQ(session_text(), before);
  }

  stub.clear_faults();
  // The new address must count at the very next login. If the node kept the old one, the stub, now
  // without faults, would accept the login and the 401 would not come.
  home.set_env("AUTH_SERVER_URL", "http://127.0.0.1:" + std::to_string(test::closed_port()));
  const auto r = post(LOGIN, login_body());
  EXPECT_EQ(r.status, 401);
  EXPECT_THAT(json_of(r)["error"].get<std::string>(), ::testing::StartsWith("Could not reach auth server: "));
  EXPECT_EQ(session_text(), before);
}

// The account key needs an e-mail from the server. Without one the session still has a token and
// counts as signed in, and the e-mail typed at login does not take its place.
TEST_F(AuthSignIn, ReplyWithoutEmailSignsInWithoutAnAccountKey) {
  test::StubFault fault;
  fault.body = R"({"access_token":"t-1","token_type":"bearer","user_id":"u-9"})";
  stub.set_fault("POST", LOGIN, fault);
  const auto r = post(LOGIN, login_body());
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json_of(r)["email"], nullptr);
  EXPECT_TRUE(auth::has_account_session());
  EXPECT_EQ(auth::account_access_token(), "t-1");
  EXPECT_EQ(auth::account_key(), std::nullopt);
}

// The status tells which check stopped the login: 400 for missing fields, 403 for the caller's
// address or a device login with no account, 401 for the server's refusal. Nobody gets signed in
// during this test, and the device login row relies on that.
TEST_F(AuthSignIn, LoginBranchesTable) {
  struct Case {
    std::string name;
    json body;
    std::string peer;
    int status;
    std::string error;
  };
  // Null and blank e-mails both count as not given, so those rows fall to the device login and get
  // the message that names the username.
  const std::vector<Case> cases = {
      {"empty object", json::object(), "127.0.0.1", 400, "Username and password are required"},
      {"blank e-mail is a device login",
       {{"email", " \t "}, {"password", "x"}},
       "127.0.0.1",
       400,
       "Username and password are required"},
      {"nulls",
       {{"email", nullptr}, {"username", nullptr}, {"password", nullptr}},
       "127.0.0.1",
       400,
       "Username and password are required"},
      {"e-mail without password", {{"email", "ada@example.com"}}, "127.0.0.1", 400, "Email and password are required"},
      {"e-mail with empty password",
       {{"email", "ada@example.com"}, {"password", ""}},
       "127.0.0.1",
       400,
       "Email and password are required"},
      {"account login from another computer", login_body(), REMOTE_PEER, 403, "Local access only"},
      {"device login, nobody signed in",
       {{"username", "admin"}, {"password", "secret1"}},
       REMOTE_PEER,
       403,
       "Account login required. Please login with your account first, then you can use device login."},
      {"wrong account password", login_body("ada@example.com", "wrong"), "127.0.0.1", 401,
       "Incorrect email or password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = post(LOGIN, c.body, c.peer);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(json_of(r), json({{"error", c.error}}));
  }
  // Only the wrong password reached the server; a blank password counts as given.
  EXPECT_EQ(stub.requests_to("POST", LOGIN).size(), 1u);
  // Two spaces are not treated as empty the way a blank e-mail is: the request goes out and the
  // server refuses it, which moves the count from 1 to 2.
  EXPECT_EQ(post(LOGIN, login_body("ada@example.com", "  ")).status, 401);
  EXPECT_EQ(stub.requests_to("POST", LOGIN).size(), 2u);
  EXPECT_FALSE(auth::has_account_session());
}

// The account session and the saved credentials are both preconditions of a device login. A second
// login gives a new token and leaves the first one valid.
TEST_F(AuthSignIn, DeviceLoginIssuesSessionTokens) {
  sign_in();
  ASSERT_TRUE(auth::save_device_credentials("admin", "secret1").ok());

  const json creds = {{"username", "admin"}, {"password", "secret1"}};
  // One wrong try from the address that logs in next: a single failure does not yet hold up the
  // right password.
  EXPECT_EQ(post(LOGIN, {{"username", "admin"}, {"password", "secret2"}}, "192.168.1.31").status, 401);
  const auto first = post(LOGIN, creds, "192.168.1.31");
  ASSERT_EQ(first.status, 200) << first.body;
  const json reply = json_of(first);
  const std::string token = reply["session_token"];
  EXPECT_THAT(token, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(reply, json({{"account_logged_in", true},
                         {"message", "Device login successful"},
                         {"session_token", token},
                         {"status", "success"},
                         {"username", "admin"}}));
  const std::string second = json_of(post(LOGIN, creds, "192.168.1.32"))["session_token"];
  EXPECT_NE(second, token);

  // Both open the UI's routes from another computer and both verify.
  for (const auto& t : {token, second}) {
    // This route answers another computer with 403 unless the header carries a live token, so the
    // 200 is the token's doing. verify-token takes the token from the query instead.
    EXPECT_EQ(get("/api/auth/device-credentials-status", REMOTE_PEER, {{"X-Session-Token", t}}).status, 200);
    EXPECT_EQ(get("/api/auth/verify-token?token=" + t).body, R"({"valid":true})");
  }
  // %20 decodes to a space at the end, and the token is not trimmed before the lookup, so it no
  // longer matches.
  EXPECT_EQ(get("/api/auth/verify-token?token=" + token + "%20").body, R"({"valid":false})");
  EXPECT_EQ(get("/api/auth/verify-token").body, R"({"valid":false})");
}

// Failures are counted by peer address: the one that failed has to wait, while its neighbour logs
// in at once with the same credentials.
TEST_F(AuthSignIn, FailedDeviceLoginsBackOffPerAddress) {
  sign_in();
  ASSERT_TRUE(auth::save_device_credentials("admin", "secret1").ok());
  const std::string attacker = "192.168.1.66";
  // All five wrong guesses are still checked and answered 401; the wait begins with the sixth try.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(post(LOGIN, {{"username", "admin"}, {"password", "guess" + std::to_string(i)}}, attacker).status, 401);
  // Now even the right password waits, without being checked.
  const auto r = post(LOGIN, {{"username", "admin"}, {"password", "secret1"}}, attacker);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.headers.get("Retry-After"), "1");
  EXPECT_THAT(json_of(r)["error"].get<std::string>(), ::testing::StartsWith("Too many failed logins"));
  EXPECT_EQ(post(LOGIN, {{"username", "admin"}, {"password", "secret1"}}, "192.168.1.67").status, 200);
}

// With every password ticket taken, a login is turned away with the same 429 and Retry-After as
// during a back-off. No failure is recorded for the address, because the password was not checked
// and a busy node says nothing about the caller.
TEST_F(AuthSignIn, DeviceLoginsBeyondTheQueueAreTurnedAwayUncounted) {
  sign_in();
  ASSERT_TRUE(auth::save_device_credentials("admin", "secret1").ok());
  // The tickets have to stay alive in this vector. If each were dropped at once, its place would
  // be free again and the loop below would not end.
  std::vector<auth::PasswordTicket> held;
  while (auto ticket = auth::PasswordTicket::try_admit()) held.push_back(std::move(*ticket));
  const auto r = post(LOGIN, {{"username", "admin"}, {"password", "wrong"}}, "192.168.1.68");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.headers.get("Retry-After"), "1");
  EXPECT_EQ(auth::device_login_backoff().failures("192.168.1.68"), 0);
  // Destroying the tickets frees their places, and the same address gets in at once, with no wait
  // left over.
  held.clear();
  EXPECT_EQ(post(LOGIN, {{"username", "admin"}, {"password", "secret1"}}, "192.168.1.68").status, 200);
}

// The length rule counts UTF-8 bytes: three euro signs are 3 x 3 = 9 bytes and pass, three
// accented letters are 3 x 2 = 6 and fail. The limit itself is allowed, as 7 digits are refused
// and 8 are sent.
TEST_F(AuthSignIn, SignupRulesCountBytes) {
  struct Case {
    std::string password;
    bool sent;
  };
  const std::vector<Case> cases = {
      {"1234567", false}, {"12345678", true}, {"\u20ac\u20ac\u20ac", true}, {"\u00e9\u00e9\u00e9", false}, {"", false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    // Each row needs a new address, because the server refuses an e-mail that already has an
    // account.
    const std::string email = "new" + std::to_string(n++) + "@example.com";
    // The log has to start empty, or a refused row would see the request of an accepted row before
    // it.
    stub.clear();
    const auto r = post("/api/auth/signup", {{"email", email}, {"password", c.password}});
    if (c.sent) {
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(json_of(r), json({{"email", email},
                                  {"message", "Account created successfully"},
                                  {"success", true},
                                  {"user_id", stub.account(email)->user_id}}));
      // Signup also signs in: the new account is the node's session right away, in place of the
      // one from an earlier row.
      EXPECT_EQ(auth::account_key(), email);
    } else {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(json_of(r), json({{"error", "Password must be at least 8 characters"}}));
      EXPECT_TRUE(stub.requests().empty());
    }
  }
}

// A blank optional field is left out, but one with content is sent untrimmed: the name disappears,
// while " +44 1 " keeps its outer spaces.
TEST_F(AuthSignIn, SignupSendsOnlyGivenOptionalFields) {
  ASSERT_EQ(post("/api/auth/signup",
                 {{"email", "b@example.com"}, {"password", "password1"}, {"name", " \t "}, {"phone", " +44 1 "}})
                .status,
            200);
  EXPECT_EQ(json::parse(stub.requests_to("POST", "/api/auth/register").at(0).body),
            json({{"email", "b@example.com"}, {"password", "password1"}, {"phone", " +44 1 "}}));

  // The server's refusal is the answer, and the session of b@ stays.
  const std::string before = session_text();
  const auto again = post("/api/auth/signup", {{"email", "b@example.com"}, {"password", "password1"}, {"name", "B"}});
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(json_of(again), json({{"error", "An account with this e-mail already exists"}}));
  EXPECT_EQ(session_text(), before);

  EXPECT_EQ(post("/api/auth/signup", {{"email", "c@example.com"}, {"password", "password1"}}, REMOTE_PEER).status, 403);
  // A missing password is a fault in the body's shape and gives 422, unlike the empty one above,
  // which gives 400.
  EXPECT_EQ(post("/api/auth/signup", {{"email", "c@example.com"}}).status, 422);
}

// Logout takes a local caller or a live session token. It ends the account session, the session
// tokens already given out and, through the hook, the cached device ids.
TEST_F(AuthSignIn, LogoutEndsEverything) {
  std::atomic<int> cleared{0};
  // The hook outlives this test unless it is unset and holds a reference to a local counter, so
  // the last line has to clear it; otherwise a later logout would write to a dead variable.
  auth::set_clear_cached_device_ids([&] { ++cleared; });

  sign_in();
  ASSERT_TRUE(auth::save_device_credentials("admin", "secret1").ok());
  const std::string token =
      json_of(post(LOGIN, {{"username", "admin"}, {"password", "secret1"}}, "192.168.1.40"))["session_token"];
  // Makes sure there is a real token, because the 403 and the false further down would also come
  // out for an empty one.
  ASSERT_EQ(token.size(), 32u);

  // Another computer without a session cannot sign this device out.
  EXPECT_EQ(post("/api/auth/logout", json::object(), REMOTE_PEER).status, 403);
  EXPECT_TRUE(auth::has_account_session());

  // With its session token it can.
  const auto r = post("/api/auth/logout", json::object(), REMOTE_PEER, {{"x-session-token", token}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"message":"Logged out successfully","status":"success"})");
  EXPECT_FALSE(auth::has_account_session());
  EXPECT_EQ(cleared, 1);
  EXPECT_EQ(get("/api/auth/device-credentials-status", REMOTE_PEER, {{"x-session-token", token}}).status, 403);
  EXPECT_EQ(get("/api/auth/verify-token?token=" + token).body, R"({"valid":false})");
  // The account server was never asked.
  EXPECT_TRUE(stub.requests().empty());

  // Logging out with nobody signed in still succeeds and runs the hook again.
  EXPECT_EQ(post("/api/auth/logout", json::object()).status, 200);
  EXPECT_EQ(cleared, 2);
  auth::set_clear_cached_device_ids({});
}

}  // namespace
