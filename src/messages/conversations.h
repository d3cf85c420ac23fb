#pragma once
// Conversations: "all" (every device of the account), groups ("grp:<uuid>", kept in the account's conversations
// file) and direct conversations ("dm:<id>|<id>"), and how each turns into the devices it reaches.

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "discovery/device_nodes.h"
#include "messages/store.h"
#include "server/http_types.h"
#include "util/result.h"

namespace tessary::messages {

using discovery::PeerDevice;

// CONVERSATIONS_LOCK: held by add_group_if_missing across its load, check and save.
std::mutex& conversations_lock();

// The stored groups in file order. Takes no lock.
Result<Records> load_conversations();
// The first stored group whose string `id` equals the id.
std::optional<nlohmann::json> find_group(const std::string& conversation_id);
// Groups that other devices make known here by their messages stay within these (groups made on this device
// are the user's own and count towards them, but are never refused).
inline constexpr std::size_t MAX_PEER_GROUPS = 1000;
inline constexpr std::size_t MAX_CONVERSATIONS_BYTES = 4u << 20;  // as written

enum class GroupOrigin { this_device, peer };
// Stores {"id", "kind": "group", "name", "members"} unless a group with that id is stored (which then stays as
// it is). A group learned from a peer is not stored once the file holds MAX_PEER_GROUPS groups or would pass
// MAX_CONVERSATIONS_BYTES with it; its messages are still kept.
Result<void> add_group_if_missing(const std::string& id, const std::string& name,
                                  const std::vector<std::string>& members,
                                  GroupOrigin origin = GroupOrigin::this_device);
std::string group_name_or_default(const std::optional<std::string>& name);

// The other participant of "dm:a|b": b for own id a, else a. None for other ids, an id without "|", and a
// conversation of this device with itself.
std::optional<std::string> direct_peer_id(const std::string& conversation_id, const std::string& own_id);

// A direct conversation id with a "|" and nothing on one side of it ("dm:|b", "dm:a|"): it names no device.
bool has_empty_side(const std::string& conversation_id);
// Whether a device takes part in a conversation, so that it may mark it read or react in it: in "all" every
// device of the account, in a direct conversation the device on the other side of this one, in a group a
// stored member. No other id has participants.
bool is_participant(const std::string& conversation_id, const std::string& device_id, const std::string& own_id);

// The listed devices other than this one (nodes marked `is_self` left out, nodes without an id skipped).
std::vector<PeerDevice> peer_devices_from_nodes(const std::vector<nlohmann::json>& nodes);
// The current device list read that way.
std::vector<PeerDevice> current_peer_devices();
// The peers that have at least one address to call, in order.
std::vector<std::string> known_peer_ids(const std::vector<PeerDevice>& peers);
// The text members other than this device, in order, duplicates kept.
std::vector<std::string> member_ids_except_self(const nlohmann::json& members, const std::string& own_id);
// Where a notice of the conversation goes.
std::vector<std::string> conversation_recipients(const std::string& conversation_id, const std::string& own_id);

using Target = std::pair<std::string, std::string>;  // device id, device name
std::string peer_name_or_default(const std::vector<PeerDevice>& peers, const std::string& device_id);
std::vector<Target> member_delivery_targets(const std::vector<std::string>& members, const std::string& own_id,
                                            const std::vector<PeerDevice>& peers);

// The conversation id of a send: "all" when none or an empty one was given.
std::string conversation_or_all(const std::optional<std::string>& id);
// {"device_id", "name"} for each target, in order.
nlohmann::json delivery_entries(const std::vector<Target>& targets);

// Where a message of the conversation goes and how it describes the conversation: "all" (the peers with an
// address), "dm:" ids (the other device, no address filter) and "grp:" ids (the members but this device).
struct ResolvedConversation {
  std::vector<Target> targets;
  std::string kind;
  std::string name;
  nlohmann::json participants;
};
using ResolvedOrRefusal = Result<ResolvedConversation, server::HttpResponse>;
// 400 "Unknown conversation" for other ids, 404 "Unknown group" for a group not stored.
ResolvedOrRefusal resolve_conversation(const std::string& conversation_id, const std::string& own_id,
                                       const std::vector<PeerDevice>& peers);

}  // namespace tessary::messages
