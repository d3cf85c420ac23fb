// Devices of one account, each a real node in a network namespace of its own, finding and calling each other
// through the stand-in account server.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "peer_lab.h"
#include "util/encoding.h"

using namespace tessary;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr const char* EMAIL = "ann@example.com";
// A node refreshes its list at start and then 15 s after each cycle: two cycles and some slack.
constexpr auto SYNC_WAIT = test::PeerLab::SYNC_WAIT;

#define SKIP_WITHOUT_NAMESPACES()                                                                                      \
  do {                                                                                                                 \
    std::string why;                                                                                                   \
    if (!test::PeerLab::available(&why)) GTEST_SKIP() << "network namespaces unavailable, peer test not run: " << why; \
  } while (0)

std::optional<json> listed(const std::vector<json>& nodes, const std::string& device_id) {
  for (const auto& n : nodes)
    if (n.value("device_id", "") == device_id) return n;
  return std::nullopt;
}

bool reported_at(const json& device, const test::TestHost& host) {
  return device.value("ip_address", "") == host.lan_ip && device.value("vpn_ip", "") == host.vpn_ip &&
         device.value("port", 0) == test::PeerLab::NODE_PORT;
}

TEST(Peers, TwoNodesOfOneAccountListEachOther) {
  SKIP_WITHOUT_NAMESPACES();
  test::PeerLab lab;
  auto& a = lab.add_node({.email = EMAIL});
  auto& b = lab.add_node({.email = EMAIL});
  ASSERT_NE(a.device_id, b.device_id);

  // Each node's location report pins its own addresses at the account server.
  for (const auto* node : {&a, &b}) {
    SCOPED_TRACE(node->device_id);
    EXPECT_TRUE(lab.stub().wait_for_device(
        EMAIL, node->device_id, [&](const json& d) { return reported_at(d, node->host); }, 10s))
        << lab.stub().device(EMAIL, node->device_id).value_or(json()).dump();
    const auto reports = lab.stub().location_reports(node->device_id);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front(), (json{{"device_id", node->device_id},
                                     {"ip_address", node->host.lan_ip},
                                     {"port", test::PeerLab::NODE_PORT},
                                     {"vpn_ip", node->host.vpn_ip}}));
  }

  for (const auto& [self, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    SCOPED_TRACE("list of " + self->device_id);
    std::vector<json> nodes;
    ASSERT_TRUE(test::PeerLab::eventually(
        [&] {
          nodes = lab.device_list(*self);
          return listed(nodes, other->device_id).has_value();
        },
        SYNC_WAIT))
        << json(nodes).dump();
    ASSERT_FALSE(nodes.empty());
    EXPECT_EQ(nodes[0]["device_id"], self->device_id);  // this device first, once
    EXPECT_EQ(nodes[0]["is_self"], true);
    EXPECT_EQ(nodes[0]["vpn_ip"], self->host.vpn_ip);
    const json peer = *listed(nodes, other->device_id);
    EXPECT_EQ(peer["is_self"], false);
    EXPECT_EQ(peer["ip_address"], other->host.lan_ip);
    EXPECT_EQ(peer["vpn_ip"], other->host.vpn_ip);
    EXPECT_EQ(peer["port"], test::PeerLab::NODE_PORT);
    EXPECT_EQ(peer["transport"], "vpn");
    std::size_t self_entries = 0;
    for (const auto& n : nodes) self_entries += n["is_self"] == true ? 1 : 0;
    EXPECT_EQ(self_entries, 1u);
  }
}

TEST(Peers, AChangedAddressIsPickedUpByTheNextSync) {
  SKIP_WITHOUT_NAMESPACES();
  test::PeerLab lab;
  auto& a = lab.add_node({.email = EMAIL, .set_vpn_ip = false});
  auto& b = lab.add_node({.email = EMAIL, .set_vpn_ip = false});
  const std::string old_ip = b.host.lan_ip;
  // Without the setting, each node finds its VPN address on its "wg0" adapter; the LAN address is what moves.
  auto a_sees_b_at = [&](const std::string& ip) {
    const auto peer = listed(lab.device_list(a), b.device_id);
    return peer && (*peer)["ip_address"] == ip && (*peer)["vpn_ip"] == b.host.vpn_ip;
  };
  ASSERT_TRUE(test::PeerLab::eventually([&] { return a_sees_b_at(old_ip); }, SYNC_WAIT));

  lab.net().change_lan_address(b.host);
  ASSERT_NE(b.host.lan_ip, old_ip);
  EXPECT_TRUE(lab.stub().wait_for_device(
      EMAIL, b.device_id, [&](const json& d) { return d.value("ip_address", "") == b.host.lan_ip; }, SYNC_WAIT));
  EXPECT_TRUE(test::PeerLab::eventually([&] { return a_sees_b_at(b.host.lan_ip); }, SYNC_WAIT));
  // The new address answers; nothing is left at the old one.
  EXPECT_EQ(lab.peer_call(a, b.host.lan_ip, "GET", "/api/status").status, 200);
  EXPECT_EQ(lab.peer_call(a, old_ip, "GET", "/api/status").status, 0);
}

TEST(Peers, ATokenForThePeerListsItsSharedFoldersAndNothingElseDoes) {
  SKIP_WITHOUT_NAMESPACES();
  test::PeerLab lab;
  auto& a = lab.add_node({.email = EMAIL});
  auto& b = lab.add_node({.email = EMAIL});
  ASSERT_TRUE(lab.stub().wait_for_device(
      EMAIL, b.device_id, [](const json&) { return true; }, 10s));
  ASSERT_TRUE(lab.stub().wait_for_device(
      EMAIL, a.device_id, [](const json&) { return true; }, 10s));

  const auto token = lab.fetch_token(a, b.device_id);
  ASSERT_TRUE(token) << "the stand-in server issued no token for B";
  const std::string me = "device_id=" + util::percent_encode(a.device_id);

  // Node A, on B's VPN and LAN addresses, with the token issued for B.
  for (const auto& address : {b.host.vpn_ip, b.host.lan_ip}) {
    SCOPED_TRACE(address);
    const auto r = lab.peer_call(a, address, "GET", "/api/folders?" + me + "&cap=" + util::percent_encode(*token));
    ASSERT_EQ(r.status, 200) << r.body;
    const json folders = r.json()["shared_folders"];
    ASSERT_TRUE(folders.is_object()) << r.body;
    EXPECT_FALSE(folders.empty()) << r.body;  // B's built-in folders are shared account-wide
    for (const auto& [id, folder] : folders.items()) EXPECT_FALSE(folder.contains("password_hash"));
    const auto bearer = lab.peer_call(a, address, "GET", "/api/folders?" + me, {{"Authorization", "Bearer " + *token}});
    EXPECT_EQ(bearer.status, 200) << bearer.body;
  }

  // A token the account server issued for another device (A itself), and no token at all, from the LAN.
  const auto for_a = lab.fetch_token(b, a.device_id);
  ASSERT_TRUE(for_a);
  const std::string refusal = R"({"error":"Access token required to reach this device remotely"})";
  for (const auto& target : {"/api/folders?" + me + "&cap=" + util::percent_encode(*for_a), "/api/folders?" + me,
                             std::string("/api/folders")}) {
    SCOPED_TRACE(target);
    const auto r = lab.peer_call(a, b.host.lan_ip, "GET", target);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.json(), json::parse(refusal));
  }
  // The same holds for the LAN node table.
  EXPECT_EQ(lab.peer_call(a, b.host.lan_ip, "GET", "/api/network/discover").status, 401);
  EXPECT_EQ(lab.peer_call(a, b.host.lan_ip, "GET", "/api/network/discover?cap=" + util::percent_encode(*token)).status,
            200);
  // And B's own UI list is not for A at all.
  EXPECT_EQ(lab.peer_call(a, b.host.lan_ip, "GET", "/api/network/nodes").status, 403);
}

TEST(Peers, ABrowserRunsInsideANodesNamespace) {
  SKIP_WITHOUT_NAMESPACES();
  const char* chromium = std::getenv("CHROMIUM_PATH") ? std::getenv("CHROMIUM_PATH") : "/usr/bin/chromium";
  if (!std::filesystem::exists(chromium)) GTEST_SKIP() << "no browser at " << chromium << " (Debian package chromium)";
  const std::filesystem::path wrapper = test::PeerLab::in_netns_script();
  ASSERT_TRUE(std::filesystem::exists(wrapper)) << wrapper;
  test::PeerLab lab;
  auto& b = lab.add_node({});

  // Inside B's namespace 127.0.0.1 is B: the page is B's own status, seen from the loopback address.
  const std::string command = "'" + wrapper.string() + "' '" + b.host.name + "' '" + chromium +
                              "' --headless --no-sandbox --disable-gpu --disable-background-networking "
                              "--disable-component-update --disable-sync --no-first-run "
                              "--user-data-dir='" +
                              (b.home / "browser").string() +
                              "' --dump-dom http://127.0.0.1:8080/api/status 2>/dev/null";
  std::string page;
  if (FILE* out = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) page.append(buffer, n);
    ::pclose(out);
  }
  EXPECT_NE(page.find(b.device_id), std::string::npos) << page;
  EXPECT_NE(page.find("\"is_loopback\":true"), std::string::npos) << page;
}

}  // namespace
