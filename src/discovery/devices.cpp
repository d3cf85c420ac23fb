/*
 * Reads the account's device records, holds the process-wide list of them and turns a device id
 * into the addresses to call. The list is swapped whole under its mutex and handed out as copies,
 * so no caller keeps a reference into it. Address lookup takes the first record with the id, then
 * drops hosts that are malformed or unspecified, ports beyond TCP's range and this node's own
 * server. A second mutex guards the permissions marker and a generation counter: a pass reads the
 * counter before it starts and gives it back at the end, so a clear in between keeps the marker
 * unset.
 */
#include "discovery/devices.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstring>
#include <limits>
#include <mutex>

#include "config/settings.h"
#include "util/text.h"

using nlohmann::json;

namespace tessary::discovery {

namespace {

std::mutex devices_lock;
std::vector<RawDevice> device_list;

std::mutex sync_id_lock;
std::optional<std::string> permissions_sync_id;
std::uint64_t sync_generation = 0;  // counts the clears

// A text member: a string, or null (none). Anything else spoils the record.
bool read_text(const json& v, std::optional<std::string>& out) {
  // Null leaves `out` as it was, which is empty in the fresh record the parser fills.
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// A port: null, or an integer written without decimal point or exponent from 0 to 2^32-1.
bool read_port(const json& v, std::optional<std::uint32_t>& out) {
  if (v.is_null()) return true;
  // The JSON parser stores non-negative integers as unsigned; the signed branch below serves
  // negatives and values built in code. 4294967295 passes, 4294967296 is refused, and 8080.0 is a
  // float and fails both tests.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<std::uint32_t>::max()) return false;
    out = static_cast<std::uint32_t>(n);
    return true;
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n < 0 || n > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) return false;
    out = static_cast<std::uint32_t>(n);
    return true;
  }
  return false;
}

// Reads member `index` of the record's member order.
bool read_member(std::size_t index, const json& v, RawDevice& d) {
  // The case numbers must match the positions in MEMBER_NAMES, since the object form looks up the
  // name at an index and reads it with the same index: 4 is the port in both.
  switch (index) {
    case 0:
      // The id is the one member that may not be null.
      if (!v.is_string()) return false;
      d.device_id = v.get<std::string>();
      return true;
    case 1: return read_text(v, d.device_name);
    case 2: return read_text(v, d.platform);
    case 3: return read_text(v, d.ip_address);
    case 4: return read_port(v, d.port);
    case 5: return read_text(v, d.last_seen);
    case 6: return read_text(v, d.status);
    case 7: return read_text(v, d.access_type);
    case 8: return read_text(v, d.vpn_ip);
    default: return false;
  }
}

// The members in record order; the array form reads them by these positions.
constexpr std::array<const char*, 9> MEMBER_NAMES = {"device_id", "device_name", "platform",    "ip_address", "port",
                                                     "last_seen", "status",      "access_type", "vpn_ip"};

// `label` counts the characters of the current label, so 0 means the start of the text or just
// after a dot. "a..b" and "-a" fail on that, "a-.b" fails at the dot, and "a." fails at the end
// because its last label is empty.
bool is_host_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  std::size_t label = 0;
  for (std::size_t i = 0; i < host.size(); ++i) {
    const char c = host[i];
    if (c == '.') {
      if (label == 0 || host[i - 1] == '-') return false;
      label = 0;
      continue;
    }
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && c != '-') return false;
    if (c == '-' && label == 0) return false;
    if (++label > 63) return false;
  }
  return label > 0 && host.back() != '-';
}

// The port of a record as a TCP port; none above 65535.
std::optional<std::uint16_t> tcp_port(const RawDevice& d) {
  // A record without a port is taken to use the default one; a port too large for TCP gives none,
  // and the device then has no address to call.
  if (!d.port) return config::DEFAULT_PORT;
  if (*d.port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*d.port);
}

bool usable(const std::optional<std::string>& host) { return host && is_usable_peer_host(*host); }

// The pointer leads into `list`; for the shared list it holds only while devices_lock is held.
const RawDevice* find_first(const std::vector<RawDevice>& list, const std::string& id) {
  for (const auto& d : list)
    if (d.device_id == id) return &d;
  return nullptr;
}

}  // namespace

std::optional<RawDevice> raw_device_from_json(const json& value) {
  RawDevice d;
  if (value.is_object()) {
    const auto& names = MEMBER_NAMES;
    const auto id = value.find("device_id");
    // Checked apart from the loop, which passes over missing members and would accept a record
    // without an id. Members with unknown names are ignored.
    if (id == value.end() || !id->is_string()) return std::nullopt;
    for (std::size_t i = 0; i < names.size(); ++i) {
      const auto it = value.find(names[i]);
      if (it == value.end()) continue;
      if (!read_member(i, *it, d)) return std::nullopt;
    }
    return d;
  }
  if (value.is_array()) {
    // A short array leaves the remaining members empty: ["d1", "Den"] gives an id and a name. An
    // empty one has no id and is refused.
    if (value.empty() || value.size() > MEMBER_NAMES.size() || !value[0].is_string()) return std::nullopt;
    for (std::size_t i = 0; i < value.size(); ++i)
      if (!read_member(i, value[i], d)) return std::nullopt;
    return d;
  }
  return std::nullopt;
}

bool is_ip_literal(std::string_view host) {
  if (host.empty() || host.size() >= INET6_ADDRSTRLEN) return false;
  const std::string text(host);
  in_addr v4{};
  in6_addr v6{};
  return ::inet_pton(AF_INET, text.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

bool is_usable_peer_host(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string text(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return v4.s_addr != 0;
  in6_addr v6{};
  if (host.size() < INET6_ADDRSTRLEN && ::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_UNSPECIFIED(&v6)) return false;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return std::memcmp(&v6.s6_addr[12], "\0\0\0\0", 4) != 0;
    return true;
  }
  // A name made only of digits and dots is a malformed address, not a name.
  return is_host_name(host) && host.find_first_not_of("0123456789.") != std::string_view::npos;
}

bool is_loopback_host(std::string_view host) {
  const std::string text(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (host.size() < INET6_ADDRSTRLEN && ::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  const std::string lower = util::ascii_lower(host);
  return lower == "localhost" || lower.ends_with(".localhost");
}

bool is_own_server_address(std::string_view host, std::uint32_t port) {
  // Both must match: a loopback host on another port is a different server and stays callable.
  return port == config::server_port() && is_loopback_host(host);
}

// Looks at the hosts alone, not at the port or at this node's own address, so a device can be
// shown with an address that candidate_peer_addresses leaves out.
std::optional<std::pair<std::string, std::string>> choose_device_address(const RawDevice& device) {
  if (device.vpn_ip && !device.vpn_ip->empty() && usable(device.vpn_ip)) return std::pair{*device.vpn_ip, "vpn"};
  if (device.ip_address && !device.ip_address->empty() && usable(device.ip_address))
    return std::pair{*device.ip_address, "lan"};
  return std::nullopt;
}

void replace_account_devices(std::vector<RawDevice> devices) {
  std::lock_guard guard(devices_lock);
  device_list.swap(devices);  // the old list goes with `devices`, after the lock is released
}

std::vector<RawDevice> account_devices() {
  std::lock_guard guard(devices_lock);
  return device_list;
}

std::optional<PeerAddress> lookup_device_address(const std::string& device_id) {
  // The first candidate is the chosen address: the VPN address when it can be called, else the LAN address.
  auto candidates = candidate_peer_addresses(device_id);
  if (candidates.empty()) return std::nullopt;
  return std::move(candidates.front());
}

std::vector<PeerAddress> candidate_peer_addresses(const std::string& device_id) {
  std::vector<PeerAddress> out;
  std::lock_guard guard(devices_lock);
  const RawDevice* d = find_first(device_list, device_id);
  if (!d) return out;
  const auto port = tcp_port(*d);
  if (!port) return out;
  auto callable = [&](const std::optional<std::string>& host) {
    return usable(host) && !is_own_server_address(*host, *port);
  };
  if (callable(d->vpn_ip)) out.push_back({*d->vpn_ip, *port});
  if (callable(d->ip_address) && (out.empty() || out.front().host != *d->ip_address))
    out.push_back({*d->ip_address, *port});
  return out;
}

std::optional<std::string> last_permissions_sync_id() {
  std::lock_guard guard(sync_id_lock);
  return permissions_sync_id;
}

// Stores without looking at the generation; a pass that may overlap a sign-out has to use
// finish_permissions_sync.
void set_last_permissions_sync_id(std::optional<std::string> id) {
  std::lock_guard guard(sync_id_lock);
  permissions_sync_id = std::move(id);
}

std::uint64_t permissions_sync_generation() {
  std::lock_guard guard(sync_id_lock);
  return sync_generation;
}

bool finish_permissions_sync(const std::string& id, std::uint64_t generation) {
  std::lock_guard guard(sync_id_lock);
  // Compared and stored under one lock, so no clear can slip in between. A pass that began at
  // generation 3 stores nothing once a clear has made it 4.
  if (generation != sync_generation) return false;
  permissions_sync_id = id;
  return true;
}

void clear_cached_device_ids() {
  std::lock_guard guard(sync_id_lock);
  permissions_sync_id.reset();
  // Counted even when no marker was set, because a pass may be under way that would set one.
  ++sync_generation;
}

}  // namespace tessary::discovery
