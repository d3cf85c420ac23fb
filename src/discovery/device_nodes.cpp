/*
 * Merges three sources into the device list the UI shows, and keeps the table of devices that
 * registered over the LAN. A registration is normalised into a fresh JSON node and replaces the
 * entry of its id; an announcement only refreshes an entry that already exists. Both take the next
 * sequence number, which decides who is dropped when the table is full. A listing starts from a
 * copy of the account list, adds LAN nodes whose ids the account does not name, supplies this
 * device if it is still absent, and sorts. The table and its counter share one mutex.
 */
#include "discovery/device_nodes.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>

#include "config/data_folders.h"
#include "config/settings.h"
#include "discovery/devices.h"
#include "discovery/local_address.h"
#include "util/text.h"
#include "wgqr/vpn_address.h"

using nlohmann::json;

namespace tessary::discovery {

namespace {

// Only `node` leaves the table; `activity` stays inside and serves to pick the entry to evict.
struct LanEntry {
  json node;
  std::uint64_t activity = 0;  // sequence of the last registration or announcement
};

std::mutex lan_lock;
std::map<std::string, LanEntry> lan_nodes;
std::uint64_t lan_sequence = 0;

json text_or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// At most `limit` bytes, never cutting a UTF-8 sequence.
std::string cut_text(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // text[end] is the first byte that would be dropped. If it is a continuation byte the cut falls
  // inside a character, so it moves back to the lead byte: "abcé" (5 bytes) with limit 4 becomes
  // "abc".
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

// An announced member: the body's member of that name when it is a string.
std::optional<std::string> announced(const json& body, const char* key) {
  const auto it = body.find(key);
  // A member of another type counts as absent, so the callers' defaults cover both cases.
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return cut_text(it->get<std::string>(), LAN_TABLE_MAX_TEXT);
}

json account_node(const RawDevice& d, const std::string& self_id) {
  const bool self = d.device_id == self_id;
  json node;
  node["device_id"] = d.device_id;
  node["hostname"] = d.device_name.value_or("Unknown");
  node["ip_address"] = d.ip_address.value_or("0.0.0.0");
  // Kept 32 bits wide, as the record allows, so the node shows the received number even where it
  // is no TCP port.
  node["port"] = d.port ? *d.port : std::uint32_t{config::DEFAULT_PORT};
  node["device_name"] = d.device_name.value_or("Unknown");
  node["platform_type"] = d.platform.value_or("Unknown");
  node["last_seen"] = text_or_null(d.last_seen);
  node["status"] = d.status.value_or("online");
  node["access_type"] = d.access_type.value_or("owned");
  node["is_self"] = self;
  // For this device the VPN address is detected on the machine itself; the one in the account
  // record is ignored.
  if (self) {
    node["vpn_ip"] = text_or_null(wgqr::detect_vpn_address());
    node["transport"] = "lan";
  } else {
    node["vpn_ip"] = text_or_null(d.vpn_ip);
    const auto chosen = choose_device_address(d);
    // With no usable address the transport still reads "lan", so the member is a string in every
    // case.
    node["transport"] = chosen ? chosen->second : "lan";
  }
  return node;
}

// Takes the place of the account record when the account list does not name this device, for
// instance before the first refresh has filled it.
json self_node(const std::string& self_id) {
  json node;
  node["device_id"] = self_id;
  node["hostname"] = config::host_name();
  node["ip_address"] = local_lan_address();
  node["port"] = config::server_port();
  node["device_name"] = config::effective_device_name();
  node["platform_type"] = "Windows";
  node["last_seen"] = nullptr;
  node["status"] = "online";
  node["access_type"] = "owned";
  node["is_self"] = true;
  node["vpn_ip"] = text_or_null(wgqr::detect_vpn_address());
  node["transport"] = "lan";
  return node;
}

bool is_self_node(const json& node) {
  const auto it = node.find("is_self");
  // The type test must come before get<bool>, which throws on any other JSON kind.
  return it != node.end() && it->is_boolean() && it->get<bool>();
}

std::string text_member(const json& node, const char* key) {
  const auto it = node.find(key);
  return it != node.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string unicode_lower(const std::string& text) {
  const std::string valid = util::to_valid_utf8(text);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(valid);
  // The root locale keeps the order the same on every system; under a Turkish locale, "I" would
  // become a dotless i.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

DeviceSortKey device_sort_key(const json& node) {
  if (!node.is_object()) return {true, "", ""};
  // The flag is negated because false sorts before true: this device named "Zed" gives (false,
  // "zed", id) and precedes (true, "anna", id).
  return {!is_self_node(node), unicode_lower(text_member(node, "device_name")), text_member(node, "device_id")};
}

bool compare_device_nodes(const json& a, const json& b) { return device_sort_key(a) < device_sort_key(b); }

std::vector<json> list_device_nodes() {
  // A copy, so the account list's lock is already released when lan_lock is taken below and the
  // two are not held together.
  const std::vector<RawDevice> devices = account_devices();
  const std::string self_id = config::local_device_id();

  std::vector<json> nodes;
  std::set<std::string> account_ids;
  bool has_self = false;
  for (const auto& d : devices) {
    // Skipped before its id is noted, so a device the account lists only this way can still appear
    // through its LAN registration.
    if (d.access_type && *d.access_type == "shared_folder") continue;
    account_ids.insert(d.device_id);
    nodes.push_back(account_node(d, self_id));
    has_self = has_self || d.device_id == self_id;
  }
  {
    std::lock_guard guard(lan_lock);
    // The account's record wins over a registration with the same id, and a registration under
    // this device's own id is not listed.
    for (const auto& [id, entry] : lan_nodes)
      if (id != self_id && !account_ids.contains(id)) nodes.push_back(entry.node);
  }
  if (!has_self) nodes.insert(nodes.begin(), self_node(self_id));

  // The keys are worked out once per node; equal keys keep their order.
  std::vector<std::pair<DeviceSortKey, std::size_t>> keys;
  keys.reserve(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) keys.emplace_back(device_sort_key(nodes[i]), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<json> sorted;
  sorted.reserve(nodes.size());
  // Each index occurs once in `keys`, so no node is read after it has been moved from.
  for (const auto& [key, i] : keys) sorted.push_back(std::move(nodes[i]));
  return sorted;
}

UpsertResult upsert_lan_node(const json& body) {
  if (!body.is_object()) return {UpsertOutcome::no_device_id, ""};
  const auto id_it = body.find("device_id");
  if (id_it == body.end() || !id_it->is_string() || id_it->get_ref<const std::string&>().empty())
    return {UpsertOutcome::no_device_id, ""};
  const std::string id = id_it->get<std::string>();
  // Refused where other texts are cut: two long ids with the same first 256 bytes would otherwise
  // share one entry.
  if (id.size() > LAN_TABLE_MAX_TEXT) return {UpsertOutcome::device_id_too_long, ""};

  const auto name = announced(body, "device_name");
  const auto host = announced(body, "hostname");
  // Name and host name stand in for each other: a body with only hostname "nas" gets "nas" for
  // both, and one with only device_name "Den" gets "Den" for both.
  const std::string device_name = name ? *name : host ? *host : "Unknown";

  json node;
  node["device_id"] = id;
  node["hostname"] = host ? *host : device_name;
  node["ip_address"] = announced(body, "ip_address").value_or("0.0.0.0");
  json port = config::DEFAULT_PORT;
  if (const auto p = body.find("port"); p != body.end()) {
    // A negative number, a fraction or a text such as "8080" leaves the default port in place.
    if (p->is_number_unsigned() || (p->is_number_integer() && p->get<std::int64_t>() >= 0)) port = *p;
  }
  node["port"] = port;
  node["device_name"] = device_name;
  const auto platform_type = announced(body, "platform_type");
  const auto platform = announced(body, "platform");
  node["platform_type"] = platform_type ? *platform_type : platform ? *platform : "Unknown";
  node["last_seen"] = announced(body, "last_seen").value_or(now_rfc3339());
  node["status"] = announced(body, "status").value_or("online");
  node["access_type"] = announced(body, "access_type").value_or("discovered");
  // Set here whatever the body says, so a registered node cannot sort as this device.
  node["is_self"] = false;

  std::lock_guard guard(lan_lock);
  auto& entry = lan_nodes[id];
  entry.node = std::move(node);
  entry.activity = ++lan_sequence;
  // One call adds at most one entry, so erasing one restores the bound (513 back to 512). The
  // entry just stored holds the highest sequence number and is therefore not the one erased.
  if (lan_nodes.size() > LAN_TABLE_MAX_NODES) {
    auto oldest = std::min_element(lan_nodes.begin(), lan_nodes.end(),
                                   [](const auto& a, const auto& b) { return a.second.activity < b.second.activity; });
    lan_nodes.erase(oldest);
  }
  return {UpsertOutcome::stored, id};
}

// An unknown id is not added: a device has to register before its announcements count. A known one
// also moves to the back of the eviction order.
bool touch_lan_node(const std::string& device_id) {
  std::lock_guard guard(lan_lock);
  const auto it = lan_nodes.find(device_id);
  if (it == lan_nodes.end()) return false;
  it->second.node["last_seen"] = now_rfc3339();
  it->second.node["status"] = "online";
  it->second.activity = ++lan_sequence;
  return true;
}

json snapshot_lan_nodes() {
  // Starts as an object so that an empty table gives {} and not null.
  json out = json::object();
  std::lock_guard guard(lan_lock);
  for (const auto& [id, entry] : lan_nodes) out[id] = entry.node;
  return out;
}

void clear_lan_nodes() {
  std::lock_guard guard(lan_lock);
  // The counter runs on; only the relative order of the numbers matters.
  lan_nodes.clear();
}

std::optional<PeerDevice> peer_device_from_node(const json& node) {
  if (!node.is_object()) return std::nullopt;
  const auto id = node.find("device_id");
  if (id == node.end() || !id->is_string()) return std::nullopt;
  const auto name = node.find("device_name");
  return PeerDevice{id->get<std::string>(),
                    name != node.end() && name->is_string() ? name->get<std::string>() : "Device"};
}

}  // namespace tessary::discovery
