#pragma once
// Pure text operations on WireGuard configuration texts: the quick recognition test, a one-value INI reader,
// the summary shown for every configuration a scan finds, and the tunnel-name clean-up.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace tessary::wgqr
