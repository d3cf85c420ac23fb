#pragma once
// This device's VPN address, as the VPN module finds it.

#include <optional>
#include <string>
#include <vector>

#include "platform/system.h"

namespace tessary::wgqr {

// One usable address of one adapter, in the order the system lists them.
struct AdapterAddress {
  std::string adapter_name;
  std::string address;  // IPv4 dotted-decimal or IPv6 text
};

// The usable addresses of `adapters`: those of adapters that are up, IPv4 before IPv6 within an adapter.
std::vector<AdapterAddress> adapter_addresses(const std::vector<platform::NetworkAdapter>& adapters);

// The adapter rules alone: the first 100.64.0.0/10 address on any adapter, else the first private IPv4 address
// on an adapter whose name holds a VPN word; loopback never counts.
std::optional<std::string> pick_vpn_address(const std::vector<AdapterAddress>& addresses);

// The configured setting `vpn_ip` when set, else an address found among the network adapters; none when there
// is none. Looks again on every call (the adapters as platform::network_adapters keeps them).
std::optional<std::string> detect_vpn_address();
// The same with the setting already read (`configured`: its trimmed value, none when absent or blank).
std::optional<std::string> detect_vpn_address(const std::optional<std::string>& configured);

}  // namespace tessary::wgqr
