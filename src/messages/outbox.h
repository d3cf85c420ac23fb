#pragma once
// The outbox: one entry per text-message delivery that a target did not accept, retried by the outbox sender
// until the device accepts it or the entry is older than seven days. Per account, "outbox_<key>.json".

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "messages/delivery.h"
#include "messages/store.h"
#include "util/result.h"

namespace tessary::messages {

inline constexpr std::chrono::seconds OUTBOX_INTERVAL{25};
inline constexpr std::int64_t OUTBOX_MAX_AGE = 604800;

// OUTBOX_LOCK: held around every read-modify-write of the outbox file.
std::mutex& outbox_lock();

Result<Records> load_outbox();
// {"outbox_id": new UUID, "message_id", "conversation_id", "target_device_id", "target_name", "wire",
//  "enqueued_at": now, "attempts": 0}.
nlohmann::json build_outbox_entry(const std::string& message_id, const std::string& conversation_id,
                                  const std::string& target_device_id, const std::string& target_name,
                                  const nlohmann::json& wire);
// Appends the entries under the lock; an empty list touches nothing.
Result<void> append_outbox_entries(const Records& entries);

std::set<std::string> collect_outbox_ids(const Records& entries);
// The entries whose text `outbox_id` is not in `ids` (an entry without one stays), in order.
Records keep_new_outbox_entries(const Records& entries, const std::set<std::string>& ids);

// Removes the entries with these ids under the lock; nothing is written when none is there.
Result<void> remove_outbox_entries(const std::set<std::string>& outbox_ids);

// A message whose send is running: the send queues its entries before delivering and settles them itself, so
// a pass leaves the entries of such a message alone (neither sent nor merged) until the send is done.
class SendingNow {
 public:
  explicit SendingNow(std::string message_id);
  ~SendingNow();
  SendingNow(const SendingNow&) = delete;
  SendingNow& operator=(const SendingNow&) = delete;

 private:
  std::string message_id_;
};
bool is_being_sent(const std::string& message_id);

// One delivery of a wire message: true when the device accepted it.
using Deliver = std::function<bool(const std::string& target_device_id, const nlohmann::json& wire)>;
// The deliveries of one pass to one device, opened on its first entry (delivery.h: one address choice and one
// capability token per device and pass, and once unreachable, no further try).
using OpenDevice = std::function<DeliverOne(const std::string& target_device_id)>;

struct OutboxPass {
  std::size_t delivered = 0;
  std::size_t failed = 0;
  std::size_t dropped = 0;  // expired or without a target
};
// One pass at time `now`: every entry of the account signed in when the pass starts is tried in file order;
// the merge writes that same account's file, so a sign-in to another account meanwhile moves nothing across.
// Entries found without an `outbox_id` get one before anything is sent. A dropped entry marks its device
// given up on in the message's record (mark_given_up_at).
Result<OutboxPass> run_outbox_pass(std::int64_t now, const OpenDevice& open);
// The same with one independent delivery per entry.
Result<OutboxPass> run_outbox_pass(std::int64_t now, const Deliver& deliver);

}  // namespace tessary::messages
