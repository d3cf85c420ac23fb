#include "wgqr/vpn_address.h"

#include "config/settings.h"

namespace tessary::wgqr {

// The adapter scan comes with the VPN configuration import; until then the setting alone answers.
std::optional<std::string> detect_vpn_address() { return config::vpn_ip_setting(); }

}  // namespace tessary::wgqr
