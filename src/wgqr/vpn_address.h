#pragma once
// This device's VPN address, as the VPN module finds it.

#include <optional>
#include <string>

namespace tessary::wgqr {

// The configured setting `vpn_ip` when set, else an address found among the network adapters; none when there
// is none. Looks again on every call.
std::optional<std::string> detect_vpn_address();

}  // namespace tessary::wgqr
