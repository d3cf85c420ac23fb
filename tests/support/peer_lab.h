#pragma once
// Several real nodes of one or more accounts, each in a network namespace of its own (its own adapters, so its
// own device id; a LAN and a VPN address), and the stand-in account server on the LAN bridge where all of
// them reach it. The ground of every test between devices: listing, browsing, messaging, backups.
//
//   std::string why;
//   if (!test::PeerLab::available(&why)) GTEST_SKIP() << "network namespaces unavailable: " << why;
//   test::PeerLab lab;
//   auto& a = lab.add_node({.email = "ann@example.com"});
//   auto& b = lab.add_node({.email = "ann@example.com"});
//   auto nodes = lab.local_call(a, "GET", "/api/network/nodes");   // as A's own UI, over A's loopback

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "account_stub.h"
#include "netlab.h"
#include "node_launcher.h"
#include "temp_home.h"

namespace tessary::test {

struct PeerNodeOptions {
  std::string email;       // signed in to this account (made on the stand-in server); empty: signed out
  bool set_vpn_ip = true;  // the host's VPN address as the `vpn_ip` setting
  nlohmann::json settings = nlohmann::json::object();  // more settings members
  std::optional<nlohmann::json> folder_config;         // the account's "config_<key>.json", when given
  std::map<std::string, std::string> env;              // more environment (e.g. TESSARY_WEBROOT)
  bool folder_modes_bind = false;                      // the node runs without root's override of folder modes
  std::filesystem::path binary;                        // another build's node executable instead of this build's
};

struct PeerNode {
  TestHost host;
  std::filesystem::path home;
  std::string email;
  std::string access_token;                // the account session's token
  std::string device_id;                   // as the node reports it
  std::map<std::string, std::string> env;  // the node's environment, kept for a restart
  bool folder_modes_bind = false;
  std::filesystem::path binary;
  std::unique_ptr<NodeProcess> process;
  // Its state folder (".tessary" under its HOME).
  std::filesystem::path data_dir() const { return home / ".tessary"; }
};

struct HttpReply {
  int status = 0;  // 0: no reply (connection failed)
  std::string body;
  std::string content_type;                    // the reply's Content-Type
  std::map<std::string, std::string> headers;  // the reply's headers, names in lower case (the last of each)
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

class PeerLab {
 public:
  static constexpr std::uint16_t NODE_PORT = 8080;
  // How long one node may take to list another of the account: two account-sync cycles of 15 s, each a few calls
  // to the account server that a small machine, busy and under the sanitizers, can take many seconds to answer.
  static constexpr std::chrono::seconds SYNC_WAIT{120};

  static bool available(std::string* why) { return NetLab::available(why); }
  // tests/support/in-netns.sh: runs a command (a browser) inside a host's namespace.
  static std::filesystem::path in_netns_script();

  PeerLab();
  ~PeerLab();  // stops every node by its process id, then the stub, then removes the namespaces
  PeerLab(const PeerLab&) = delete;
  PeerLab& operator=(const PeerLab&) = delete;

  NetLab& net() { return net_; }
  AccountStub& stub() { return *stub_; }
  // The account server's URL as the nodes use it.
  std::string account_server_url() const;

  // Starts a node on a new test host and waits until it serves; its device id is read from /api/status.
  PeerNode& add_node(PeerNodeOptions options);

  // Stops a node's process (its host, home and files stay), and starts it again on them.
  void stop_node(PeerNode& node);
  void restart_node(PeerNode& node);

  // An HTTP call from inside `netns` to `host`:NODE_PORT (default: that namespace's loopback, i.e. the node's
  // own UI).
  HttpReply call_from(const std::string& netns, const std::string& host, const std::string& method,
                      const std::string& target, const std::string& body = "",
                      const std::vector<std::pair<std::string, std::string>>& headers = {},
                      const std::string& content_type = "application/json");
  // As the node's own UI.
  HttpReply local_call(const PeerNode& node, const std::string& method, const std::string& target,
                       const std::string& body = "");
  // From the node's namespace to another node's address (LAN or VPN).
  HttpReply peer_call(const PeerNode& from, const std::string& to_host, const std::string& method,
                      const std::string& target, const std::vector<std::pair<std::string, std::string>>& headers = {});
  // A capability token for `target_device_id` that the account server gives the node's account (none when it
  // refuses).
  std::optional<std::string> fetch_token(const PeerNode& from, const std::string& target_device_id);

  // The node's UI device list (GET /api/network/nodes).
  std::vector<nlohmann::json> device_list(const PeerNode& node);
  // Waits until `viewer`'s device list shows `other` with a status other than offline; false on time-out.
  bool wait_until_listed(const PeerNode& viewer, const PeerNode& other, std::chrono::milliseconds timeout);
  // Polls `test` every 200 ms until it holds or `timeout` passes.
  static bool eventually(const std::function<bool()>& test, std::chrono::milliseconds timeout);

 private:
  TempHome home_;
  NetLab net_;
  std::unique_ptr<AccountStub> stub_;
  std::vector<std::unique_ptr<PeerNode>> nodes_;
};

}  // namespace tessary::test
