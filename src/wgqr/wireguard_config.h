#pragma once
// Pure text operations on WireGuard configuration texts: the quick recognition test, a one-value INI reader,
// the summary shown for every configuration a scan finds, the tunnel-name clean-up, and the full reading of a
// configuration into the values a tunnel is made of.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace tessary::wgqr {

struct VpnConfigSummary {
  std::string suggested_name;
  std::string address;
  std::string dns;
  std::string endpoint;
  std::string allowed_ips;
  std::string config;
};

// The reply object (keys sorted).
nlohmann::json to_json(const VpnConfigSummary& summary);

// True when the lower-cased text holds both "[interface]" and "privatekey" anywhere.
bool looks_like_wireguard_config(std::string_view text);

// The value of the first `key` line inside a `section` (both compared ASCII-case-insensitively), trimmed.
std::optional<std::string> find_ini_value(std::string_view text, std::string_view section, std::string_view key);

VpnConfigSummary summarize_vpn_config(const std::string& text);

// Every code point that is not an ASCII letter, digit, '_' or '-' becomes one '-'.
std::string map_tunnel_name_chars(std::string_view text);

// A tunnel and file name: mapped, '-' stripped from both ends, cut to 32 characters; "tessary" when empty.
std::string sanitize_tunnel_name(std::string_view text);

// An address with its prefix length; `family` is 4 or 6, `address` the canonical text.
struct IpPrefix {
  int family = 4;
  std::string address;
  std::uint32_t prefix = 0;
  bool operator==(const IpPrefix&) const = default;
};

struct WireGuardPeer {
  std::string public_key;
  std::optional<std::string> preshared_key;
  std::optional<std::string> endpoint;
  std::vector<std::string> allowed_ips;  // canonical "address/prefix"
  std::optional<std::uint32_t> persistent_keepalive;
  bool operator==(const WireGuardPeer&) const = default;
};

// Where the routes to the peers' allowed addresses go: the main table (auto), nowhere, or a numbered table.
struct RouteTable {
  bool off = false;
  std::optional<std::uint32_t> number;
  bool operator==(const RouteTable&) const = default;
};

struct WireGuardTunnel {
  std::string private_key;
  std::optional<std::uint32_t> listen_port;
  std::optional<std::uint32_t> fwmark;
  std::optional<std::uint32_t> mtu;
  RouteTable table;
  std::vector<IpPrefix> addresses;
  std::vector<IpPrefix> dns;            // name servers (prefix 32 or 128)
  std::vector<std::string> dns_search;  // DNS entries that are not addresses
  std::vector<WireGuardPeer> peers;
  bool operator==(const WireGuardTunnel&) const = default;
};

// Reads a whole configuration: one [Interface] with a private key, any number of [Peer] sections each with a
// public key. Keys and section names in any letter case; '#' starts a comment; list values are comma-separated
// and a repeated list key adds to the list; a repeated single value key replaces. The commands a configuration
// may carry (PreUp, PostUp, PreDown, PostDown) and SaveConfig are dropped: they are never run. Any other unknown
// key, a malformed value or a key that is not 32 bytes of base64 is an error; error texts never hold a key.
Result<WireGuardTunnel> parse_wireguard_config(std::string_view text);

}  // namespace tessary::wgqr
