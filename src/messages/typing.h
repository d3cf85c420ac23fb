#pragma once
// TYPING_STATE: the devices typing in a conversation, in memory only, each listed for TYPING_TTL after its last
// notice. At most one entry per conversation and device; bounded, expired entries shed on every change.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tessary::messages {

inline constexpr std::int64_t TYPING_TTL = 6;
// Past this many live entries the oldest goes.
inline constexpr std::size_t TYPING_MAX_ENTRIES = 256;
// A notice whose conversation id, sender id or name is longer than this is not listed.
inline constexpr std::size_t TYPING_MAX_TEXT = 1024;

struct TypingEntry {
  std::string conversation_id;
  std::string sender_id;
  std::string sender_name;
  std::int64_t expires_at = 0;
};

void set_typing(const std::string& conversation_id, const std::string& sender_id, const std::string& sender_name,
                bool is_typing, std::int64_t now);
void set_typing(const std::string& conversation_id, const std::string& sender_id, const std::string& sender_name,
                bool is_typing);
// The live entries as {"conversation_id", "sender_id", "sender_name"}, oldest first; expired ones go for good.
std::vector<nlohmann::json> list_typing(std::int64_t now);
std::vector<nlohmann::json> list_typing();
// Empties the list (tests).
void clear_typing();

}  // namespace tessary::messages
