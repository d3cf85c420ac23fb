/*
 * Keeps one process-wide list of typing notices behind a mutex. Setting and listing both shed
 * expired entries first, so no timer is needed, and the overloads without a time pass in the
 * current one. New entries go to the end, which keeps the list in order of last notice; eviction
 * and listing order rest on that.
 */
#include "messages/typing.h"

#include <mutex>

#include "messages/store.h"

using nlohmann::json;

namespace tessary::messages {

namespace {

std::mutex typing_lock;
std::vector<TypingEntry> typing_state;

// The caller must hold typing_lock. A notice set at 100 expires at 106: still listed at 105, gone
// at 106.
void drop_expired_typing(std::int64_t now) {
  std::erase_if(typing_state, [&](const TypingEntry& e) { return e.expires_at <= now; });
}

}  // namespace

void set_typing(const std::string& conversation_id, const std::string& sender_id, const std::string& sender_name,
                bool is_typing, std::int64_t now) {
  std::lock_guard guard(typing_lock);
  drop_expired_typing(now);
  // The old entry goes even when the new notice is then refused for length.
  std::erase_if(typing_state,
                [&](const TypingEntry& e) { return e.conversation_id == conversation_id && e.sender_id == sender_id; });
  if (!is_typing) return;
  if (conversation_id.size() > TYPING_MAX_TEXT || sender_id.size() > TYPING_MAX_TEXT ||
      sender_name.size() > TYPING_MAX_TEXT)
    return;
  // Makes room for one: at 256 entries, 256 - 256 + 1 = 1 goes from the front.
  if (typing_state.size() >= TYPING_MAX_ENTRIES)
    typing_state.erase(typing_state.begin(), typing_state.begin() + static_cast<std::ptrdiff_t>(
                                                                        typing_state.size() - TYPING_MAX_ENTRIES + 1));
  typing_state.push_back({conversation_id, sender_id, sender_name, now + TYPING_TTL});
}

void set_typing(const std::string& conversation_id, const std::string& sender_id, const std::string& sender_name,
                bool is_typing) {
  set_typing(conversation_id, sender_id, sender_name, is_typing, unix_now());
}

std::vector<json> list_typing(std::int64_t now) {
  std::lock_guard guard(typing_lock);
  drop_expired_typing(now);
  std::vector<json> out;
  out.reserve(typing_state.size());
  for (const auto& e : typing_state)
    out.push_back(
        json{{"conversation_id", e.conversation_id}, {"sender_id", e.sender_id}, {"sender_name", e.sender_name}});
  return out;
}

std::vector<json> list_typing() { return list_typing(unix_now()); }

void clear_typing() {
  std::lock_guard guard(typing_lock);
  typing_state.clear();
}

}  // namespace tessary::messages
