#pragma once
// The messaging operations behind the routes: receiving from peers, sending, notices, groups, deletion and
// blocks. Each takes its decoded inputs and gives the whole answer; the caller checks that a route's policy
// names stand in its row.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "messages/records.h"
#include "server/http_types.h"
#include "server/multipart.h"

namespace tessary::messages {

inline constexpr const char* NOT_ACCEPTING = "This device isn't accepting messages";
inline constexpr const char* TOKEN_REQUIRED = "Access token required to message this device";
inline constexpr const char* NOT_SIGNED_IN = "This device is not signed in";
inline constexpr const char* FROM_ITSELF = "A message cannot come from this device's own id";
inline constexpr const char* TOO_LONG = "Message too long";
inline constexpr const char* FILE_TOO_LARGE = "File too large: attachments are limited to 50 MiB";

// The largest file sent into a conversation (the UI refuses larger ones before sending), and what the form
// around it may add (boundaries, part headers, the caption and the conversation id).
inline constexpr std::uint64_t MAX_MESSAGE_FILE_BYTES = 50ull << 20;
inline constexpr std::uint64_t MESSAGE_FORM_OVERHEAD = 1ull << 20;

inline constexpr const char* SENDER_REQUIRED = "sender_id required";
inline constexpr const char* UNKNOWN_CONVERSATION = "Unknown conversation";

// What one member of a message or notice may hold. Sender and receiver apply the same caps to the same record
// (refuse_oversized), so a message this node accepts from its UI is one that its peers accept. Device ids are
// "<host name>_<mac>", message and file ids UUID texts, conversation ids "dm:<id>|<id>" at the longest.
inline constexpr std::size_t MAX_ID_BYTES = 256;  // ids, `type`, `conversation_kind`, `action`, `mime_type`
inline constexpr std::size_t MAX_CONVERSATION_ID_BYTES = 1024;
inline constexpr std::size_t MAX_NAME_BYTES = 1024;  // device, group and file names
inline constexpr std::size_t MAX_REL_PATH_BYTES = 4096;
inline constexpr std::size_t MAX_EMOJI_BYTES = 64;    // the longest emoji sequences take about 35
inline constexpr std::size_t MAX_PARTICIPANTS = 256;  // devices of one conversation

// 413 "Message too long" when a message or notice passes a cap: one member's own, or MAX_MESSAGE_BYTES for
// its texts, ids, names, quoted values and participants together, counted as nodes have always counted them on
// receipt (so a node of today accepts what passes here too).
std::optional<server::HttpResponse> refuse_oversized(const IncomingMessage& message);
// The same for a record this node is about to send, read from its JSON as a receiver reads it.
std::optional<server::HttpResponse> refuse_oversized_wire(const nlohmann::json& wire);

// Whether a request declares a body larger than the form around the largest file sent into a conversation.
bool message_file_body_too_large(const server::HttpRequest& request);

// Who posted to /api/messages: this device itself (its UI or the node), else another computer with the
// capability token it presented (if any).
struct PeerCaller {
  bool own_device = false;
  bool token_valid = false;
};

// POST /api/messages: accept_messages, the caller's token, the sender's own id and the blocked list, in that
// order, then the size; then by `type`: a read, typing or reaction notice, else a text or file message.
server::HttpResponse receive_message(const PeerCaller& caller, const IncomingMessage& message, std::int64_t now);

// POST /api/messages/send.
server::HttpResponse send_message(const SendBody& body);

// POST /api/messages/send-file: the multipart form of the UI ("file", "conversation_id", "text"); 413 before
// reading a body declared larger than the form of the largest file, and as soon as the file part passes it.
server::HttpResponse send_file_message(const server::HttpRequest& request);
// GET /api/messages/file: a file under the signed-in account's Messages folder, streamed.
server::HttpResponse serve_message_file(const MessageFileQuery& query);

// The name a sent file is known by: the last component of the part's file name ('/' and '\' separate, a drive
// prefix such as "C:" is dropped, empty and "." components skipped); the name unchanged when that is ".." or
// there is none.
std::string message_file_name(std::string_view sent);
// The media type of a file name (or path) by its extension, ASCII case ignored; "application/octet-stream"
// for any other.
std::string mime_type_for_file_name(std::string_view name);

// Sends the spooled file to a device's /api/upload on the message channel: the JSON document to a "mobile_"
// device, else a form of "file" and "sender_name" (the receiver files it in a folder by that name, the one the
// message's rel_path names). None unless it answered 2xx; else where the device says it stored the file (its
// reply's `rel_path`, when it gives a usable one), or an empty text.
std::optional<std::string> upload_message_file(const std::string& device_id, const std::string& file_name,
                                               const std::string& file_id, const std::string& sender_name,
                                               const server::FormPart& file);

// POST /api/messages/react, /read and /typing.
server::HttpResponse send_reaction(const ReactBody& body);
server::HttpResponse send_read_marker(const ReadBody& body);
server::HttpResponse send_typing(const TypingBody& body);

// GET /api/messages, tagged; answered 304 without a body when If-None-Match names the current tag.
server::HttpResponse list_messages(const std::optional<std::string>& if_none_match = std::nullopt);
// POST /api/messages/delete and /delete-conversation.
server::HttpResponse delete_message(const DeleteBody& body);
server::HttpResponse delete_conversation(const DeleteConversationBody& body);
// GET /api/blocks and POST /api/blocks/set.
server::HttpResponse list_blocks();
server::HttpResponse set_block(const BlockBody& body);
// GET /api/conversations and POST /api/conversations/create.
server::HttpResponse list_conversations();
server::HttpResponse create_group(const CreateGroupBody& body);

}  // namespace tessary::messages
