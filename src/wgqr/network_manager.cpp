// The bus is spoken in the media module, opened on the first import.
#include "wgqr/network_manager.h"

#include "platform/media_module.h"
#include "util/encoding.h"

namespace tessary::wgqr {

Result<NetworkManagerProfile> add_wireguard_profile(const WireGuardTunnel& tunnel, const std::string& tunnel_name) {
  const auto module = platform::media_module();
  if (!module) return error("NetworkManager: " + module.error());
  return (*module)->add_networkmanager_profile(tunnel, tunnel_name, util::uuid_v4());
}

}  // namespace tessary::wgqr
