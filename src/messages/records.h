#pragma once
// The request records of the messaging routes.
// A body record reads as server/record_shape.h tells, a query record as server/query_records.h tells.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "server/query_records.h"
#include "server/record_shape.h"

namespace tessary::messages {

// ---- body records ----

// POST /api/messages from another node of the account: one shape for messages and read, typing and
// reaction notices. Nothing is required; `text` and `participants` are defaults (null is refused for them),
// every other member is optional, so the array form must hold all 22 elements.
struct IncomingMessage {
  std::optional<std::string> id;
  std::optional<std::string> type;  // "text"/"file" message, or "read", "typing", "reaction" notice
  std::optional<std::string> sender_id;
  std::optional<std::string> sender_name;
  std::optional<std::int64_t> sent_at;  // Unix seconds
  std::string text;
  std::optional<std::string> conversation_id;    // "all", "grp:…" or "dm:…"
  std::optional<std::string> conversation_kind;  // "all", "group" or "direct"
  std::optional<std::string> conversation_name;
  std::vector<std::string> participants;
  std::optional<std::string> target_id;  // reaction notice
  std::optional<std::string> emoji;      // reaction notice
  std::optional<std::string> action;     // reaction notice: "add" or "remove"
  std::optional<nlohmann::json> reply_to;
  std::optional<nlohmann::json> forwarded_from;
  std::optional<std::string> file_id;
  std::optional<std::string> file_name;
  std::optional<std::int64_t> file_size;
  std::optional<std::string> mime_type;
  std::optional<std::string> rel_path;
  std::optional<bool> is_typing;      // typing notice
  std::optional<std::int64_t> up_to;  // read notice: Unix seconds

  TESSARY_BODY_FIELDS(
      IncomingMessage, optional<&IncomingMessage::id>("id"), optional<&IncomingMessage::type>("type"),
      optional<&IncomingMessage::sender_id>("sender_id"), optional<&IncomingMessage::sender_name>("sender_name"),
      optional<&IncomingMessage::sent_at>("sent_at"), defaulted<&IncomingMessage::text>("text"),
      optional<&IncomingMessage::conversation_id>("conversation_id"),
      optional<&IncomingMessage::conversation_kind>("conversation_kind"),
      optional<&IncomingMessage::conversation_name>("conversation_name"),
      defaulted<&IncomingMessage::participants>("participants"), optional<&IncomingMessage::target_id>("target_id"),
      optional<&IncomingMessage::emoji>("emoji"), optional<&IncomingMessage::action>("action"),
      optional<&IncomingMessage::reply_to>("reply_to"), optional<&IncomingMessage::forwarded_from>("forwarded_from"),
      optional<&IncomingMessage::file_id>("file_id"), optional<&IncomingMessage::file_name>("file_name"),
      optional<&IncomingMessage::file_size>("file_size"), optional<&IncomingMessage::mime_type>("mime_type"),
      optional<&IncomingMessage::rel_path>("rel_path"), optional<&IncomingMessage::is_typing>("is_typing"),
      optional<&IncomingMessage::up_to>("up_to"));
};

// POST /api/messages/send.
struct SendBody {
  std::string text;  // may be empty
  std::optional<std::string> conversation_id;
  std::optional<nlohmann::json> reply_to;
  std::optional<nlohmann::json> forwarded_from;

  TESSARY_BODY_FIELDS(SendBody, required<&SendBody::text>("text"),
                      optional<&SendBody::conversation_id>("conversation_id"),
                      optional<&SendBody::reply_to>("reply_to"), optional<&SendBody::forwarded_from>("forwarded_from"));
};

// POST /api/messages/react.
struct ReactBody {
  std::optional<std::string> conversation_id;
  std::string target_id;
  std::string emoji;

  TESSARY_BODY_FIELDS(ReactBody, optional<&ReactBody::conversation_id>("conversation_id"),
                      required<&ReactBody::target_id>("target_id"), required<&ReactBody::emoji>("emoji"));
};

// POST /api/messages/delete.
struct DeleteBody {
  std::string id;

  TESSARY_BODY_FIELDS(DeleteBody, required<&DeleteBody::id>("id"));
};

// POST /api/messages/delete-conversation.
struct DeleteConversationBody {
  std::string conversation_id;

  TESSARY_BODY_FIELDS(DeleteConversationBody, required<&DeleteConversationBody::conversation_id>("conversation_id"));
};

// POST /api/blocks/set.
struct BlockBody {
  std::string device_id;
  bool blocked = false;

  TESSARY_BODY_FIELDS(BlockBody, required<&BlockBody::device_id>("device_id"),
                      required<&BlockBody::blocked>("blocked"));
};

// POST /api/messages/typing.
struct TypingBody {
  std::optional<std::string> conversation_id;
  bool is_typing = false;

  TESSARY_BODY_FIELDS(TypingBody, optional<&TypingBody::conversation_id>("conversation_id"),
                      required<&TypingBody::is_typing>("is_typing"));
};

// POST /api/messages/read.
struct ReadBody {
  std::optional<std::string> conversation_id;
  std::int64_t up_to = 0;

  TESSARY_BODY_FIELDS(ReadBody, optional<&ReadBody::conversation_id>("conversation_id"),
                      required<&ReadBody::up_to>("up_to"));
};

// POST /api/conversations/create.
struct CreateGroupBody {
  std::string name;
  std::vector<std::string> members;  // default empty

  TESSARY_BODY_FIELDS(CreateGroupBody, required<&CreateGroupBody::name>("name"),
                      defaulted<&CreateGroupBody::members>("members"));
};

// ---- query records ----

struct PeerMessageQuery {
  std::optional<std::string> device_id, cap;
  static constexpr auto query_fields = std::to_array<server::QueryField<PeerMessageQuery>>({
      {"device_id", &PeerMessageQuery::device_id},
      {"cap", &PeerMessageQuery::cap},
  });
  friend bool operator==(const PeerMessageQuery&, const PeerMessageQuery&) = default;
};

struct MessageFileQuery {
  std::string rel;  // the stored file's path below the account's Messages folder
  static constexpr auto query_fields = std::to_array<server::QueryField<MessageFileQuery>>({
      {"rel", &MessageFileQuery::rel},
  });
  friend bool operator==(const MessageFileQuery&, const MessageFileQuery&) = default;
};

}  // namespace tessary::messages
