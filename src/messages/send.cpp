// Sending a text message into a conversation, and the reaction, read and typing notices.

#include <algorithm>
#include <set>

#include "auth/account_client.h"
#include "config/data_folders.h"
#include "config/settings.h"
#include "discovery/devices.h"
#include "messages/conversations.h"
#include "messages/delivery.h"
#include "messages/messaging.h"
#include "messages/outbox.h"
#include "messages/store.h"
#include "server/error_response.h"
#include "util/encoding.h"
#include "util/text.h"

using nlohmann::json;
using tessary::server::error_response;
using tessary::server::HttpResponse;
using tessary::server::json_response;

namespace tessary::messages {

namespace {

// A notice this node would refuse from a peer is not sent either.
std::optional<HttpResponse> refuse_notice(const json& notice) {
  // The conversation is tested before the size, so a notice with both faults gets 400, not 413. A
  // notice without a conversation_id is tested as an empty string.
  if (has_empty_side(notice.value("conversation_id", ""))) return error_response(400, UNKNOWN_CONVERSATION);
  return refuse_oversized_wire(notice);
}

// A notice goes to each recipient in turn, once; the outcome is not looked at.
void send_notice(const std::string& conversation_id, const json& notice) {
  // Deliveries run one after another, so the calling request lasts as long as all of them
  // together.
  for (const auto& recipient : conversation_recipients(conversation_id, config::local_device_id()))
    (void)deliver_to_device(recipient, notice);
}

}  // namespace

// receive_message uses this as well, so sender and receiver agree that an absent or empty id means
// "all".
std::string conversation_or_all(const std::optional<std::string>& id) {
  return id && !id->empty() ? *id : std::string("all");
}

// Keeps the order of the targets; without targets the result is an empty array, not null.
json delivery_entries(const std::vector<Target>& targets) {
  json out = json::array();
  for (const auto& [id, name] : targets) out.push_back(json{{"device_id", id}, {"name", name}});
  return out;
}

// Separates who is named from who is delivered to: `participants` travels in the wire message,
// while `targets` decides the deliveries and the outbox entries. The two lists can differ in each
// kind of conversation.
ResolvedOrRefusal resolve_conversation(const std::string& conversation_id, const std::string& own_id,
                                       const std::vector<PeerDevice>& peers) {
  ResolvedConversation out;
  // The names refer to the members of `out`, so assigning to them fills the returned value.
  auto& [targets, kind, name, participants] = out;
  participants = json::array();
  if (conversation_id == "all") {
    kind = "all";
    name = "All devices";
    for (const auto& p : peers) {
      participants.push_back(p.device_id);
      // A peer without a candidate address stays a participant but is no target, so it gets no
      // outbox entry either. With three peers, one of them without an address, there are four
      // participants including this device and two targets.
      if (!discovery::candidate_peer_addresses(p.device_id).empty()) targets.emplace_back(p.device_id, p.device_name);
    }
    participants.push_back(own_id);
  } else if (conversation_id.starts_with("dm:")) {
    if (has_empty_side(conversation_id)) return error_response(400, UNKNOWN_CONVERSATION);
    kind = "direct";
    participants.push_back(own_id);
    // Addresses are not looked at here, so an unreachable peer is still a target and its message
    // can wait in the outbox. If no other side is found, the conversation resolves with no
    // targets.
    if (auto other = direct_peer_id(conversation_id, own_id)) {
      targets.emplace_back(*other, peer_name_or_default(peers, *other));
      participants.push_back(*other);
    }
  } else if (conversation_id.starts_with("grp:")) {
    const auto groups = load_conversations();
    if (!groups) return error_response(500, groups.error());
    // The shape is tested before the id is read, because operator[] on a const JSON object must
    // not be used with a missing key. Malformed entries are passed over.
    const auto group = std::find_if(groups->begin(), groups->end(), [&](const json& g) {
      return g.is_object() && g.contains("id") && g["id"].is_string() &&
             g["id"].get_ref<const std::string&>() == conversation_id;
    });
    if (group == groups->end()) return error_response(404, "Unknown group");
    kind = "group";
    const auto n = group->find("name");
    name = n != group->end() && n->is_string() ? n->get<std::string>() : std::string("Group");
    std::vector<std::string> members;
    if (const auto m = group->find("members"); m != group->end() && m->is_array())
      for (const auto& e : *m)
        if (e.is_string()) members.push_back(e.get<std::string>());
    // The wire carries the whole member list, so a receiver that lacks the group can create it
    // from the message.
    participants = members;
    targets = member_delivery_targets(members, own_id, peers);
  } else {
    return error_response(400, UNKNOWN_CONVERSATION);
  }

  return out;
}

HttpResponse send_message(const SendBody& body) {
  const std::string text = util::trim_unicode_copy(body.text);
  if (text.empty()) return error_response(400, "Empty message");
  const std::string conversation_id = conversation_or_all(body.conversation_id);
  const std::string own_id = config::local_device_id();
  const std::string own_name = auth::current_device_name();
  // Taken once, so targets and names come from the same list of peers for the whole send.
  const std::vector<PeerDevice> peers = current_peer_devices();

  auto resolved = resolve_conversation(conversation_id, own_id, peers);
  if (!resolved) return std::move(resolved.error());
  const auto& [targets, kind, name, participants] = *resolved;

  // One id ties together the record, the wire message and the outbox entries; settling the
  // deliveries later finds the record by it.
  const std::string id = util::uuid_v4();
  const std::int64_t sent_at = unix_now();
  json wire = {{"id", id},
               {"type", "text"},
               {"conversation_id", conversation_id},
               {"conversation_kind", kind},
               {"conversation_name", name},
               {"participants", participants},
               {"sender_id", own_id},
               {"sender_name", own_name},
               {"text", text},
               {"sent_at", sent_at}};
  if (body.reply_to) wire["reply_to"] = *body.reply_to;
  if (body.forwarded_from) wire["forwarded_from"] = *body.forwarded_from;
  // Refused before anything is stored or queued, so there is nothing to undo.
  if (auto refused = refuse_oversized_wire(wire)) return std::move(*refused);

  // The record and its queue entries come first, every target still waiting: whatever happens during the
  // deliveries, no device holds a message this one has no record of, a notice about it finds the record, and
  // a target not reached is retried.
  json record = {{"id", id},
                 {"conversation_id", conversation_id},
                 {"sender_id", own_id},
                 {"sender_name", own_name},
                 {"text", text},
                 {"sent_at", sent_at},
                 {"direction", "out"},
                 {"delivered_to", json::array()},
                 {"failed_to", delivery_entries(targets)}};
  if (body.reply_to) record["reply_to"] = *body.reply_to;
  if (body.forwarded_from) record["forwarded_from"] = *body.forwarded_from;
  // The path is taken once, so storing, taking back and marking all work on the same account's
  // file even if the sign-in changes during the deliveries.
  const auto messages_file = messages_path();
  // Must exist before the entries are queued and last until they are settled; otherwise an outbox
  // pass could send them at the same time as this call. It ends when the function returns, on the
  // error paths too.
  const SendingNow sending(id);
  const auto stored = store_message_at(messages_file, record);
  if (!stored) return error_response(500, stored.error());
  // Signed out there is no record and no outbox: the message still goes to whoever takes it now.
  const bool kept = *stored != StoreOutcome::signed_out;
  // When the record is kept, entries[i] belongs to targets[i], which the settling loop relies on.
  // Otherwise the list stays empty and the append touches nothing.
  Records entries;
  if (kept)
    for (const auto& [target_id, target_name] : targets)
      entries.push_back(build_outbox_entry(id, conversation_id, target_id, target_name, wire));
  if (auto queued = append_outbox_entries(entries); !queued) {
    // Nothing went out yet: take the record back, so that sending again leaves one message.
    (void)change_messages_at(messages_file, [&](Records& records) { return remove_message_by_id(records, id) > 0; });
    return error_response(500, queued.error());
  }

  // Outcomes are matched to targets by index, so both must keep the same order.
  const std::vector<bool> outcomes = deliver_to_all(targets, wire);
  std::vector<Target> delivered, failed;
  std::set<std::string> settled;
  // For targets A, B and C with outcomes true, false, true, A and C are delivered and their
  // entries are settled. B's entry stays queued, and the answer counts 3 targets, 2 delivered and
  // 1 failed.
  for (std::size_t i = 0; i < targets.size(); ++i) {
    (outcomes[i] ? delivered : failed).push_back(targets[i]);
    if (outcomes[i] && kept) settled.insert(entries[i]["outbox_id"].get<std::string>());
  }
  // The message is out: a record or queue that cannot be brought up to date now is left to the outbox, which
  // delivers the settled entries once more (the receivers keep one copy) and then records them.
  if (kept) {
    (void)mark_delivered_at(messages_file, id, delivered);
    (void)remove_outbox_entries(settled);
  }
  // The status is "sent" even when no device took the message; callers must read the counts to
  // tell.
  return json_response(json{{"status", "sent"},
                            {"id", id},
                            {"targets", targets.size()},
                            {"delivered", delivered.size()},
                            {"failed", failed.size()}});
}

// Works as a toggle: the request does not say whether to add or remove, the stored reactions
// decide. Sending the same emoji twice therefore sets it and takes it away again.
HttpResponse send_reaction(const ReactBody& body) {
  const std::string emoji = util::trim_unicode_copy(body.emoji);
  if (emoji.empty() || util::trim_unicode(body.target_id).empty())
    return error_response(400, "target_id and emoji required");
  const std::string conversation_id = conversation_or_all(body.conversation_id);
  const std::string own_id = config::local_device_id();
  // Checked before the local change, so a refused reaction leaves this device's record as it was.
  if (auto refused = refuse_notice(json{{"type", "reaction"},
                                        {"target_id", body.target_id},
                                        {"emoji", emoji},
                                        {"conversation_id", conversation_id},
                                        {"sender_id", own_id}}))
    return std::move(*refused);
  const bool added = !has_reacted(body.target_id, emoji, own_id);
  // The local change comes first: if it fails, no notice goes out and the other devices do not
  // show a reaction this one could not save.
  if (auto applied = apply_reaction(body.target_id, emoji, added, own_id); !applied)
    return error_response(500, applied.error());
  send_notice(conversation_id, json{{"type", "reaction"},
                                    {"target_id", body.target_id},
                                    {"emoji", emoji},
                                    {"action", added ? "add" : "remove"},
                                    {"sender_id", own_id},
                                    {"conversation_id", conversation_id},
                                    {"sent_at", unix_now()}});
  return json_response(json{{"added", added}, {"status", "ok"}});
}

HttpResponse send_read_marker(const ReadBody& body) {
  const std::string conversation_id = conversation_or_all(body.conversation_id);
  // The conversation id is the only text taken from the request, and `up_to` is a number that the
  // size count leaves out, so checking the id is enough.
  if (auto refused = refuse_notice(json{{"conversation_id", conversation_id}})) return std::move(*refused);
  // The marker is only passed on; nothing is written here, and no outbox entry is made for a
  // device that misses it.
  send_notice(conversation_id, json{{"type", "read"},
                                    {"conversation_id", conversation_id},
                                    {"sender_id", config::local_device_id()},
                                    {"up_to", body.up_to},
                                    {"sent_at", unix_now()}});
  return json_response(json{{"status", "ok"}});
}

HttpResponse send_typing(const TypingBody& body) {
  const std::string conversation_id = conversation_or_all(body.conversation_id);
  if (auto refused = refuse_notice(json{{"conversation_id", conversation_id}})) return std::move(*refused);
  // The name is sent along because a receiver shows "Device" for a typing notice without one.
  send_notice(conversation_id, json{{"type", "typing"},
                                    {"conversation_id", conversation_id},
                                    {"sender_id", config::local_device_id()},
                                    {"sender_name", auth::current_device_name()},
                                    {"is_typing", body.is_typing},
                                    {"sent_at", unix_now()}});
  return json_response(json{{"status", "ok"}});
}

}  // namespace tessary::messages
