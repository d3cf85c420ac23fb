// The /api/network/ routes through the router: who may call them, and what they store and answer.

#include <gtest/gtest.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "access/callers.h"
#include "access/capability_token.h"
#include "auth_fixture.h"
#include "config/data_folders.h"
#include "discovery/device_nodes.h"
#include "discovery/devices.h"

using namespace tessary;
using nlohmann::json;

namespace {

// Sends requests to the LAN node routes through the in-process router and checks the status, the
// JSON reply and the node table behind them. `send` builds a call from a chosen peer address, body
// and headers, while `get` serves the plain reads. The node table and the account's device list
// live outside the fixture, so they are emptied around each test; otherwise a device registered in
// one test would be counted in the next. Devices go in by register and are read back by route or
// by snapshot.
class NetworkRoutes : public test::AuthFixture {
 protected:
  void SetUp() override {
    discovery::clear_lan_nodes();
    trust_stub_capability_tokens();
  }
  void TearDown() override {
    discovery::clear_lan_nodes();
    discovery::replace_account_devices({});
  }

  // The token is tied to this device's id. One made by the same stub for another id is refused in
  // the tests below.
  std::string token_for_me() const { return stub.capability_token_for(config::local_device_id()); }

  server::HttpResponse send(const std::string& method, const std::string& target, const std::string& body,
                            const std::string& peer, std::vector<std::pair<std::string, std::string>> headers = {}) {
    test::Call c;
    c.method = method;
    c.target = target;
    c.peer = peer;
    c.body = body;
    // Added for POST alone, so a body gets as far as the JSON reader. A test that needs the type
    // missing has to build its Call by hand.
    if (method == "POST") c.headers.emplace_back("Content-Type", "application/json");
    for (auto& h : headers) c.headers.push_back(std::move(h));
    return call(c);
  }
};

TEST_F(NetworkRoutes, NodesAreForThisDevicesUiOnly) {
  auto r = get("/api/network/nodes");
  ASSERT_EQ(r.status, 200);
  const json nodes = json_of(r);
  ASSERT_TRUE(nodes.is_array());
  // Nothing has been registered yet, so the single entry is this device's own.
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0]["device_id"], config::local_device_id());
  EXPECT_EQ(nodes[0]["is_self"], true);

  r = get("/api/network/nodes", test::REMOTE_PEER);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(json_of(r), (json{{"error", "Local access only"}}));
  // A page in a local browser reaches the loopback address but names another host.
  r = get("/api/network/nodes", "127.0.0.1", {{"Host", "evil.example:8080"}});
  EXPECT_EQ(r.status, 403);

  // A known UI session token outweighs the address: the same remote peer that got 403 above now
  // gets 200.
  access::add_ui_session_token("session-abc");
  r = get("/api/network/nodes", test::REMOTE_PEER, {{"x-session-token", "session-abc"}});
  EXPECT_EQ(r.status, 200);
}

TEST_F(NetworkRoutes, RegisterAnnounceDiscoverNeedThisDeviceOrAToken) {
  const std::string body = R"({"device_id":"lan-1","device_name":"Box"})";
  // Four ways to fail: no header, a token for another device, a token that ran out ten seconds
  // ago, and text that is no token. They share one 401 answer, so the reply does not tell a caller
  // which it was.
  const std::vector<std::vector<std::pair<std::string, std::string>>> refused_headers = {
      {},
      {{"Authorization", "Bearer " + stub.capability_token_for("someone-else")}},
      {{"Authorization", "Bearer " + stub.capability_token_for(config::local_device_id(), std::chrono::seconds(-10))}},
      {{"Authorization", "Bearer not-a-token"}},
  };
  for (const auto& headers : refused_headers) {
    for (const auto& [method, target] :
         {std::pair{"POST", "/api/network/register"}, std::pair{"POST", "/api/network/announce"},
          std::pair{"GET", "/api/network/discover"}}) {
      SCOPED_TRACE(std::string(method) + " " + target);
      // `method` is a char pointer, so one side must be a std::string; comparing two pointers
      // would compare addresses instead of text.
      const auto r = send(method, target, method == std::string("POST") ? body : "", test::REMOTE_PEER, headers);
      EXPECT_EQ(r.status, 401);
      EXPECT_EQ(json_of(r), (json{{"error", "Access token required to reach this device remotely"}}));
    }
  }
  // A refused caller's body is not even read: a malformed one gets the same 401.
  EXPECT_EQ(send("POST", "/api/network/register", "{oops", test::REMOTE_PEER).status, 401);
  // Twelve refusals from the loops and the malformed one have left the table untouched.
  EXPECT_TRUE(discovery::snapshot_lan_nodes().empty());

  // The token in the Authorization header, or as `cap`.
  auto r =
      send("POST", "/api/network/register", body, test::REMOTE_PEER, {{"Authorization", "Bearer " + token_for_me()}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json_of(r), (json{{"device_id", "lan-1"}, {"status", "registered"}}));
  r = send("POST", "/api/network/register?cap=" + token_for_me(), R"({"device_id":"lan-2"})", test::REMOTE_PEER);
  EXPECT_EQ(r.status, 200);
  r = send("GET", "/api/network/discover", "", test::REMOTE_PEER, {{"Authorization", "Bearer " + token_for_me()}});
  ASSERT_EQ(r.status, 200);
  // The reply is an object keyed by device id: lan-1 came with the header and lan-2 with `cap`,
  // which makes two.
  EXPECT_EQ(json_of(r).size(), 2u);
  EXPECT_EQ(json_of(r)["lan-1"]["device_name"], "Box");

  // This device itself needs no token.
  r = send("POST", "/api/network/announce", R"({"device_id":"lan-1"})", "127.0.0.1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json_of(r), (json{{"status", "acknowledged"}}));
}

TEST_F(NetworkRoutes, RegisterAndAnnounceAnswers) {
  struct Case {
    const char* method;
    const char* target;
    std::string body;
    int status;
    std::string reply;  // JSON, or the plain-text refusal of the body reader
  };
  // The order matters, because the cases share one table. Discover expects an empty object and so
  // runs before the register case that succeeds, which comes last.
  const std::vector<Case> cases = {
      {"GET", "/api/network/discover", "", 200, "{}"},
      {"POST", "/api/network/announce", R"({"device_id":"ghost"})", 200, R"({"status":"acknowledged"})"},
      {"POST", "/api/network/announce", R"([1,2])", 200, R"({"status":"acknowledged"})"},
      {"POST", "/api/network/register", R"({"device_id":""})", 400, R"({"error":"device_id is required"})"},
      {"POST", "/api/network/register", R"({"device_id":5})", 400, R"({"error":"device_id is required"})"},
      {"POST", "/api/network/register", R"({})", 400, R"({"error":"device_id is required"})"},
      {"POST", "/api/network/register", R"(["lan-1"])", 400, R"({"error":"device_id is required"})"},
      {"POST", "/api/network/register", "{\"device_id\":\"" + std::string(300, 'x') + "\"}", 400,
       R"({"error":"device_id is too long"})"},
      {"POST", "/api/network/register", R"({"device_id":"lan-1"})", 200,
       R"({"device_id":"lan-1","status":"registered"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto r = send(c.method, c.target, c.body, "127.0.0.1");
    EXPECT_EQ(r.status, c.status);
    // Compared as parsed JSON, so key order and spacing in the reply do not matter.
    EXPECT_EQ(json_of(r), json::parse(c.reply));
  }
  // Only the registered id is stored; the announcement of an unknown id stored nothing.
  const json table = discovery::snapshot_lan_nodes();
  EXPECT_EQ(table.size(), 1u);
  EXPECT_TRUE(table.contains("lan-1"));

  // The body reader's own refusals, after the caller check.
  EXPECT_EQ(send("POST", "/api/network/register", "{oops", "127.0.0.1").status, 400);
  // Built without `send`, which would have added the Content-Type whose absence is tested here.
  test::Call no_type;
  no_type.method = "POST";
  no_type.target = "/api/network/register";
  no_type.body = R"({"device_id":"lan-9"})";
  EXPECT_EQ(call(no_type).status, 415);
  EXPECT_FALSE(discovery::snapshot_lan_nodes().contains("lan-9"));
}

TEST_F(NetworkRoutes, RegisteredDevicesJoinTheUiList) {
  // This stub device must not show up below. The account side of the list comes from
  // replace_account_devices.
  stub.add_device("x@example.com", {{"device_id", "unused"}});
  discovery::RawDevice account_device;
  account_device.device_id = "acct";
  account_device.device_name = "Laptop";
  discovery::replace_account_devices({account_device});
  // The same id as the account device under another name. The two must merge into one node that
  // keeps the account's name, "Laptop".
  send("POST", "/api/network/register", R"({"device_id":"acct","device_name":"LAN copy"})", "127.0.0.1");
  send("POST", "/api/network/register", R"({"device_id":"lan-1","device_name":"Box"})", "127.0.0.1");
  const json nodes = json_of(get("/api/network/nodes"));
  // This device, lan-1 and acct: four sources of entries would be wrong, since acct is known twice
  // but listed once.
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0]["is_self"], true);
  EXPECT_EQ(nodes[1]["device_id"], "lan-1");  // "box" before "laptop"
  EXPECT_EQ(nodes[2]["device_name"], "Laptop");
}

}  // namespace
