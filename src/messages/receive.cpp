// Receiving messages and notices from the other devices of the account.

#include "config/data_folders.h"
#include "config/settings.h"
#include "messages/conversations.h"
#include "messages/messaging.h"
#include "messages/store.h"
#include "messages/typing.h"
#include "server/error_response.h"
#include "server/request_body.h"
#include "util/encoding.h"
#include "util/text.h"

using nlohmann::json;
using tessary::server::error_response;
using tessary::server::HttpResponse;
using tessary::server::json_response;

namespace tessary::messages {

namespace {

std::size_t size_of(const std::optional<std::string>& text) { return text ? text->size() : 0; }
// JSON counts by its compact dump, so {"a":1} is 7 bytes. The replace handler keeps invalid UTF-8
// from throwing here.
std::size_t size_of(const std::optional<json>& value) {
  return value ? value->dump(-1, ' ', false, json::error_handler_t::replace).size() : 0;
}

// What a record from another device may leave in this device's files (texts, quoted values, group members and
// reaction keys together). Nodes of today count exactly this on receipt: a sender must not pass it.
std::size_t incoming_size(const IncomingMessage& m) {
  // Absent fields count as zero; numbers and booleans are left out of the sum.
  std::size_t n = m.text.size() + size_of(m.id) + size_of(m.type) + size_of(m.sender_id) + size_of(m.sender_name) +
                  size_of(m.conversation_id) + size_of(m.conversation_kind) + size_of(m.conversation_name) +
                  size_of(m.target_id) + size_of(m.emoji) + size_of(m.action) + size_of(m.reply_to) +
                  size_of(m.forwarded_from) + size_of(m.file_id) + size_of(m.file_name) + size_of(m.mime_type) +
                  size_of(m.rel_path);
  // Each participant costs its length plus 4, so two ids of 5 bytes add 18 and a list of empty ids
  // still counts.
  for (const auto& p : m.participants) n += p.size() + 4;
  return n;
}

// An absent field passes, and so does one of exactly `cap` bytes.
bool within(const std::optional<std::string>& text, std::size_t cap) { return !text || text->size() <= cap; }

// These caps apply besides the total size. `text`, `reply_to` and `forwarded_from` have no cap of
// their own, so only the total in refuse_oversized limits them.
bool members_within_caps(const IncomingMessage& m) {
  if (m.participants.size() > MAX_PARTICIPANTS) return false;
  for (const auto& p : m.participants)
    if (p.size() > MAX_ID_BYTES) return false;
  return within(m.id, MAX_ID_BYTES) && within(m.type, MAX_ID_BYTES) && within(m.sender_id, MAX_ID_BYTES) &&
         within(m.target_id, MAX_ID_BYTES) && within(m.conversation_kind, MAX_ID_BYTES) &&
         within(m.action, MAX_ID_BYTES) && within(m.file_id, MAX_ID_BYTES) && within(m.mime_type, MAX_ID_BYTES) &&
         within(m.conversation_id, MAX_CONVERSATION_ID_BYTES) && within(m.sender_name, MAX_NAME_BYTES) &&
         within(m.conversation_name, MAX_NAME_BYTES) && within(m.file_name, MAX_NAME_BYTES) &&
         within(m.rel_path, MAX_REL_PATH_BYTES) && within(m.emoji, MAX_EMOJI_BYTES);
}

HttpResponse store_failure(const std::string& cause) { return error_response(500, cause); }

}  // namespace

// An empty result means the message fits; a total of exactly MAX_MESSAGE_BYTES still does. Both
// tests must pass, since a small message can still hold one field over its cap.
std::optional<HttpResponse> refuse_oversized(const IncomingMessage& m) {
  if (incoming_size(m) > MAX_MESSAGE_BYTES || !members_within_caps(m)) return error_response(413, TOO_LONG);
  return std::nullopt;
}

// The JSON goes through the body decoder into an IncomingMessage, so a sender is measured by the
// same count as a receiver. A decoding failure is answered with 500 rather than 413, because the
// size is then unknown.
std::optional<HttpResponse> refuse_oversized_wire(const json& wire) {
  auto read = server::decode_request_body<IncomingMessage>(wire.dump(-1, ' ', false, json::error_handler_t::replace));
  if (!read) return error_response(500, "A message could not be read back: " + read.error().text);
  return refuse_oversized(*read);
}

// The checks run from the caller to the content: permission, sender, block, size, conversation.
// Notices then return early, and what is left is stored as a message.
HttpResponse receive_message(const PeerCaller& caller, const IncomingMessage& m, std::int64_t now) {
  if (!config::accepts_messages()) return error_response(403, NOT_ACCEPTING);
  if (!caller.own_device && !caller.token_valid) return error_response(403, TOKEN_REQUIRED);

  // From here an absent and an empty sender are the same; after the check below, only a caller
  // with own_device set can still have none.
  const std::string sender_id = m.sender_id.value_or("");
  const std::string own_id = config::local_device_id();
  // Another computer names the device it speaks for: what it sends is blocked, read and answered by that name.
  if (!caller.own_device && sender_id.empty()) return error_response(400, SENDER_REQUIRED);
  // A record claiming to come from this very device is forged or looped back: never stored as received.
  if (!sender_id.empty() && sender_id == own_id) return error_response(403, FROM_ITSELF);
  // A blocked sender gets a "received" status although nothing is stored. This stands before the
  // size and conversation checks, so those errors do not reach a blocked sender.
  if (config::is_device_blocked(sender_id)) return json_response(json{{"status", "received"}});
  if (auto refused = refuse_oversized(m)) return std::move(*refused);
  const std::string conversation_id = conversation_or_all(m.conversation_id);
  if (has_empty_side(conversation_id)) return error_response(400, UNKNOWN_CONVERSATION);

  const std::string type = m.type.value_or("");
  if (type == "read") {
    // Only the other devices of the conversation read it; mark_read adds a reader only to the messages that
    // went to it.
    if (!sender_id.empty() && is_participant(conversation_id, sender_id, own_id)) {
      // Without `up_to` the marker reaches to this device's current time. A sender outside the
      // conversation changes nothing but gets the same "read" answer.
      if (auto marked = mark_read(conversation_id, m.up_to.value_or(now), sender_id); !marked)
        return store_failure(marked.error());
    }
    return json_response(json{{"status", "read"}});
  }
  if (type == "typing") {
    // An empty sender is let through here, unlike for read and reaction notices. A missing
    // `is_typing` counts as false and so ends the typing state.
    if (sender_id.empty() || is_participant(conversation_id, sender_id, own_id))
      set_typing(conversation_id, sender_id, m.sender_name.value_or("Device"), m.is_typing.value_or(false), now);
    return json_response(json{{"status", "typing"}});
  }
  if (type == "reaction") {
    // A reaction lacking its target, emoji or sender, or coming from outside the conversation, is
    // dropped but still answered with "reacted"; only a failed write gives an error.
    if (m.target_id && m.emoji && !m.emoji->empty() && !sender_id.empty() &&
        is_participant(conversation_id, sender_id, own_id)) {
      // Everything except "remove" adds, including an absent action.
      const bool add = m.action.value_or("") != "remove";
      if (auto applied = apply_reaction(*m.target_id, *m.emoji, add, sender_id, conversation_id); !applied)
        return store_failure(applied.error());
    }
    return json_response(json{{"status", "reacted"}});
  }

  // Any type not handled above, including a missing or unknown one, is stored as a text message
  // unless it is "file".
  const bool file = type == "file";
  const std::string text = util::trim_unicode_copy(m.text);
  // A file may come without a caption, but a text of nothing but white space is refused.
  if (!file && text.empty()) return error_response(400, "Empty message");
  // Not signed in there is no message file: refusing keeps the message in the sender's outbox.
  if (!messages_path()) return error_response(503, NOT_SIGNED_IN);

  // A group message carries the group's name and members, so this device can learn of the group
  // from it. This runs before the record is stored: if the group cannot be saved, no message is
  // left pointing to it.
  if (m.conversation_kind == "group" && conversation_id.starts_with("grp:")) {
    if (auto added = add_group_if_missing(conversation_id, group_name_or_default(m.conversation_name), m.participants,
                                          GroupOrigin::peer);
        !added)
      return store_failure(added.error());
  }
  // The sender's id is kept, so a repeated delivery arrives under the same id as the first. A
  // message without one gets a new id on each receipt.
  const std::string id = m.id ? *m.id : util::uuid_v4();
  json record = {{"id", id},
                 {"conversation_id", conversation_id},
                 {"sender_id", sender_id},
                 {"sender_name", m.sender_name.value_or("Device")},
                 {"text", text},
                 {"sent_at", m.sent_at.value_or(now)},
                 {"received_at", now},
                 {"direction", "in"}};
  if (m.reply_to) record["reply_to"] = *m.reply_to;
  if (m.forwarded_from) record["forwarded_from"] = *m.forwarded_from;
  // A file record holds all of these fields, with empty text or 0 for what the sender left out, so
  // readers need not test for them.
  if (file) {
    record["msg_type"] = "file";
    record["file_id"] = m.file_id.value_or("");
    record["file_name"] = m.file_name.value_or("");
    record["file_size"] = m.file_size.value_or(0);
    record["mime_type"] = m.mime_type.value_or("");
    record["rel_path"] = m.rel_path.value_or("");
  }
  const auto stored = store_message(record);
  if (!stored) return store_failure(stored.error());
  // The sign-in can end after the messages_path check above, so the store's own outcome is tested
  // too and gives the same 503.
  if (*stored == StoreOutcome::signed_out) return error_response(503, NOT_SIGNED_IN);
  return json_response(json{{"id", id}, {"status", "received"}});
}

}  // namespace tessary::messages
