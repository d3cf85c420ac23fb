/*
 * Keeps messages that still have to reach a device in the account's outbox file and tries them
 * again in passes. A pass copies the entries under the outbox lock, delivers without holding it,
 * so that sends can go on queueing, then locks again and merges its results into the file as it is
 * by then. The outbox id ties the two halves together: entries the pass saw are replaced by its
 * retries, and others stay. Messages whose first send is still running are registered separately,
 * and the pass leaves them alone.
 */
#include "messages/outbox.h"

#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "util/encoding.h"

using nlohmann::json;

namespace tessary::messages {

namespace {

std::string text_or(const json& entry, const char* key, const char* fallback) {
  const auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

// Unsigned is tested first because is_number_integer is also true for unsigned values, and
// converting a large one would wrap: 9223372036854775808 gives none. Fractions and texts give none
// as well.
std::optional<std::int64_t> int64_of(const json& entry, const char* key) {
  const auto it = entry.find(key);
  if (it == entry.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

bool has_text_id(const json& entry) {
  if (!entry.is_object()) return false;
  const auto it = entry.find("outbox_id");
  return it != entry.end() && it->is_string();
}

}  // namespace

std::mutex& outbox_lock() {
  static std::mutex lock;
  return lock;
}

// Takes no lock. The mutex is not recursive, so code that already holds it can still call this.
Result<Records> load_outbox() {
  auto loaded = load_list(outbox_path(), "outbox");
  if (!loaded) return error(std::move(loaded).error());
  return std::move(loaded->records);
}

json build_outbox_entry(const std::string& message_id, const std::string& conversation_id,
                        const std::string& target_device_id, const std::string& target_name, const json& wire) {
  return json{{"outbox_id", util::uuid_v4()},       {"message_id", message_id},
              {"conversation_id", conversation_id}, {"target_device_id", target_device_id},
              {"target_name", target_name},         {"wire", wire},
              {"enqueued_at", unix_now()},          {"attempts", 0}};
}

Result<void> append_outbox_entries(const Records& entries) {
  if (entries.empty()) return ok();
  // Held from load to save; otherwise two writers could start from the same list and the later
  // save would drop the other's entries.
  std::lock_guard guard(outbox_lock());
  const auto path = outbox_path();
  if (!path) return ok();
  auto loaded = load_list(path, "outbox");
  if (!loaded) return error(std::move(loaded).error());
  for (const auto& e : entries) loaded->records.push_back(e);
  return save_list(path, loaded->records, loaded->unparsable, "outbox");
}

std::set<std::string> collect_outbox_ids(const Records& entries) {
  std::set<std::string> ids;
  for (const auto& e : entries)
    if (has_text_id(e)) ids.insert(e["outbox_id"].get<std::string>());
  return ids;
}

Records keep_new_outbox_entries(const Records& entries, const std::set<std::string>& ids) {
  Records out;
  // Entries without a text id cannot be matched against the set, so they are always kept.
  for (const auto& e : entries)
    if (!has_text_id(e) || !ids.contains(e["outbox_id"].get<std::string>())) out.push_back(e);
  return out;
}

Result<void> remove_outbox_entries(const std::set<std::string>& outbox_ids) {
  if (outbox_ids.empty()) return ok();
  std::lock_guard guard(outbox_lock());
  const auto path = outbox_path();
  if (!path) return ok();
  auto loaded = load_list(path, "outbox");
  if (!loaded) return error(std::move(loaded).error());
  // A file that could not be parsed is left untouched, as no entry in it can be matched. A save is
  // also skipped when no id was found.
  if (loaded->unparsable) return ok();
  const std::size_t before = loaded->records.size();
  Records kept = keep_new_outbox_entries(loaded->records, outbox_ids);
  if (kept.size() == before) return ok();
  return save_list(path, kept, false, "outbox");
}

namespace {
std::mutex sending_lock;
// A multiset, so that two overlapping sends of one message count as two and it stays registered
// until both are over.
std::multiset<std::string> sending;
}  // namespace

SendingNow::SendingNow(std::string message_id) : message_id_(std::move(message_id)) {
  std::lock_guard guard(sending_lock);
  sending.insert(message_id_);
}

SendingNow::~SendingNow() {
  std::lock_guard guard(sending_lock);
  // Erases by iterator, which takes out one registration; erasing by value would take out all
  // equal ones.
  if (const auto it = sending.find(message_id_); it != sending.end()) sending.erase(it);
}

bool is_being_sent(const std::string& message_id) {
  std::lock_guard guard(sending_lock);
  return sending.contains(message_id);
}

// A bool cannot tell refused from unreachable, so false is passed on as refused; the pass queues
// both for retry alike. The reference to deliver is good for the length of the pass, which is as
// long as the closures live.
Result<OutboxPass> run_outbox_pass(std::int64_t now, const Deliver& deliver) {
  return run_outbox_pass(now, [&deliver](const std::string& target) -> DeliverOne {
    return
        [&deliver, target](const json& wire) { return deliver(target, wire) ? Delivery::accepted : Delivery::refused; };
  });
}

Result<OutboxPass> run_outbox_pass(std::int64_t now, const OpenDevice& open) {
  OutboxPass report;
  // The account's files are fixed here for the whole pass.
  const auto path = outbox_path();
  const auto messages_file = messages_path();
  if (!path) return report;

  Records entries;
  {
    // Entries without an id would be taken for new ones at the merge and kept beside their retry: they get an
    // id first, written back before anything is sent.
    std::lock_guard guard(outbox_lock());
    auto loaded = load_list(path, "outbox");
    if (!loaded) return error(std::move(loaded).error());
    if (loaded->unparsable) return report;  // kept as it is until the next append sets it aside
    bool named = false;
    for (auto& e : loaded->records)
      if (e.is_object() && !has_text_id(e)) {
        e["outbox_id"] = util::uuid_v4();
        named = true;
      }
    if (named)
      if (auto saved = save_list(path, loaded->records, false, "outbox"); !saved)
        return error(std::move(saved).error());
    // The entries of a send still running are its own: this pass neither tries them nor merges them, so the
    // merge keeps them as the send leaves them. Decided under the lock, where the send queues them.
    for (auto& e : loaded->records)
      if (!e.is_object() || !is_being_sent(text_or(e, "message_id", ""))) entries.push_back(std::move(e));
  }
  if (entries.empty()) return report;

  const std::set<std::string> seen = collect_outbox_ids(entries);
  Records retry;
  // One opened device for each target in this pass, so entries for the same device share its route
  // and, once it is unreachable, fail without another attempt.
  std::map<std::string, DeliverOne> devices;
  std::vector<std::pair<std::string, std::string>> given_up;  // message id, device id
  for (const auto& entry : entries) {
    if (!entry.is_object()) continue;  // not an entry: nothing to send; the merge keeps it as found
    const std::string target = text_or(entry, "target_device_id", "");
    const std::string message_id = text_or(entry, "message_id", "");
    if (const auto enqueued = int64_of(entry, "enqueued_at")) {
      // Signed arithmetic without overflow: an entry from far in the future never expires.
      const bool expired = *enqueued < 0 ? now > OUTBOX_MAX_AGE + *enqueued : now - *enqueued > OUTBOX_MAX_AGE;
      if (expired) {
        ++report.dropped;
        given_up.emplace_back(message_id, target);
        continue;
      }
    }
    if (target.empty()) {
      ++report.dropped;
      given_up.emplace_back(message_id, target);
      continue;
    }
    const std::string name = text_or(entry, "target_name", "Device");
    const auto wire_it = entry.find("wire");
    const json wire = wire_it != entry.end() ? *wire_it : json::object();
    auto device = devices.find(target);
    if (device == devices.end()) device = devices.emplace(target, open(target)).first;
    if (device->second(wire) == Delivery::accepted) {
      ++report.delivered;
      // The result is ignored on purpose: the device has the message, so a failed mark must not
      // cause it to be sent again.
      if (!message_id.empty()) (void)mark_delivered_at(messages_file, message_id, target, name);
      continue;
    }
    ++report.failed;
    json again = entry;
    const std::int64_t attempts = int64_of(entry, "attempts").value_or(0);
    // Stays at the largest value instead of overflowing; a missing or unreadable count starts at 0
    // and becomes 1.
    again["attempts"] = attempts == std::numeric_limits<std::int64_t>::max() ? attempts : attempts + 1;
    retry.push_back(std::move(again));
  }
  // The records say which deliveries will not happen any more, before the entries leave the file.
  if (!given_up.empty()) (void)mark_given_up_at(messages_file, given_up, now);

  std::lock_guard guard(outbox_lock());
  auto reloaded = load_list(path, "outbox");
  if (!reloaded) return error(std::move(reloaded).error());
  // Say the pass saw A and B, A was accepted, B failed, and C was queued meanwhile: the file's A,
  // B, C becomes C, then B with its new count. Accepted and given-up entries vanish because they
  // are in seen but not in retry. If the reload fails, the file stays as it was and the next pass
  // tries them again.
  Records merged = keep_new_outbox_entries(reloaded->records, seen);
  for (auto& e : retry) merged.push_back(std::move(e));
  if (auto saved = save_list(path, merged, reloaded->unparsable, "outbox"); !saved)
    return error(std::move(saved).error());
  return report;
}

}  // namespace tessary::messages
