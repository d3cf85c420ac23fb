#pragma once
// The device list the UI shows (this device, the account's devices, self-registered LAN devices) and the LAN
// node table that holds the devices that registered themselves with this node.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace tessary::discovery {

// The LAN node table is bounded: past this many devices the one least recently registered or announced goes.
inline constexpr std::size_t LAN_TABLE_MAX_NODES = 512;
// Registered texts are cut to this many bytes (at a character boundary); a longer device id is refused.
inline constexpr std::size_t LAN_TABLE_MAX_TEXT = 256;

// The UI-form DeviceNode objects, self first, then by lower-cased name, then by id. Rebuilt on every call.
std::vector<nlohmann::json> list_device_nodes();

enum class UpsertOutcome { stored, no_device_id, device_id_too_long };
struct UpsertResult {
  UpsertOutcome outcome = UpsertOutcome::no_device_id;
  std::string device_id;
};
// Stores a registration body (any JSON value) as a LAN-table node, replacing the node of that id whole.
UpsertResult upsert_lan_node(const nlohmann::json& body);
// Marks a stored node as seen now ("online"); false when the id is not in the table.
bool touch_lan_node(const std::string& device_id);
// {device id: LAN-table node}.
nlohmann::json snapshot_lan_nodes();
// Empties the table (tests).
void clear_lan_nodes();

// A listed device as messaging sees it.
struct PeerDevice {
  std::string device_id;
  std::string device_name;
  friend bool operator==(const PeerDevice&, const PeerDevice&) = default;
};
// None when `device_id` is missing or not a string; the name is `device_name` when it is a string, else "Device".
std::optional<PeerDevice> peer_device_from_node(const nlohmann::json& node);

// (not this device, name lower-cased with full Unicode case mapping, id).
using DeviceSortKey = std::tuple<bool, std::string, std::string>;
DeviceSortKey device_sort_key(const nlohmann::json& node);
bool compare_device_nodes(const nlohmann::json& a, const nlohmann::json& b);

// Full Unicode lower-casing (root locale); invalid UTF-8 is replaced first.
std::string unicode_lower(const std::string& text);

}  // namespace tessary::discovery
