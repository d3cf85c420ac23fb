/*
 * Drives the node's local account routes for two-factor and devices against a stub account server
 * and checks both sides: what the local caller gets back and which request the stub received. A
 * table of the routes feeds the shared cases, so refusals and server failures are tried on every
 * route with its own fallback text. Single bodies then pin down the input checks and the escaping
 * of the removal address, and a last test walks through elevation and removal. The stub keeps its
 * request log and faults between calls of a test, so a test clears them where a later count or
 * answer depends on it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/account_client.h"
#include "auth_fixture.h"

using namespace tessary;
using nlohmann::json;
using test::REMOTE_PEER;

namespace {

// Pairs a local route with the request the node must send on, because the two can differ: remove
// device is a POST here but a DELETE with the id in the path there.
struct Member {
  std::string name;
  std::string method;  // of the local route
  std::string route;
  json body;  // a valid body for the POST routes
  std::string server_method;
  std::string server_path;
  // Start of the error text when a refusal carries no string detail: HTTP 500 on the devices row
  // gives "Failed to list devices (HTTP 500)".
  std::string fallback;
};

// Each POST body has to pass the route's own input checks, or the shared cases would meet 400 or
// 422 instead of the answer they look for. The id pc-1 also has to match the server path, since
// the fault is set on that exact path.
const std::vector<Member> MEMBERS = {
    {"2fa status", "GET", "/api/account/2fa-status", nullptr, "GET", "/api/2fa/status", "Failed to check 2FA status"},
    {"2fa elevate",
     "POST",
     "/api/account/2fa-elevate",
     {{"code", "123456"}},
     "POST",
     "/api/2fa/elevate",
     "That code was not accepted."},
    {"devices", "GET", "/api/account/devices", nullptr, "GET", "/api/devices", "Failed to list devices"},
    {"remove device",
     "POST",
     "/api/account/remove-device",
     {{"device_id", "pc-1"}},
     "DELETE",
     "/api/devices/pc-1",
     "Failed to remove device"},
};

class AuthProxy : public test::AuthFixture {
 protected:
  // The default peer is loopback, which passes the local-only check; REMOTE_PEER is given to fail
  // it.
  server::HttpResponse call_member(const Member& m, const std::string& peer = "127.0.0.1") {
    return m.method == "GET" ? get(m.route, peer) : post(m.route, m.body, peer);
  }
};

TEST_F(AuthProxy, RefusalsBeforeTheServer) {
  for (const auto& m : MEMBERS) {
    SCOPED_TRACE(m.name);
    auto r = call_member(m);
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body, R"({"error":"Not logged in"})");
  }
  // With an account signed in, the peer address is the only reason left for a refusal. Signing in
  // leaves no entry in the stub's log, so the empty log at the end covers both loops.
  sign_in();
  for (const auto& m : MEMBERS) {
    SCOPED_TRACE(m.name);
    auto r = call_member(m, REMOTE_PEER);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, R"({"error":"Local access only"})");
  }
  EXPECT_TRUE(stub.requests().empty());
}

// Nobody is signed in here, so the order shows in the status: a blank field gives 400, while
// looking at the session first would give the 502 of the test above.
TEST_F(AuthProxy, InputChecksComeBeforeTheSignIn) {
  // Blank is wider than ASCII: U+3000, the ideographic space, counts too, so a device_id made of
  // it alone is as good as empty.
  for (const auto& [route, body, error] : std::vector<std::tuple<std::string, json, std::string>>{
           {"/api/account/2fa-elevate", {{"code", " \t "}}, "A code is required"},
           {"/api/account/2fa-elevate", {{"code", ""}}, "A code is required"},
           {"/api/account/remove-device", {{"device_id", "\u3000"}, {"code", "1"}}, "device_id is required"},
       }) {
    const auto r = post(route, body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json_of(r), json({{"error", error}}));
  }
  // A body without its required member never reaches the handler.
  EXPECT_EQ(post("/api/account/2fa-elevate", json::object()).status, 422);
  EXPECT_EQ(post("/api/account/remove-device", {{"code", "1"}}).status, 422);
}

// A 2xx reply with JSON or no body becomes 200, and everything else becomes 502 with an error
// text, so a 403 from the server does not reach the caller as a 403.
TEST_F(AuthProxy, ServerAnswersTable) {
  sign_in();
  struct Case {
    std::string name;
    test::StubFault fault;
    int status;
    // A text starting with "(HTTP" is a third form: the route's fallback is put in front of it
    // before the comparison.
    std::string error;  // empty: 200 with `reply`; ending in ": " a prefix
    json reply;
    std::optional<std::chrono::milliseconds> client_timeout;  // the node's own limit otherwise
  };
  const auto with = [](int status, std::optional<std::string> body, std::string type = "application/json") {
    return test::StubFault::reply(status, std::move(body), std::move(type));
  };
  const auto dropped = test::StubFault::dropped();
  const auto slow = test::StubFault::delayed(std::chrono::seconds(20));
  // Only the server that never answers meets an impatient client; the megabyte replies keep the node's limit.
  const auto impatient = std::chrono::milliseconds(300);
  // The last body is 5 MiB of spaces between two brackets, which is valid JSON, so only its length
  // can be the reason for the refusal.
  const std::vector<Case> cases = {
      {"object", with(200, R"({"z":1,"a":[true,null]})"), 200, "", {{"a", {true, nullptr}}, {"z", 1}}},
      {"array", with(200, R"([{"device_id":"x"}])"), 200, "", json::array({{{"device_id", "x"}}})},
      {"string", with(201, R"("done")"), 200, "", "done"},
      {"no body", with(204, ""), 200, "", json::object()},
      {"not JSON", with(200, "done"), 502, "Unexpected server response: ", nullptr},
      {"detail", with(403, R"({"detail":"Two-factor elevation required"})"), 502, "Two-factor elevation required",
       nullptr},
      {"detail not a string", with(400, R"({"detail":["bad"]})"), 502, "(HTTP 400)", nullptr},
      {"HTML 500", with(500, "<h1>oops</h1>", "text/html"), 502, "(HTTP 500)", nullptr},
      {"dropped", dropped, 502, "Could not reach auth server: ", nullptr},
      {"no answer in time", slow, 502, "Could not reach auth server: ", nullptr, impatient},
      {"reply over the cap", with(200, "[" + std::string(5u << 20, ' ') + "]"), 502,
       "Unexpected server response: response body too large", nullptr},
  };
  for (const auto& m : MEMBERS) {
    for (const auto& c : cases) {
      SCOPED_TRACE(m.name + ": " + c.name);
      stub.set_fault(m.server_method, m.server_path, c.fault);
      // Set for every case, nullopt included, so that the 300 ms of the slow case does not carry
      // over into the megabyte reply after it.
      auth::override_account_timeouts(c.client_timeout);
      const auto r = call_member(m);
      EXPECT_EQ(r.status, c.status);
      if (c.status == 200) {
        EXPECT_EQ(json_of(r), c.reply);
        continue;
      }
      const std::string error = json_of(r)["error"];
      if (c.error.starts_with("(HTTP"))
        EXPECT_EQ(error, m.fallback + " " + c.error);
      else if (c.error.ends_with(": "))
        EXPECT_THAT(error, ::testing::StartsWith(c.error));
      else
        EXPECT_EQ(error, c.error);
    }
    // Drops the faults but keeps the request log, which the checks after the loop read.
    stub.clear_faults();
  }

  // Each call carried the account's token and the node's user agent.
  for (const auto& r : stub.requests()) {
    EXPECT_EQ(r.header("authorization"), "Bearer " + *auth::account_access_token());
    EXPECT_EQ(r.header("user-agent"), "Tessary/1.0");
  }
  EXPECT_EQ(json::parse(stub.requests_to("POST", "/api/2fa/elevate").at(0).body), json({{"code", "123456"}}));
}

// The code travels in the query, and only when something is left after trimming: null, "" and two
// spaces give the bare path. Only the ends are trimmed, so " 654 321 " becomes 654%20321.
TEST_F(AuthProxy, RemovalAddressTable) {
  sign_in();
  // Slashes, question marks and the like are escaped so that an id cannot add a path segment or
  // start a query: a/b is sent as a%2Fb. A bare .. segment means the parent in a URL path, so it
  // becomes %2E%2E; three dots have no such meaning and stay.
  const std::vector<std::tuple<json, std::string>> cases = {
      {{{"device_id", " pc-1 "}}, "/api/devices/pc-1"},
      {{{"device_id", "pc-1"}, {"code", nullptr}}, "/api/devices/pc-1"},
      {{{"device_id", "pc-1"}, {"code", ""}}, "/api/devices/pc-1"},
      {{{"device_id", "pc-1"}, {"code", "  "}}, "/api/devices/pc-1"},
      {{{"device_id", "pc-1"}, {"code", " 654 321 "}}, "/api/devices/pc-1?code=654%20321"},
      {{{"device_id", "pc-1"}, {"code", "a&b=c#"}}, "/api/devices/pc-1?code=a%26b%3Dc%23"},
      {{{"device_id", "host_aa:bb:cc:dd:ee:ff"}}, "/api/devices/host_aa:bb:cc:dd:ee:ff"},
      {{{"device_id", "a/b?c#d%e f"}}, "/api/devices/a%2Fb%3Fc%23d%25e%20f"},
      {{{"device_id", ".."}}, "/api/devices/%2E%2E"},
      {{{"device_id", "..."}}, "/api/devices/..."},
  };
  for (const auto& [body, target] : cases) {
    SCOPED_TRACE(body.dump());
    stub.clear();
    post("/api/account/remove-device", body);
    const auto sent = stub.requests();
    // ASSERT, because sent[0] is read next and does not exist when the list is empty.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "DELETE");
    EXPECT_EQ(sent[0].target, target);
    EXPECT_EQ(sent[0].body, "");
  }
}

// Uses the stub's own account logic instead of set faults, and each step depends on the state the
// last one left: a/b goes first, so pc-1 is still there for the two-factor part, and the tokens
// are revoked last.
TEST_F(AuthProxy, AgainstTheStandInsAccount) {
  sign_in();
  stub.add_device("ada@example.com", {{"device_id", "pc-1"}, {"device_name", "Studio"}});
  stub.add_device("ada@example.com", {{"device_id", "a/b"}});
  // Belongs to another account, so the list must leave it out and the attempt to remove it must
  // not touch it.
  stub.add_device("bob@example.com", {{"device_id", "pc-9"}});

  EXPECT_EQ(json_of(get("/api/account/devices")),
            json({{"devices", {{{"device_id", "pc-1"}, {"device_name", "Studio"}}, {{"device_id", "a/b"}}}}}));

  // Without two-factor a removal needs no code; the server's empty 204 is a success.
  auto r = post("/api/account/remove-device", {{"device_id", "a/b"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{}");
  EXPECT_EQ(stub.devices("ada@example.com").size(), 1u);
  r = post("/api/account/remove-device", {{"device_id", "pc-9"}});
  EXPECT_EQ(json_of(r), json({{"error", "Device not found"}}));
  EXPECT_EQ(stub.devices("bob@example.com").size(), 1u);

  // With two-factor on: elevate first.
  stub.set_two_factor("ada@example.com", true, "424242");
  EXPECT_EQ(json_of(get("/api/account/2fa-status")),
            json({{"elevated", false}, {"elevated_until", nullptr}, {"enabled", true}}));
  r = post("/api/account/remove-device", {{"device_id", "pc-1"}});
  EXPECT_EQ(json_of(r), json({{"error", "Two-factor elevation required"}}));
  r = post("/api/account/2fa-elevate", {{"code", "000000"}});
  EXPECT_EQ(json_of(r), json({{"error", "Invalid code"}}));
  // White space around the code does no harm. The elevation outlasts this call: the status and the
  // removal after it both depend on it.
  r = post("/api/account/2fa-elevate", {{"code", " 424242\n"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json_of(r)["elevated"], true);
  EXPECT_EQ(json_of(get("/api/account/2fa-status"))["elevated"], true);
  EXPECT_EQ(post("/api/account/remove-device", {{"device_id", "pc-1"}}).status, 200);
  EXPECT_TRUE(stub.devices("ada@example.com").empty());

  // A token the server no longer honours.
  stub.revoke_access_tokens("ada@example.com");
  EXPECT_EQ(json_of(get("/api/account/devices")), json({{"error", "Invalid or expired token"}}));
}

}  // namespace
