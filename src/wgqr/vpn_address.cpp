/*
 * Chooses the address under which this device is reached over a VPN. A configured address wins;
 * otherwise the adapters that are up are flattened into a list of name and address pairs, and
 * pick_vpn_address goes through it in two passes. The order of that list decides between equal
 * candidates.
 */
#include "wgqr/vpn_address.h"

#include <arpa/inet.h>

#include <array>

#include "config/settings.h"
#include "util/text.h"

namespace tessary::wgqr {

namespace {

constexpr std::array<const char*, 8> VPN_ADAPTER_WORDS = {"wireguard", "wg",     "wifiman", "teleport",
                                                          "tailscale", "wintun", "tun",     "tap"};

std::optional<std::array<unsigned, 4>> ipv4_octets(const std::string& text) {
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  const auto* b = reinterpret_cast<const unsigned char*>(&a.s_addr);
  return std::array<unsigned, 4>{b[0], b[1], b[2], b[3]};
}

std::string dotted(const std::array<unsigned, 4>& o) {
  return std::to_string(o[0]) + "." + std::to_string(o[1]) + "." + std::to_string(o[2]) + "." + std::to_string(o[3]);
}

// A /10 fixes the top two bits of the second octet, which leaves 64 to 127.
bool carrier_grade_nat(const std::array<unsigned, 4>& o) { return o[0] == 100 && o[1] >= 64 && o[1] <= 127; }

bool private_or_cgnat(const std::array<unsigned, 4>& o) {
  return o[0] == 10 || (o[0] == 172 && o[1] >= 16 && o[1] <= 31) || (o[0] == 192 && o[1] == 168) ||
         carrier_grade_nat(o);
}

// Matches anywhere in the name, so "wg" finds "WG0". New words must be lower case, since the name
// is lowered first.
bool named_like_vpn(const std::string& adapter_name) {
  const std::string lower = util::unicode_lower(adapter_name);
  for (const char* word : VPN_ADAPTER_WORDS)
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

}  // namespace

std::vector<AdapterAddress> adapter_addresses(const std::vector<platform::NetworkAdapter>& adapters) {
  // An address of an adapter that is down carries no traffic: it is left out like a tentative one.
  std::vector<AdapterAddress> out;
  for (const auto& a : adapters) {
    if (!a.up) continue;
    for (const auto& ip : a.ipv4) out.push_back({a.name, ip});
    for (const auto& ip : a.ipv6) out.push_back({a.name, ip});
  }
  return out;
}

std::optional<std::string> pick_vpn_address(const std::vector<AdapterAddress>& addresses) {
  for (const auto& entry : addresses) {
    const auto o = ipv4_octets(entry.address);
    if (o && (*o)[0] != 127 && carrier_grade_nat(*o)) return dotted(*o);
  }
  for (const auto& entry : addresses) {
    const auto o = ipv4_octets(entry.address);
    if (!o || (*o)[0] == 127) continue;  // IPv6 (::1 included) is never an answer
    if (named_like_vpn(entry.adapter_name) && private_or_cgnat(*o)) return dotted(*o);
  }
  return std::nullopt;
}

std::optional<std::string> detect_vpn_address() { return detect_vpn_address(config::vpn_ip_setting()); }

std::optional<std::string> detect_vpn_address(const std::optional<std::string>& configured) {
  // Returned as given, without a check that it is an address or that an adapter has it.
  if (configured) return configured;
  return pick_vpn_address(adapter_addresses(platform::network_adapters()));
}

}  // namespace tessary::wgqr
