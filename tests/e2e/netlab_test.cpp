/*
 * Checks that the simulated network keeps its hosts apart. It starts one node in each of two
 * namespaces, waits until both log that their web server listens, then queries them over HTTP by
 * address. Cutting one host's LAN link must silence its LAN address while its VPN address goes on
 * answering.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "netlab.h"
#include "node_launcher.h"
#include "temp_home.h"

using namespace tessary;

namespace {

// Two nodes on two test hosts: each has its own adapters (so its own device id) and answers on its LAN and VPN
// addresses from outside its namespace.
TEST(NetLab, NodesOnTwoHostsAreDistinctDevices) {
  std::string why;
  if (!test::NetLab::available(&why)) GTEST_SKIP() << "network namespaces unavailable: " << why;
  test::TempHome home;
  test::NetLab lab;
  const auto a = lab.add_host();
  const auto b = lab.add_host();
  const std::map<std::string, std::string> env = {{"TESSARY_PORT", "8080"}, {"AUTH_SERVER_URL", "http://127.0.0.1:9"}};
  test::NodeProcess node_a(home.path() / "a", env, a.name);
  test::NodeProcess node_b(home.path() / "b", env, b.name);
  ASSERT_TRUE(node_a.wait_for_log("web server listening")) << node_a.log();
  ASSERT_TRUE(node_b.wait_for_log("web server listening")) << node_b.log();

  // No answer and a status other than 200 both give a null JSON value, so is_object() on the
  // result doubles as the check that the node was reached.
  auto status = [](const std::string& ip) {
    httplib::Client client(ip, 8080);
    client.set_connection_timeout(3);
    auto r = client.Get("/api/status");
    if (!r || r->status != 200) return nlohmann::json();
    return nlohmann::json::parse(r->body);
  };
  const auto sa = status(a.lan_ip);
  const auto sb = status(b.lan_ip);
  ASSERT_TRUE(sa.is_object());
  ASSERT_TRUE(sb.is_object());
  EXPECT_NE(sa["device_id"], sb["device_id"]);
  EXPECT_EQ(sa["is_loopback"], false);
  EXPECT_TRUE(status(b.vpn_ip).is_object());

  lab.set_lan_link(b, false);
  httplib::Client cut(b.lan_ip, 8080);
  cut.set_connection_timeout(1);
  EXPECT_FALSE(cut.Get("/api/status"));
  EXPECT_TRUE(status(b.vpn_ip).is_object());
}

}  // namespace
