#pragma once
// Test hosts on one machine: each host is a network namespace with its own adapters, joined to a LAN bridge and
// a VPN bridge in the root namespace, so nodes in different hosts have different addresses and device ids.
// Needs root (CI is root); where namespaces cannot be made, `available` says why and tests skip.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tessary::test {

struct TestHost {
  std::string name;    // also the namespace name
  std::string lan_ip;  // on the LAN bridge
  std::string vpn_ip;  // on the VPN bridge
};

class NetLab {
 public:
  // Whether namespaces can be made here; `why` says what failed.
  static bool available(std::string* why);

  NetLab();
  ~NetLab();
  NetLab(const NetLab&) = delete;
  NetLab& operator=(const NetLab&) = delete;

  // A new host with a LAN and a VPN address; the adapters get distinct MAC addresses.
  TestHost add_host();

  // The root namespace's addresses on the two bridges (where the stand-in account server listens).
  const std::string& lan_gateway() const { return lan_gateway_; }
  const std::string& vpn_gateway() const { return vpn_gateway_; }

  // Cuts or restores a host's LAN link (its VPN link stays).
  void set_lan_link(const TestHost& host, bool up);

  // Caps what the host sends on both its links at `kbit` per second (a token bucket of `burst_kb`; a fast rate
  // needs a larger one than the default); none lifts the cap.
  void set_upload_rate(const TestHost& host, std::optional<unsigned> kbit, unsigned burst_kb = 64);

  // Moves a host to a new LAN address (the old one goes); `host.lan_ip` is updated.
  void change_lan_address(TestHost& host);

  // Each host's default route points at an address on its LAN where nobody answers, so the system picks the
  // LAN address as the host's outward address while every packet towards the outside dies on the bridge.
  std::string dead_end_gateway() const;

 private:
  int claim_ = -1;  // the lock that keeps `id_` this lab's alone (declared first: `id_` is claimed with it)
  int id_;          // distinguishes concurrent labs
  int hosts_ = 0;
  int moves_ = 0;
  std::string lan_bridge_, vpn_bridge_, lan_gateway_, vpn_gateway_;
  std::vector<std::string> namespaces_;
};

// Runs a shell-free command (argument vector) and returns its exit status.
int run_command(const std::vector<std::string>& argv);

// Runs `body` on a thread of its own that has entered the named network namespace (sockets it opens live
// there: 127.0.0.1 is that host's loopback). False, with `body` not run, when the namespace cannot be entered.
bool run_in_netns(const std::string& netns, const std::function<void()>& body);

}  // namespace tessary::test
