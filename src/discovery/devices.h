#pragma once
// The devices of the account as the account server lists them, the process-wide copy of that list, and how a
// device id turns into the addresses to call: its VPN address first, its LAN address second.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessary::discovery {

// One device of the account's device list, as received. Texts are kept exactly (no trimming, no parsing).
struct RawDevice {
  std::string device_id;
  std::optional<std::string> device_name;
  std::optional<std::string> platform;
  std::optional<std::string> ip_address;
  std::optional<std::uint32_t> port;
  std::optional<std::string> last_seen;
  std::optional<std::string> status;
  std::optional<std::string> access_type;
  std::optional<std::string> vpn_ip;

  friend bool operator==(const RawDevice&, const RawDevice&) = default;
};

// One element of the "devices" array: an object (members by name) or an array (members by position, at most
// nine). Any member of the wrong type, a missing or non-text `device_id`, or any other JSON kind gives none.
std::optional<RawDevice> raw_device_from_json(const nlohmann::json& value);

// Where to call a device: `host` as the record gives it (an IPv6 literal unbracketed) and its API port.
struct PeerAddress {
  std::string host;
  std::uint16_t port = 0;

  friend bool operator==(const PeerAddress&, const PeerAddress&) = default;
};

// Whether a host text may be called at all: an IPv4 or IPv6 literal or a plain host name (letters, digits,
// '-' in dot-separated labels), never an unspecified address (0.0.0.0, ::).
bool is_usable_peer_host(std::string_view host);
bool is_ip_literal(std::string_view host);
// 127.0.0.0/8, ::1 (also IPv4-mapped) or "localhost".
bool is_loopback_host(std::string_view host);
// Whether an address is this node's own server (a loopback host on this node's port). A device that reported
// the fallback "127.0.0.1" must not make this node call itself: it would be served as its own user.
bool is_own_server_address(std::string_view host, std::uint32_t port);

// The address shown and used for a device, with its transport: ("vpn") its VPN address when usable, else
// ("lan") its LAN address when usable; none otherwise.
std::optional<std::pair<std::string, std::string>> choose_device_address(const RawDevice& device);

// AccountDeviceList: replaced whole by the account sync; read under its lock.
void replace_account_devices(std::vector<RawDevice> devices);
std::vector<RawDevice> account_devices();

// The chosen address of the first listed device with that id (byte-for-byte), without probing; none when
// there is no such device, it has no usable address, its port names no TCP port (above 65535), or the address
// is this node's own server.
std::optional<PeerAddress> lookup_device_address(const std::string& device_id);
// Every address worth trying for the first listed device with that id: the VPN address, then the LAN address
// when it differs; both with the record's port (8080 when it has none). Empty when the device is unknown.
// Unusable hosts and this node's own server address are left out.
std::vector<PeerAddress> candidate_peer_addresses(const std::string& device_id);

// LastPermissionsSyncId: the device id under which the account sync last pushed the folder permissions.
std::optional<std::string> last_permissions_sync_id();
void set_last_permissions_sync_id(std::optional<std::string> id);
// A pass stores its id only when no sign-out cleared the marker while it ran: `permissions_sync_generation`
// before the pass, `finish_permissions_sync` after it (false when it stored nothing).
std::uint64_t permissions_sync_generation();
bool finish_permissions_sync(const std::string& id, std::uint64_t generation);
// Forgets it, so the next sign-in pushes the permissions again (called at sign-out).
void clear_cached_device_ids();

}  // namespace tessary::discovery
