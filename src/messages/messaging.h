#pragma once
// The messaging operations behind the routes: receiving from peers, sending, notices, groups, deletion and
// blocks. Each takes its decoded inputs and gives the whole answer; the caller checks that a route's policy
// names stand in its row.

#include <cstdint>
#include <string>

#include "server/body_records.h"
#include "server/http_types.h"
#include "server/query_records.h"

namespace tessary::messages {

inline constexpr const char* NOT_ACCEPTING = "This device isn't accepting messages";
inline constexpr const char* TOKEN_REQUIRED = "Access token required to message this device";
inline constexpr const char* NOT_SIGNED_IN = "This device is not signed in";
inline constexpr const char* FROM_ITSELF = "A message cannot come from this device's own id";
inline constexpr const char* TOO_LONG = "Message too long";

// Who posted to /api/messages: this device itself (its UI or the node), else another computer with the
// capability token it presented (if any).
struct PeerCaller {
  bool own_device = false;
  bool token_valid = false;
};

// POST /api/messages: accept_messages, the caller's token, the sender's own id and the blocked list, in that
// order, then the size; then by `type`: a read, typing or reaction notice, else a text or file message.
server::HttpResponse receive_message(const PeerCaller& caller, const server::IncomingMessage& message,
                                     std::int64_t now);

// POST /api/messages/send.
server::HttpResponse send_message(const server::SendBody& body);

// POST /api/messages/react, /read and /typing.
server::HttpResponse send_reaction(const server::ReactBody& body);
server::HttpResponse send_read_marker(const server::ReadBody& body);
server::HttpResponse send_typing(const server::TypingBody& body);

// GET /api/messages.
server::HttpResponse list_messages();
// POST /api/messages/delete and /delete-conversation.
server::HttpResponse delete_message(const server::DeleteBody& body);
server::HttpResponse delete_conversation(const server::DeleteConversationBody& body);
// GET /api/blocks and POST /api/blocks/set.
server::HttpResponse list_blocks();
server::HttpResponse set_block(const server::BlockBody& body);
// GET /api/conversations and POST /api/conversations/create.
server::HttpResponse list_conversations();
server::HttpResponse create_group(const server::CreateGroupBody& body);

}  // namespace tessary::messages
