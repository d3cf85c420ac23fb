#include "wgqr/wireguard_config.h"

#include "util/text.h"

namespace tessary::wgqr {

nlohmann::json to_json(const VpnConfigSummary& s) {
  return nlohmann::json{
      {"suggested_name", s.suggested_name}, {"address", s.address}, {"dns", s.dns}, {"endpoint", s.endpoint},
      {"allowed_ips", s.allowed_ips},       {"config", s.config}};
}

bool looks_like_wireguard_config(std::string_view text) {
  const std::string lower = util::unicode_lower(text);
  return lower.find("[interface]") != std::string::npos && lower.find("privatekey") != std::string::npos;
}

std::optional<std::string> find_ini_value(std::string_view text, std::string_view section, std::string_view key) {
  std::string_view current;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // A CR before the LF is white space, so trimming removes it with the rest.
    line = util::trim_unicode(line);
    if (!line.empty() && line.front() == '[' && line.back() == ']' && line.size() >= 2) {
      current = line.substr(1, line.size() - 2);
      continue;
    }
    if (!util::iequals_ascii(current, section)) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (util::iequals_ascii(util::trim_unicode(line.substr(0, eq)), key))
      return std::string(util::trim_unicode(line.substr(eq + 1)));
  }
  return std::nullopt;
}

VpnConfigSummary summarize_vpn_config(const std::string& text) {
  VpnConfigSummary s;
  s.address = find_ini_value(text, "Interface", "Address").value_or("");
  std::string first(util::trim_unicode(std::string_view(s.address).substr(0, s.address.find_first_of("/,"))));
  if (first.empty()) {
    s.suggested_name = "tessary";
  } else {
    for (char& c : first)
      if (c == '.' || c == ':') c = '-';
    s.suggested_name = "tessary-" + first;
  }
  s.dns = find_ini_value(text, "Interface", "DNS").value_or("");
  s.endpoint = find_ini_value(text, "Peer", "Endpoint").value_or("");
  s.allowed_ips = find_ini_value(text, "Peer", "AllowedIPs").value_or("");
  s.config = text;
  return s;
}

std::string map_tunnel_name_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = util::decode_utf8(text, pos);
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    out.push_back(keep ? static_cast<char>(c) : '-');
  }
  return out;
}

std::string sanitize_tunnel_name(std::string_view text) {
  std::string name = map_tunnel_name_chars(text);
  const auto first = name.find_first_not_of('-');
  if (first == std::string::npos) return "tessary";
  name = name.substr(first, name.find_last_not_of('-') - first + 1);
  if (name.size() > 32) name.resize(32);
  return name.empty() ? "tessary" : name;
}

}  // namespace tessary::wgqr
