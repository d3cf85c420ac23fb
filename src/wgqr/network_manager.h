#pragma once
// Adding a WireGuard profile to NetworkManager through its settings service on the system bus.

#include <string>

#include "util/result.h"
#include "wgqr/wireguard_config.h"

namespace tessary::wgqr {

struct NetworkManagerProfile {
  std::string name;  // the connection and interface name
  std::string uuid;
};

// Adds `tunnel` as a saved profile that never starts by itself, in one call: autoconnect is off in the settings
// and the profile is added with autoconnect blocked, so NetworkManager has no moment in which it could bring the
// tunnel up. The name is `tunnel_name` cut to an interface name's 15 characters, with a number when a profile
// of that name exists. The keys travel only inside the bus message. Every call is bounded by a time limit.
// Errors name the failed step ("NetworkManager: list profiles: …").
Result<NetworkManagerProfile> add_wireguard_profile(const WireGuardTunnel& tunnel, const std::string& tunnel_name);

}  // namespace tessary::wgqr
