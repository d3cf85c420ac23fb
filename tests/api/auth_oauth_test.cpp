#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "auth/account_session.h"
#include "auth_fixture.h"
#include "platform/opener.h"
#include "util/encoding.h"
#include "util/http_client.h"

using namespace tessary;
using nlohmann::json;
using test::REMOTE_PEER;

namespace {

class AuthOAuth : public test::AuthFixture {
 protected:
  void SetUp() override {
    // The address is recorded before the error is returned, so a test can still read the nonce of
    // a sign-in whose browser failed to open. The lambda holds `this`, so TearDown has to replace
    // it before the fixture is destroyed.
    platform::set_opener_source([this](const std::string& target) -> Result<void> {
      std::lock_guard guard(lock);
      opened.push_back(target);
      if (!open_error.empty()) return error(open_error);
      return ok();
    });
  }
  void TearDown() override { platform::set_opener_source({}); }

  std::string start(const std::string& provider = "google") {
    const auto r = post("/api/auth/oauth/start", {{"provider", provider}});
    EXPECT_EQ(r.status, 200) << r.body;
    return json_of(r)["nonce"];
  }
  // A pending answer leaves the sign-in in place, but a finished one is handed out once; a second
  // poll for it answers "unknown".
  json poll(const std::string& nonce, const std::string& peer = "127.0.0.1") {
    return json_of(get("/api/auth/oauth/poll?s=" + nonce, peer));
  }
  // The browser's part: the account server's start page, and the node's callback it is sent back to.
  server::HttpResponse browse(const std::string& address) {
    util::HttpRequest request;
    request.url = address;
    const auto page = util::http_request(request);
    EXPECT_TRUE(page.ok());
    // The redirect itself must be visible here, so this relies on the client returning the 302
    // instead of following it.
    EXPECT_EQ(page->status, 302) << page->body;
    const std::string location = page->header("Location").value_or("");
    const std::string node = "http://127.0.0.1:8080";
    EXPECT_TRUE(location.starts_with(node)) << location;
    return get(location.substr(node.size()), "127.0.0.1");
  }
  std::string callback(const std::string& query) { return test::body_of(get("/api/auth/oauth/callback" + query)); }
  std::string last_opened() {
    std::lock_guard guard(lock);
    return opened.empty() ? "" : opened.back();
  }
  // Searches for "<h2" without the closing bracket so that attributes in the tag do not matter:
  // <h2 class="x">Hi</h2> gives "Hi". Without a heading the npos arithmetic wraps round and the
  // whole page comes back, which then shows up in the failed comparison.
  static std::string message_of(const std::string& page) {
    const auto a = page.find("<h2");
    const auto b = page.find('>', a);
    return page.substr(b + 1, page.find("</h2>") - b - 1);
  }

  std::mutex lock;
  std::vector<std::string> opened;
  // When not empty, the opener fails with this text.
  std::string open_error;
};

TEST_F(AuthOAuth, FullFlowThroughTheBrowser) {
  stub.set_oauth_outcome("microsoft", {"grace@example.com", ""});
  // The mixed case is deliberate: the address checked below must hold the provider in lower case.
  const std::string nonce = start("MicroSoft");
  EXPECT_THAT(nonce, ::testing::MatchesRegex("[0-9a-f]{32}"));
  const std::string address = last_opened();
  const std::string callback_address = "http://127.0.0.1:8080/api/auth/oauth/callback?s=" + nonce;
  // The callback address is itself a query value, so it is percent-encoded as a whole; its own
  // "?s=" becomes "%3Fs%3D" and cannot be taken for a parameter of the start page.
  EXPECT_EQ(address,
            stub.base_url() + "/api/auth/oauth/microsoft/start?return=" + util::percent_encode(callback_address));
  EXPECT_THAT(address,
              ::testing::HasSubstr("return=http%3A%2F%2F127.0.0.1%3A8080%2Fapi%2Fauth%2Foauth%2Fcallback%3Fs%3D"));
  EXPECT_EQ(poll(nonce), json({{"status", "pending"}}));

  const auto page = browse(address);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(message_of(page.body), "You're signed in");
  EXPECT_THAT(page.body, ::testing::HasSubstr("color:#46C6B4\">\u2713</div>"));

  EXPECT_EQ(poll(nonce), json({{"email", "grace@example.com"}, {"status", "ok"}}));
  EXPECT_EQ(poll(nonce), json({{"status", "unknown"}}));

  const auto session = auth::load_account_session();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->token_type, "bearer");
  EXPECT_EQ(session->expires_in, std::nullopt);
  EXPECT_EQ(session->email, "grace@example.com");
  EXPECT_EQ(session->user_id, stub.account("grace@example.com")->user_id);
  // Resolves the stored token at the stub, which shows that it really belongs to the account that
  // signed in and not merely that some token was saved.
  EXPECT_EQ(stub.account_for_header("Bearer " + session->access_token), "grace@example.com");
  EXPECT_EQ(stub.requests_to("GET", "/api/user/info").at(0).header("user-agent"), "Tessary/1.0");
}

TEST_F(AuthOAuth, CancelledInTheBrowser) {
  stub.set_oauth_outcome("google", {"", "access_denied"});
  const std::string nonce = start();
  EXPECT_EQ(message_of(browse(last_opened()).body), "Sign-in was cancelled or failed");
  EXPECT_EQ(poll(nonce), json({{"error", "access_denied"}, {"status", "error"}}));
  EXPECT_FALSE(auth::has_account_session());
}

TEST_F(AuthOAuth, StartTable) {
  // The name must match apart from ASCII letter case: blanks are not trimmed, and neither Cyrillic
  // letters that look like "o" nor an extra non-ASCII letter is folded into a known provider.
  for (const std::string bad : {" google", "google ", "github", "", "g\u043e\u043egle", "MICROSOFT\u0130"}) {
    const auto r = post("/api/auth/oauth/start", {{"provider", bad}});
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, R"({"error":"Unknown provider"})");
  }
  EXPECT_EQ(post("/api/auth/oauth/start", {{"provider", "google"}}, REMOTE_PEER).status, 403);
  // Covers every refusal above at once: neither a bad provider nor a remote caller got as far as
  // the opener.
  EXPECT_TRUE(opened.empty());

  home.set_env("TESSARY_PORT", "9090");
  start("GOOGLE");
  const std::string address = last_opened();
  // The address ends with the nonce, and percent-encoding leaves its 32 hex digits unchanged, so
  // the tail can be cut off directly.
  const std::string nonce = address.substr(address.size() - 32);
  EXPECT_EQ(address, stub.base_url() + "/api/auth/oauth/google/start?return=" +
                         util::percent_encode("http://127.0.0.1:9090/api/auth/oauth/callback?s=" + nonce));
}

TEST_F(AuthOAuth, BrowserThatCannotOpenLeavesNothingPending) {
  open_error = "open: No such file or directory";
  const auto r = post("/api/auth/oauth/start", {{"provider", "google"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"Could not open browser: open: No such file or directory"})");
  const std::string address = last_opened();
  const std::string nonce = address.substr(address.size() - 32);
  // The failed start has to remove its entry again; otherwise this poll would say "pending" and
  // the callback below would still accept a token.
  EXPECT_EQ(poll(nonce), json({{"status", "unknown"}}));
  EXPECT_EQ(message_of(callback("?s=" + nonce + "&token=x")), "This sign-in link has expired");
}

TEST_F(AuthOAuth, CallbackTable) {
  struct Case {
    std::string name;
    std::string query;  // after "?s=<nonce>"
    std::string page;
    json poll;
  };
  const std::string token = stub.issue_access_token("lin@example.com");
  // The order of the checks shows in the outcomes. A non-empty error wins over any token, while an
  // empty one counts as absent. A missing or empty token gives "no_token", but two encoded blanks
  // pass that check and fail later with "No access token". A decoded line break is refused before
  // the token could be put into a request header.
  const std::vector<Case> cases = {
      {"error wins over token",
       "&error=denied&token=" + token,
       "Sign-in was cancelled or failed",
       {{"error", "denied"}, {"status", "error"}}},
      {"empty error, then the token",
       "&error=&token=" + token,
       "You're signed in",
       {{"email", "lin@example.com"}, {"status", "ok"}}},
      {"no token", "", "Sign-in did not complete", {{"error", "no_token"}, {"status", "error"}}},
      {"empty token", "&token=", "Sign-in did not complete", {{"error", "no_token"}, {"status", "error"}}},
      {"token of spaces",
       "&token=%20%20",
       "Could not complete sign-in",
       {{"error", "No access token"}, {"status", "error"}}},
      {"token with a line break",
       "&token=" + token + "%0D%0AX-Evil:%201",
       "Could not complete sign-in",
       {{"error", "Invalid access token"}, {"status", "error"}}},
      {"token the server does not know",
       "&token=unknown",
       "Could not complete sign-in",
       {{"error", "Invalid or expired token"}, {"status", "error"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string nonce = start();
    EXPECT_EQ(message_of(callback("?s=" + nonce + c.query)), c.page);
    EXPECT_EQ(poll(nonce), c.poll);
  }
  // Of the seven cases, five are settled without asking the account server; only the two whose
  // token could be sent reach it.
  EXPECT_EQ(stub.requests_to("GET", "/api/user/info").size(), 2u) << "only the known and the unknown token";

  // The account server's answers to the user-info request.
  struct Reply {
    test::StubFault fault;
    std::string error;
  };
  const auto body = [](int status, std::string text) { return test::StubFault::reply(status, std::move(text)); };
  // The error text comes from the reply's "detail" when there is one, otherwise from the HTTP
  // status. A 200 whose body is not JSON is a failure too.
  for (const auto& [fault, error] : std::vector<Reply>{
           {body(401, R"({"detail":"Token expired"})"), "Token expired"},
           {body(500, "<html>down</html>"), "OAuth token rejected (HTTP 500)"},
           {body(200, "not json"), "Unexpected server response: body is not valid JSON"},
       }) {
    SCOPED_TRACE(error);
    stub.set_fault("GET", "/api/user/info", fault);
    // An earlier session is in place so that the comparison below can show that a rejected sign-in
    // leaves the stored text unchanged.
    store_session("earlier", "earlier@example.com");
    const std::string before = session_text();
    const std::string nonce = start();
    EXPECT_EQ(message_of(callback("?s=" + nonce + "&token=" + token)), "Could not complete sign-in");
    EXPECT_EQ(poll(nonce), json({{"error", error}, {"status", "error"}}));
    EXPECT_EQ(session_text(), before);
  }

  // A user-info reply without e-mail (or not even an object) signs in with no e-mail.
  for (const std::string info : {R"({"user_id":"u-5"})", "[1,2]"}) {
    stub.set_fault("GET", "/api/user/info", body(200, info));
    const std::string nonce = start();
    // The stub never issued "tok-5"; the forced 200 reply alone makes it acceptable. The token is
    // stored, but without an e-mail there is no account key.
    EXPECT_EQ(message_of(callback("?s=" + nonce + "&token=tok-5")), "You're signed in");
    EXPECT_EQ(poll(nonce), json({{"email", nullptr}, {"status", "ok"}}));
    EXPECT_EQ(auth::account_access_token(), "tok-5");
    EXPECT_EQ(auth::account_key(), std::nullopt);
  }
}

TEST_F(AuthOAuth, CallbackWithoutAKnownNonceChangesNothing) {
  const std::string nonce = start();
  EXPECT_EQ(message_of(callback("")), "Invalid sign-in response");
  EXPECT_EQ(message_of(callback("?s=&token=x")), "Invalid sign-in response");
  // The nonce must match in full: one more digit or a trailing blank makes it unknown, and the
  // blank is not trimmed.
  EXPECT_EQ(message_of(callback("?s=" + nonce + "0&token=x")), "This sign-in link has expired");
  EXPECT_EQ(message_of(callback("?s=" + nonce + "%20")), "This sign-in link has expired");
  // After four bad callbacks the real sign-in is still waiting, so a stray request cannot use it
  // up.
  EXPECT_EQ(poll(nonce), json({{"status", "pending"}}));
  // A repeated `s` is refused outright instead of one value being picked, and a poll without `s`
  // gets 400 where the callback shows a page.
  EXPECT_EQ(get("/api/auth/oauth/callback?s=a&s=b").status, 400);
  EXPECT_EQ(get("/api/auth/oauth/poll").status, 400);
}

TEST_F(AuthOAuth, PageNeverEchoesTheRequest) {
  const std::string nonce = start();
  const std::string page =
      callback("?s=" + nonce + "&error=%3Cscript%3Ealert(1)%3C%2Fscript%3E&email=%3Cb%3Ex&token=secret-token");
  EXPECT_EQ(message_of(page), "Sign-in was cancelled or failed");
  // Covers the decoded error, the e-mail, the token and the nonce, so the page can only consist of
  // fixed text.
  for (const std::string& echo : std::vector<std::string>{"<script", "alert", "<b>", "secret-token", nonce})
    EXPECT_EQ(page.find(echo), std::string::npos) << echo;
  EXPECT_THAT(page, ::testing::HasSubstr("color:#fb7185\">\u26A0</div>"));
  EXPECT_THAT(page, ::testing::HasSubstr("You can close this tab and return to Tessary."));
  // The detail goes to the UI through the poll, as JSON text.
  EXPECT_EQ(poll(nonce)["error"], "<script>alert(1)</script>");
}

TEST_F(AuthOAuth, OtherComputersOnlyReachTheCallback) {
  const std::string nonce = start();
  // The outcome is for this computer alone, whereas the callback is served to a remote peer and
  // still finishes the sign-in.
  EXPECT_EQ(get("/api/auth/oauth/poll?s=" + nonce, REMOTE_PEER).status, 403);
  const auto page = get("/api/auth/oauth/callback?s=" + nonce + "&error=x", REMOTE_PEER);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(message_of(page.body), "Sign-in was cancelled or failed");
}

TEST_F(AuthOAuth, StaleSignInsExpire) {
  const std::string nonce = start();
  const std::string finished = start();
  // This one is finished but not polled, so its outcome is still held when the entries are aged;
  // both kinds have to expire.
  EXPECT_EQ(message_of(callback("?s=" + finished + "&error=x")), "Sign-in was cancelled or failed");
  {
    auto& sign_ins = *router->state().oauth_sign_ins;
    // The routes use the same map, so it is changed under its lock, and the braces release the
    // lock before the requests below need it.
    std::lock_guard guard(sign_ins.lock);
    // Moving the time stamps back by 11 minutes stands in for waiting; the entries must count as
    // expired at that age.
    for (auto& [key, state] : sign_ins.items) state.updated -= std::chrono::minutes(11);
  }
  EXPECT_EQ(poll(finished), json({{"status", "unknown"}}));
  EXPECT_EQ(message_of(callback("?s=" + nonce + "&token=x")), "This sign-in link has expired");
  EXPECT_EQ(poll(nonce), json({{"status", "unknown"}}));
}

}  // namespace
