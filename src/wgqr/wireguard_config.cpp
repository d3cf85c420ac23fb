/*
 * Reads WireGuard configuration text at three levels of strictness. looks_like_wireguard_config is
 * a quick text test, summarize_vpn_config picks out single values for display and never reports an
 * error, and parse_wireguard_config checks every line and builds the tunnel or stops at the first
 * fault. The strict parser leaves each kind of value to a small helper that returns none on bad
 * input, and adds the line number to the error itself. The tunnel name functions turn free text
 * into a short ASCII name.
 */
#include "wgqr/wireguard_config.h"

#include <arpa/inet.h>

#include <limits>

#include "util/encoding.h"
#include "util/text.h"

namespace tessary::wgqr {

// `config` is the whole text, private key included, so this JSON must be handled as a secret.
nlohmann::json to_json(const VpnConfigSummary& s) {
  return nlohmann::json{
      {"suggested_name", s.suggested_name}, {"address", s.address}, {"dns", s.dns}, {"endpoint", s.endpoint},
      {"allowed_ips", s.allowed_ips},       {"config", s.config}};
}

// Looks for two marks anywhere and in any order, ignoring case. A match does not mean that
// parse_wireguard_config will accept the text.
bool looks_like_wireguard_config(std::string_view text) {
  const std::string lower = util::unicode_lower(text);
  return lower.find("[interface]") != std::string::npos && lower.find("privatekey") != std::string::npos;
}

std::optional<std::string> find_ini_value(std::string_view text, std::string_view section, std::string_view key) {
  std::string_view current;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a line feed ends at the end of the text; `start` then moves past the end
    // and the loop stops.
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
    // Splits at the first '=', so the '=' that pads a base64 key stays in the value.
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
  // Reached with no Address, and also with one that starts with '/' or ','.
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

// Works on code points, not bytes, so a letter of two bytes gives one dash: "Büro 1" becomes
// "B-ro-1". Nothing is trimmed or shortened here.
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

// Maps first, then trims, then cuts: "(home vpn)" becomes "-home-vpn-" and then "home-vpn".
// Trimming before the cut keeps leading dashes from using up the 32 characters.
std::string sanitize_tunnel_name(std::string_view text) {
  std::string name = map_tunnel_name_chars(text);
  const auto first = name.find_first_not_of('-');
  // Empty text and text without one usable character, such as "***", both end here.
  if (first == std::string::npos) return "tessary";
  name = name.substr(first, name.find_last_not_of('-') - first + 1);
  // The name is pure ASCII by now, so the cut cannot split a character.
  if (name.size() > 32) name.resize(32);
  return name.empty() ? "tessary" : name;
}

namespace {

// Takes digits alone: no sign, blank or empty text. Testing against `max` after each digit stops
// early and, with the 32-bit limits used here, keeps the multiplication from overflowing: for
// 65535, "70000" goes 7, 70, 700, 7000, 70000 and is refused.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > max) return std::nullopt;
  }
  return value;
}

std::optional<std::uint32_t> parse_u32(std::string_view text, std::uint32_t max) {
  const auto v = parse_decimal(text, max);
  if (!v) return std::nullopt;
  // The cast loses nothing, since the value is at most `max`.
  return static_cast<std::uint32_t>(*v);
}

// "off" or a number up to `max`.
std::optional<std::uint32_t> parse_off_or_number(std::string_view text, std::uint32_t max) {
  // "off" must be in lower case and gives the same result as "0".
  if (text == "off") return 0;
  return parse_u32(text, max);
}

// Takes hexadecimal with a 0x prefix, else "off" or a decimal number. "0xca6c" goes 12, 202, 3238,
// 51820.
std::optional<std::uint32_t> parse_fwmark(std::string_view text) {
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    // Eight hexadecimal digits fill 32 bits exactly, so the loop cannot overflow. A bare "0x" is
    // refused.
    if (text.empty() || text.size() > 8) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : text) {
      int digit = -1;
      if (c >= '0' && c <= '9') digit = c - '0';
      if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      if (digit < 0) return std::nullopt;
      value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return value;
  }
  return parse_off_or_number(text, std::numeric_limits<std::uint32_t>::max());
}

// Tests the decoded length, since a WireGuard key is 32 bytes; an empty value therefore fails.
bool is_key(std::string_view text) {
  const auto bytes = util::base64_decode(text);
  return bytes && bytes->size() == 32;
}

// An address with an optional "/prefix"; a missing prefix means the single address.
std::optional<IpPrefix> parse_prefix(std::string_view text, bool prefix_allowed = true) {
  // Without a slash, substr takes the whole text, because npos means up to the end.
  const auto slash = text.find('/');
  const std::string address(text.substr(0, slash));
  unsigned char bytes[16];
  IpPrefix out;
  if (::inet_pton(AF_INET, address.c_str(), bytes) == 1) {
    out.family = 4;
  } else if (::inet_pton(AF_INET6, address.c_str(), bytes) == 1) {
    out.family = 6;
  } else {
    return std::nullopt;
  }
  const std::uint32_t full = out.family == 4 ? 32 : 128;
  out.prefix = full;
  if (slash != std::string_view::npos) {
    // DNS servers come through here with prefixes forbidden, so even a valid "/32" is refused for
    // them.
    if (!prefix_allowed) return std::nullopt;
    const auto prefix = parse_u32(text.substr(slash + 1), full);
    if (!prefix) return std::nullopt;
    out.prefix = *prefix;
  }
  char canonical[INET6_ADDRSTRLEN];
  ::inet_ntop(out.family == 4 ? AF_INET : AF_INET6, bytes, canonical, sizeof canonical);
  out.address = canonical;
  return out;
}

// "host:port" or "[IPv6 address]:port".
bool is_endpoint(std::string_view text) {
  // The last colon is the separator, because an IPv6 host in brackets has colons of its own.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const auto port = util::parse_port(text.substr(colon + 1));
  // A '+' before the port is refused here, whatever parse_port makes of it. The character is
  // looked at only after a port was parsed.
  if (!port || *port == 0 || text[colon + 1] == '+') return false;
  const std::string_view host = text.substr(0, colon);
  // Needs something between the brackets, so "[]" fails; what stands there is not checked to be an
  // address.
  if (host.front() == '[') return host.size() > 2 && host.back() == ']';
  return host.find_first_of(" \t[]") == std::string_view::npos;
}

// The comma-separated entries of a list value; an empty value is an empty list, an empty entry is an error.
std::optional<std::vector<std::string_view>> list_entries(std::string_view value) {
  // The entries are views into `value` and must not outlive its text.
  std::vector<std::string_view> out;
  if (value.empty()) return out;
  std::size_t start = 0;
  while (true) {
    const auto comma = value.find(',', start);
    const auto entry = util::trim_unicode(value.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (entry.empty()) return std::nullopt;
    out.push_back(entry);
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

}  // namespace

// One pass over the lines, with `section` deciding which keys are allowed. A repeated single value
// replaces the earlier one, while Address, DNS and AllowedIPs lines add up. On an error the
// half-built tunnel is dropped, so callers never see it.
Result<WireGuardTunnel> parse_wireguard_config(std::string_view text) {
  if (!util::is_valid_utf8(text) || text.find('\0') != std::string_view::npos)
    return error("read config: not a UTF-8 text");
  enum class Section { none, interface, peer };
  Section section = Section::none;
  bool interface_seen = false;
  WireGuardTunnel tunnel;
  std::size_t line_number = 0;
  std::size_t start = 0;
  // Holds `line_number` by reference, so the message names the line being read at the time of the
  // call, counted from 1.
  auto at = [&](const std::string& what) {
    return error("read config: line " + std::to_string(line_number) + ": " + what);
  };
  // back() is valid here because `section` becomes peer only together with a new entry in `peers`.
  auto peer_done = [&]() -> bool { return section != Section::peer || !tunnel.peers.back().public_key.empty(); };
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++line_number;
    // Comments are cut before anything else, so one after a value is allowed, unlike in
    // find_ini_value.
    if (const auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    line = util::trim_unicode(line);
    if (line.empty()) continue;
    if (line.front() == '[') {
      // Must run before the new section is opened: after emplace_back, back() would be the new
      // peer and the unfinished one would go unnoticed.
      if (!peer_done()) return at("a [Peer] without PublicKey");
      if (util::iequals_ascii(line, "[Interface]")) {
        if (interface_seen) return at("a second [Interface]");
        interface_seen = true;
        section = Section::interface;
      } else if (util::iequals_ascii(line, "[Peer]")) {
        section = Section::peer;
        tunnel.peers.emplace_back();
      } else {
        return at("unknown section");
      }
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return at("no '=' in the line");
    const std::string key = util::ascii_lower(util::trim_unicode(line.substr(0, eq)));
    const std::string_view value = util::trim_unicode(line.substr(eq + 1));
    // Split for every key, but a failed split matters only to the list keys, which test it
    // themselves.
    const auto entries = list_entries(value);
    if (section == Section::interface) {
      if (key == "privatekey") {
        if (!is_key(value)) return at("PrivateKey is not a WireGuard key");
        tunnel.private_key = value;
      } else if (key == "listenport") {
        tunnel.listen_port = parse_u32(value, 65535);
        // The field is set first and tested after; a bad value returns at once, so it cannot pass
        // as an absent ListenPort.
        if (!tunnel.listen_port) return at("ListenPort is not a port");
      } else if (key == "fwmark") {
        tunnel.fwmark = parse_fwmark(value);
        if (!tunnel.fwmark) return at("FwMark is not a number");
      } else if (key == "mtu") {
        tunnel.mtu = parse_u32(value, 65535);
        if (!tunnel.mtu) return at("MTU is not a number");
      } else if (key == "table") {
        // Starts from the default again, so a later Table line leaves nothing of an earlier one.
        // "auto" keeps that default.
        tunnel.table = {};
        if (value == "off") {
          tunnel.table.off = true;
        } else if (value != "auto") {
          tunnel.table.number = parse_u32(value, std::numeric_limits<std::uint32_t>::max());
          if (!tunnel.table.number) return at("Table is not auto, off or a number");
        }
      } else if (key == "address") {
        if (!entries) return at("an empty entry in Address");
        for (const auto entry : *entries) {
          const auto address = parse_prefix(entry);
          if (!address) return at("Address holds something that is not an address");
          tunnel.addresses.push_back(*address);
        }
      } else if (key == "dns") {
        if (!entries) return at("an empty entry in DNS");
        for (const auto entry : *entries) {
          if (const auto server = parse_prefix(entry, false))
            tunnel.dns.push_back(*server);
          else if (entry.find_first_of("/: \t") == std::string_view::npos)
            tunnel.dns_search.emplace_back(entry);
          else
            return at("DNS holds something that is neither an address nor a domain");
        }
      } else if (key != "preup" && key != "postup" && key != "predown" && key != "postdown" && key != "saveconfig") {
        // The hook commands and SaveConfig are accepted but not stored, so the tunnel carries no
        // commands. Any other key is an error, so a misspelt one is not silently lost.
        return at("unknown key in [Interface]");
      }
    } else if (section == Section::peer) {
      WireGuardPeer& peer = tunnel.peers.back();
      if (key == "publickey") {
        if (!is_key(value)) return at("PublicKey is not a WireGuard key");
        peer.public_key = value;
      } else if (key == "presharedkey") {
        if (!is_key(value)) return at("PresharedKey is not a WireGuard key");
        peer.preshared_key = std::string(value);
      } else if (key == "endpoint") {
        if (!is_endpoint(value)) return at("Endpoint is not host:port");
        peer.endpoint = std::string(value);
      } else if (key == "allowedips") {
        if (!entries) return at("an empty entry in AllowedIPs");
        for (const auto entry : *entries) {
          const auto allowed = parse_prefix(entry);
          if (!allowed) return at("AllowedIPs holds something that is not an address");
          peer.allowed_ips.push_back(allowed->address + "/" + std::to_string(allowed->prefix));
        }
      } else if (key == "persistentkeepalive") {
        // "off" is stored as 0, which stays distinct from a line that is absent.
        peer.persistent_keepalive = parse_off_or_number(value, 65535);
        if (!peer.persistent_keepalive) return at("PersistentKeepalive is not off or a number");
      } else {
        return at("unknown key in [Peer]");
      }
    } else {
      return at("a value before any section");
    }
  }
  // The last peer has no header after it to trigger the check in the loop. A text with no [Peer]
  // at all passes.
  if (!peer_done()) return error("read config: a [Peer] without PublicKey");
  // is_key refuses an empty value, so an empty key here means the line was missing; empty text
  // ends here too.
  if (tunnel.private_key.empty()) return error("read config: no PrivateKey in [Interface]");
  return tunnel;
}

}  // namespace tessary::wgqr
