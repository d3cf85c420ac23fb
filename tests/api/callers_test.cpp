/*
 * Checks which callers may use the device's local interface and how access tokens are picked up
 * and verified. A caller passes by coming from a loopback address with a matching Host and Origin,
 * or by presenting a registered session token. The tables send a peer address and headers through
 * a request built by the harness and compare the verdict. Session tokens and the capability
 * verifier outlive a single call, so the fixture registers one token before a test and clears the
 * set afterwards, and the last test removes the verifier it installs.
 */
#include <gtest/gtest.h>

#include "access/callers.h"
#include "api_harness.h"

using namespace tessary;
using test::Call;

namespace {

constexpr std::uint16_t PORT = 8080;
const std::string TOKEN = "0123456789abcdef0123456789abcdef";

class CallersTest : public ::testing::Test {
 protected:
  void SetUp() override { access::add_ui_session_token(TOKEN); }
  void TearDown() override { access::clear_ui_session_tokens(); }
  // The check returns a refusal or nothing, so an empty result means the caller was let in. PORT
  // goes both into the request and into the check, where the rows with port 3000 must not match
  // it.
  bool allowed(const std::string& peer, std::vector<std::pair<std::string, std::string>> headers) {
    Call c;
    c.peer = peer;
    c.headers = std::move(headers);
    return !access::require_local_or_session(test::make_request(c, PORT), PORT).has_value();
  }
};

TEST_F(CallersTest, LoopbackAddresses) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"127.0.0.1", true},         {"127.0.0.2", true},      {"127.1.2.3", true}, {"::1", true},
      {"::ffff:127.0.0.1", false}, {"192.168.1.20", false},  {"0.0.0.0", false},  {"::", false},
      {"128.0.0.1", false},        {"not an address", false}};
  for (const auto& [ip, loopback] : cases)
    EXPECT_EQ(access::is_loopback_caller(server::PeerAddress{ip, 1}), loopback) << ip;
}

TEST_F(CallersTest, CallerTable) {
  struct Case {
    std::string peer;
    std::vector<std::pair<std::string, std::string>> headers;
    bool allowed;
  };
  const std::string port = std::to_string(PORT);
  // A wrong token does not hurt a loopback caller with its own Host, while a remote caller depends
  // on the token. Spaces and tabs around the token are dropped, letter case counts, and a correct
  // second header does not rescue a wrong first one.
  const std::vector<Case> cases = {
      // This device's own window and the node's calls to itself.
      {"127.0.0.1", {{"Host", "127.0.0.1:" + port}}, true},
      {"127.0.0.2", {{"Host", "localhost"}}, true},
      {"::1", {{"Host", "[::1]:" + port}}, true},
      {"127.0.0.1", {{"Host", "127.0.0.1:" + port}, {"Origin", "http://127.0.0.1:" + port}}, true},
      {"127.0.0.1", {{"Host", "localhost:" + port}, {"Origin", "http://localhost:" + port}}, true},
      {"127.0.0.1", {{"Host", "127.0.0.1:" + port}, {"x-session-token", "wrong"}}, true},
      // Loopback address but a foreign page (cross-origin or DNS rebinding): needs a session.
      {"127.0.0.1", {{"Host", "127.0.0.1:" + port}, {"Origin", "http://evil.example"}}, false},
      {"127.0.0.1", {{"Host", "127.0.0.1:" + port}, {"Origin", "http://localhost:3000"}}, false},
      {"127.0.0.1", {{"Host", "evil.example:" + port}}, false},
      {"127.0.0.1", {{"Host", "evil.example:" + port}, {"x-session-token", TOKEN}}, true},
      // Other computers.
      {"::ffff:127.0.0.1", {{"Host", "127.0.0.1:" + port}}, false},
      {"192.168.1.20", {{"Host", "192.168.1.5:" + port}}, false},
      {"192.168.1.20", {{"x-session-token", TOKEN}}, true},
      {"192.168.1.20", {{"X-Session-Token", " \t" + TOKEN + "\t "}}, true},
      {"192.168.1.20", {{"x-session-token", "0123456789ABCDEF0123456789ABCDEF"}}, false},
      {"192.168.1.20", {{"x-session-token", TOKEN + "\x80"}}, false},
      {"192.168.1.20", {{"x-session-token", TOKEN + "\x01"}}, false},
      {"192.168.1.20", {{"x-session-token", ""}}, false},
      {"192.168.1.20", {{"x-session-token", "wrong"}, {"x-session-token", TOKEN}}, false},
      {"::ffff:127.0.0.1", {{"x-session-token", TOKEN}}, true},
  };
  for (const auto& c : cases) {
    std::string trace = c.peer;
    for (const auto& [k, v] : c.headers) trace += " " + k + "=" + v;
    SCOPED_TRACE(trace);
    EXPECT_EQ(allowed(c.peer, c.headers), c.allowed);
  }
}

TEST_F(CallersTest, RefusalIsTheJsonError) {
  Call c;
  c.peer = "192.168.1.20";
  const auto refusal = access::require_local_or_session(test::make_request(c, PORT), PORT);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->status, 403);
  EXPECT_EQ(refusal->headers.get("content-type"), "application/json");
  EXPECT_EQ(refusal->body, "{\"error\":\"Local access only\"}");
}

TEST_F(CallersTest, ClearingEndsEverySession) {
  EXPECT_TRUE(allowed("192.168.1.20", {{"x-session-token", TOKEN}}));
  access::clear_ui_session_tokens();
  EXPECT_FALSE(allowed("192.168.1.20", {{"x-session-token", TOKEN}}));
}

TEST_F(CallersTest, CapabilityTokenSources) {
  server::Headers h;
  EXPECT_EQ(access::presented_capability_token(h, std::nullopt), std::nullopt);
  EXPECT_EQ(access::presented_capability_token(h, "q"), "q");
  // The header wins over the query value "q", and the spaces around the token are dropped. The
  // scheme is accepted as "Bearer" or "bearer"; "BEARER" is not recognised, so the query value is
  // used there.
  h.add("Authorization", "Bearer  tok ");
  EXPECT_EQ(access::presented_capability_token(h, "q"), "tok");
  server::Headers lower;
  lower.add("authorization", "bearer tok");
  EXPECT_EQ(access::presented_capability_token(lower, std::nullopt), "tok");
  server::Headers caps;
  caps.add("Authorization", "BEARER tok");
  EXPECT_EQ(access::presented_capability_token(caps, "q"), "q");
  // Until a verifying key is installed every token is refused.
  const auto refusal = access::verify_capability_token(h, "q");
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->status, 401);
  EXPECT_EQ(refusal->body, "{\"error\":\"Access token required to reach this device remotely\"}");
  access::set_capability_verifier([](const std::string& t) { return t == "tok"; });
  // The call returns a refusal, so false means accepted: h carries "tok". In caps the header is
  // not recognised, so "nope" is checked instead and refused.
  EXPECT_FALSE(access::verify_capability_token(h, std::nullopt));
  EXPECT_TRUE(access::verify_capability_token(caps, "nope"));
  // An empty verifier brings back the state in which tokens are refused, so that later tests do
  // not inherit this one.
  access::set_capability_verifier({});
}

}  // namespace
