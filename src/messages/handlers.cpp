/*
 * Answers the message, block and conversation routes. The handlers at the end unwrap a request
 * into decoded bodies, queries or headers and pass them to an operation; listing, deletion,
 * blocking and group creation are carried out here, on top of the record store and the settings.
 * Storage errors become a 500 with the store's own text. Listing is made cheap for a screen that
 * asks repeatedly: a tag is computed first, and the records are loaded only when the caller does
 * not already hold that tag.
 */
#include "messages/handlers.h"

#include <fmt/format.h>

#include <functional>

#include "access/callers.h"
#include "config/data_folders.h"
#include "config/settings.h"
#include "messages/conversations.h"
#include "messages/messaging.h"
#include "messages/store.h"
#include "messages/typing.h"
#include "server/error_response.h"
#include "util/encoding.h"
#include "util/text.h"

using nlohmann::json;
using tessary::server::error_response;
using tessary::server::HttpResponse;
using tessary::server::json_response;
using tessary::server::RequestContext;

namespace tessary::messages {

namespace {
// Tags of one run of the node differ from those of any other run.
const std::string& boot_nonce() {
  // Made on the first call and kept, since a new value on each call would change the tag every
  // time and no request could be answered 304.
  static const std::string nonce = util::uuid_v4();
  return nonce;
}

// Starts from an explicit array so that no records give [] and not null.
json array_of(const Records& records) {
  json out = json::array();
  for (const auto& r : records) out.push_back(r);
  return out;
}
}  // namespace

namespace {
// Whether an If-None-Match value names the tag ("*", or the tag in a comma-separated list, weak or not).
bool names_tag(const std::string& header, const std::string& tag) {
  // The tag is quoted hex without a comma, so splitting at commas cannot cut it. For W/"a", "b"
  // the first item ends at index 5 and is compared as "a", the next starts at 6 and is trimmed to
  // "b". Without a further comma, end becomes the header's size and start passes it, which ends
  // the loop.
  std::size_t start = 0;
  while (start <= header.size()) {
    const std::size_t end = std::min(header.find(',', start), header.size());
    std::string_view item = util::trim_unicode(std::string_view(header).substr(start, end - start));
    if (item.starts_with("W/")) item.remove_prefix(2);
    if (item == "*" || item == tag) return true;
    start = end + 1;
  }
  return false;
}
}  // namespace

HttpResponse list_messages(const std::optional<std::string>& if_none_match) {
  // The tag covers the file and the typing list, and is taken before the load: a reply is never tagged as newer
  // than what it holds, so an unchanged screen costs one small answer.
  json typing = json::array();
  for (auto& t : list_typing()) typing.push_back(std::move(t));
  // The quotes are part of the tag, as names_tag compares them too. The hash is padded to 16 hex
  // digits: 255 would give "00000000000000ff".
  const std::string tag = fmt::format(
      "\"{:016x}\"", std::hash<std::string>{}(message_file_stamp() + "|" + typing.dump() + "|" + boot_nonce()));
  if (if_none_match && names_tag(*if_none_match, tag)) {
    HttpResponse r = server::empty_response(304);
    r.headers.set("etag", tag);
    return r;
  }
  // A change that lands between the stamp and this load goes out under the older tag, so the next
  // request no longer matches and gets the list again. In the opposite order the change could be
  // missed until the file changed once more.
  const auto records = load_messages();
  if (!records) return error_response(500, records.error());
  HttpResponse r = json_response(json{{"messages", array_of(*records)}, {"typing", typing}});
  r.headers.set("etag", tag);
  return r;
}

HttpResponse delete_message(const DeleteBody& body) {
  // The callback reports whether a record was removed. The reply does not: an id that matches
  // nothing is also answered "deleted".
  auto changed = change_messages([&](Records& records) { return remove_message_by_id(records, body.id) > 0; });
  if (!changed) return error_response(500, changed.error());
  return json_response(json{{"status", "deleted"}});
}

HttpResponse delete_conversation(const DeleteConversationBody& body) {
  // An empty id stands for "all", the conversation with every device of the account, and not for
  // every conversation.
  const std::string conversation_id = body.conversation_id.empty() ? std::string("all") : body.conversation_id;
  std::size_t removed = 0;
  auto changed = change_messages([&](Records& records) {
    removed = remove_conversation_messages(records, conversation_id);
    return removed > 0;
  });
  if (!changed) return error_response(500, changed.error());
  return json_response(json{{"removed", removed}, {"status", "deleted"}});
}

HttpResponse list_blocks() { return json_response(json{{"blocked", config::blocked_device_ids()}}); }

HttpResponse set_block(const BlockBody& body) {
  // Trimming serves only to refuse a blank id; the id is stored as it was sent.
  if (util::trim_unicode(body.device_id).empty()) return error_response(400, "device_id required");
  if (auto saved = config::set_device_blocked(body.device_id, body.blocked); !saved)
    return error_response(500, saved.error());
  return json_response(json{{"blocked", config::blocked_device_ids()}, {"status", "ok"}});
}

// Lists groups alone, because "all" and direct conversations are known by their ids and have no
// stored entry.
HttpResponse list_conversations() {
  const auto groups = load_conversations();
  if (!groups) return error_response(500, groups.error());
  return json_response(json{{"groups", array_of(*groups)}});
}

// The name is stored trimmed, so "  Team " becomes "Team" and a blank one is refused. Empty
// members are dropped, duplicates stay, and this device is appended if absent: ["a", ""] on device
// "me" is stored as ["a", "me"].
HttpResponse create_group(const CreateGroupBody& body) {
  const std::string name = util::trim_unicode_copy(body.name);
  if (name.empty()) return error_response(400, "Group name required");
  const std::string own_id = config::local_device_id();
  std::vector<std::string> members;
  for (const auto& m : body.members)
    if (!m.empty()) members.push_back(m);
  if (std::find(members.begin(), members.end(), own_id) == members.end()) members.push_back(own_id);
  const std::string id = "grp:" + util::uuid_v4();
  // Uses the default origin, this device, so the limits for groups learned from peers do not
  // refuse it.
  if (auto added = add_group_if_missing(id, name, members); !added) return error_response(500, added.error());
  return json_response(json{{"id", id}, {"kind", "group"}, {"name", name}, {"members", members}});
}

HttpResponse handle_receive_message(RequestContext& ctx) {
  PeerCaller caller;
  caller.own_device = access::is_own_device_caller(ctx.request, ctx.server_port);
  if (!caller.own_device) {
    const auto& query = ctx.query_as<PeerMessageQuery>();
    // The verifier returns a refusal, so an empty result means a valid token. The outcome is only
    // recorded here: receive_message checks accept_messages first and has to choose which refusal
    // is given.
    caller.token_valid = !access::verify_capability_token(ctx.headers(), query.cap).has_value();
  }
  return receive_message(caller, ctx.body_as<IncomingMessage>(), unix_now());
}

HttpResponse handle_list_messages(RequestContext& ctx) { return list_messages(ctx.headers().get("if-none-match")); }
HttpResponse handle_send_message(RequestContext& ctx) { return send_message(ctx.body_as<SendBody>()); }
// Gets the raw request, because the size check has to come before the multipart body is read.
HttpResponse handle_send_file(RequestContext& ctx) { return send_file_message(ctx.request); }
HttpResponse handle_message_file(RequestContext& ctx) { return serve_message_file(ctx.query_as<MessageFileQuery>()); }
HttpResponse handle_react(RequestContext& ctx) { return send_reaction(ctx.body_as<ReactBody>()); }
HttpResponse handle_delete_message(RequestContext& ctx) { return delete_message(ctx.body_as<DeleteBody>()); }
HttpResponse handle_delete_conversation(RequestContext& ctx) {
  return delete_conversation(ctx.body_as<DeleteConversationBody>());
}
HttpResponse handle_list_blocks(RequestContext&) { return list_blocks(); }
HttpResponse handle_set_block(RequestContext& ctx) { return set_block(ctx.body_as<BlockBody>()); }
HttpResponse handle_typing(RequestContext& ctx) { return send_typing(ctx.body_as<TypingBody>()); }
HttpResponse handle_mark_read(RequestContext& ctx) { return send_read_marker(ctx.body_as<ReadBody>()); }
HttpResponse handle_list_conversations(RequestContext&) { return list_conversations(); }
HttpResponse handle_create_group(RequestContext& ctx) { return create_group(ctx.body_as<CreateGroupBody>()); }

}  // namespace tessary::messages
