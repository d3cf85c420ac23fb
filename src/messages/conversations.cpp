/*
 * Decides who belongs to a conversation and who receives its messages, from the form of its id:
 * "all", "dm:a|b" or "grp:" with a stored group record. Group records are read from the
 * conversations file on each question, with no copy kept in memory. add_group_if_missing is the
 * one function here that writes that file, and it holds conversations_lock from load to save.
 * Device names and addresses come from discovery.
 */
#include "messages/conversations.h"

#include "discovery/devices.h"

using nlohmann::json;

namespace tessary::messages {

// Not recursive. load_conversations and find_group do not take it, so they can be called while it
// is held.
std::mutex& conversations_lock() {
  static std::mutex lock;
  return lock;
}

Result<Records> load_conversations() {
  auto loaded = load_list(conversations_path(), "conversations");
  if (!loaded) return error(std::move(loaded).error());
  // The unparsable part that save_list also takes is dropped here, so a caller that wants to write
  // the list back has to use load_list itself.
  return std::move(loaded->records);
}

namespace {
// An id that is missing or not a string is no match, so odd records are passed over instead of
// throwing.
bool has_id(const json& group, const std::string& id) {
  if (!group.is_object()) return false;
  const auto it = group.find("id");
  return it != group.end() && it->is_string() && it->get_ref<const std::string&>() == id;
}
}  // namespace

std::optional<json> find_group(const std::string& conversation_id) {
  const auto groups = load_conversations();
  // A list that cannot be loaded looks the same to the caller as an unknown group.
  if (!groups) return std::nullopt;
  for (const auto& g : *groups)
    if (has_id(g, conversation_id)) return g;
  return std::nullopt;
}

Result<void> add_group_if_missing(const std::string& id, const std::string& name,
                                  const std::vector<std::string>& members, GroupOrigin origin) {
  // Covers load, check and save: otherwise two additions at once could start from the same list,
  // and the later save would lose the other's group.
  std::lock_guard guard(conversations_lock());
  const auto path = conversations_path();
  if (!path) return ok();
  auto loaded = load_list(path, "conversations");
  // Returns before anything is written, so a failed load never replaces the file with a nearly
  // empty list.
  if (!loaded) return error(std::move(loaded).error());
  // A known id leaves the stored name and members as they are, even when the ones given differ.
  for (const auto& g : loaded->records)
    if (has_id(g, id)) return ok();
  // The limit counts all records, whatever their origin, but holds back only groups that come from
  // a peer. The refusal returns ok, like a group already known.
  if (origin == GroupOrigin::peer && loaded->records.size() >= MAX_PEER_GROUPS) return ok();
  loaded->records.push_back(json{{"id", id}, {"kind", "group"}, {"name", name}, {"members", members}});
  // Measured with the new record included; returning here discards it, since so far it exists only
  // in the loaded copy.
  if (origin == GroupOrigin::peer && written_size(loaded->records) > MAX_CONVERSATIONS_BYTES) return ok();
  return save_list(path, loaded->records, loaded->unparsable, "conversations");
}

namespace {
// The two sides of "dm:a|b" (a third piece is ignored); none without a "|".
std::optional<std::pair<std::string, std::string>> direct_sides(const std::string& conversation_id) {
  if (!conversation_id.starts_with("dm:")) return std::nullopt;
  const std::string rest = conversation_id.substr(3);
  const auto bar = rest.find('|');
  if (bar == std::string::npos) return std::nullopt;
  // For "dm:a|b|c" the bars in "a|b|c" are at 1 and 3, so the second side is one character from
  // index 2, "b". "dm:a|" gives an empty second side, not none.
  const auto next = rest.find('|', bar + 1);
  return std::pair{rest.substr(0, bar),
                   rest.substr(bar + 1, next == std::string::npos ? std::string::npos : next - bar - 1)};
}
}  // namespace

bool has_empty_side(const std::string& conversation_id) {
  const auto sides = direct_sides(conversation_id);
  return sides && (sides->first.empty() || sides->second.empty());
}

bool is_participant(const std::string& conversation_id, const std::string& device_id, const std::string& own_id) {
  // Without this, an empty device id would match the empty side of an id such as "dm:me|" and
  // would pass for "all".
  if (device_id.empty()) return false;
  if (conversation_id == "all") return true;
  // With two sides the answer is final: one must be this node and the other the device, in either
  // order. A "dm:" id without a bar falls through and fails the "grp:" test.
  if (const auto sides = direct_sides(conversation_id))
    return device_id != own_id && ((sides->first == own_id && sides->second == device_id) ||
                                   (sides->first == device_id && sides->second == own_id));
  if (!conversation_id.starts_with("grp:")) return false;
  const auto group = find_group(conversation_id);
  if (!group) return false;
  const auto members = group->find("members");
  if (members == group->end() || !members->is_array()) return false;
  for (const auto& m : *members)
    if (m.is_string() && m.get_ref<const std::string&>() == device_id) return true;
  return false;
}

std::string group_name_or_default(const std::optional<std::string>& name) { return name ? *name : "Group"; }

std::optional<std::string> direct_peer_id(const std::string& conversation_id, const std::string& own_id) {
  if (!conversation_id.starts_with("dm:")) return std::nullopt;
  const std::string rest = conversation_id.substr(3);
  const auto bar = rest.find('|');
  if (bar == std::string::npos) return std::nullopt;
  const std::string first = rest.substr(0, bar);
  const auto next = rest.find('|', bar + 1);
  const std::string second = rest.substr(bar + 1, next == std::string::npos ? std::string::npos : next - bar - 1);
  // "dm:me|b" and "dm:b|me" both give "b" when own_id is "me". An empty other side comes back as
  // an empty string; has_empty_side recognises such ids.
  const std::string other = first == own_id ? second : first;
  // "dm:me|me" names no other device: this node never delivers to itself.
  if (other == own_id) return std::nullopt;
  return other;
}

std::vector<PeerDevice> peer_devices_from_nodes(const std::vector<json>& nodes) {
  std::vector<PeerDevice> out;
  for (const auto& node : nodes) {
    // Only a boolean true marks this node itself; with any other value the node goes on to
    // peer_device_from_node, which may still yield nothing.
    if (node.is_object())
      if (const auto self = node.find("is_self"); self != node.end() && self->is_boolean() && self->get<bool>())
        continue;
    if (auto peer = discovery::peer_device_from_node(node)) out.push_back(std::move(*peer));
  }
  return out;
}

std::vector<PeerDevice> current_peer_devices() { return peer_devices_from_nodes(discovery::list_device_nodes()); }

std::vector<std::string> known_peer_ids(const std::vector<PeerDevice>& peers) {
  std::vector<std::string> out;
  for (const auto& p : peers)
    if (!discovery::candidate_peer_addresses(p.device_id).empty()) out.push_back(p.device_id);
  return out;
}

std::vector<std::string> member_ids_except_self(const json& members, const std::string& own_id) {
  std::vector<std::string> out;
  // Anything but an array gives no members. Entries that are not strings are skipped, and
  // duplicates stay.
  if (!members.is_array()) return out;
  for (const auto& m : members)
    if (m.is_string() && m.get_ref<const std::string&>() != own_id) out.push_back(m.get<std::string>());
  return out;
}

// An empty result means nobody to deliver to, be it an unknown id form, an unknown group or a
// group of this node alone. Only "all" is narrowed to peers with a known address; direct and group
// recipients are returned whether or not they can be reached now.
std::vector<std::string> conversation_recipients(const std::string& conversation_id, const std::string& own_id) {
  if (conversation_id == "all") return known_peer_ids(current_peer_devices());
  if (conversation_id.starts_with("dm:")) {
    if (auto other = direct_peer_id(conversation_id, own_id)) return {*other};
    return {};
  }
  if (conversation_id.starts_with("grp:")) {
    const auto group = find_group(conversation_id);
    if (!group) return {};
    const auto members = group->find("members");
    if (members == group->end()) return {};
    return member_ids_except_self(*members, own_id);
  }
  return {};
}

std::string peer_name_or_default(const std::vector<PeerDevice>& peers, const std::string& device_id) {
  for (const auto& p : peers)
    if (p.device_id == device_id) return p.device_name;
  return "Device";
}

// A member missing from peers still gets a target, under the name "Device", so not being
// discovered at the moment does not drop it from delivery.
std::vector<Target> member_delivery_targets(const std::vector<std::string>& members, const std::string& own_id,
                                            const std::vector<PeerDevice>& peers) {
  std::vector<Target> out;
  for (const auto& m : members)
    if (m != own_id) out.emplace_back(m, peer_name_or_default(peers, m));
  return out;
}

}  // namespace tessary::messages
