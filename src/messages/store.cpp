/*
 * Keeps an account's message history as a JSON array that is loaded, changed in memory and written
 * back whole. A change runs as a callback inside change_locked, which saves when the callback
 * returns true; appends, delivery marks, reactions and read marks differ mainly in that callback.
 * The mutex from message_store_lock() is held across the whole change and is not recursive, so a
 * callback must not start another change. Before a save the list is cut to its newest records by
 * computing their written length instead of serializing them. A process-wide save counter feeds
 * the stamp by which a caller can notice that its loaded copy is stale.
 */
#include "messages/store.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <map>
#include <set>

#include "auth/account_session.h"
#include "config/data_folders.h"
#include "util/json_store.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace tessary::messages {

namespace {

// The pattern is known only at run time, so fmt::runtime skips the compile-time check; it needs
// exactly one {} for the sanitized key. nullopt means signed out, which load_list and save_list
// accept as "no file".
std::optional<fs::path> account_file(const char* pattern) {
  const auto key = auth::account_key();
  if (!key) return std::nullopt;
  return config::data_dir() / fmt::format(fmt::runtime(pattern), config::sanitize_file_key(*key));
}

// Tests the types first because get_ref throws on a mismatch. Elements that are not objects, or
// whose value is not text, simply compare unequal, so callers can run this over a whole list
// unchecked.
bool string_equals(const json& value, const char* key, const std::string& text) {
  if (!value.is_object()) return false;
  const auto it = value.find(key);
  return it != value.end() && it->is_string() && it->get_ref<const std::string&>() == text;
}

// Elements that are not strings are dropped, so a caller that writes the result back also removes
// them from the record.
std::vector<std::string> text_elements(const json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& e : value)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// The record's send time as a signed 64-bit integer; 0 when missing, fractional or out of range.
std::int64_t sent_at_of(const json& record) {
  const auto it = record.find("sent_at");
  if (it == record.end()) return 0;
  // is_number_integer() is also true for unsigned values, hence the second test. The parser stores
  // non-negative numbers as unsigned, so ordinary timestamps take the branch below.
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    // A plain cast could turn a huge value negative: 9223372036854775808 is one past the signed
    // maximum and yields 0 here.
    return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : static_cast<std::int64_t>(v);
  }
  return 0;
}

// With `empty_is_all` false an empty id stays a conversation of its own, as reactions and read
// marks need; removal passes true. A value that is not an object also gives "all", so callers that
// delete must check the type themselves.
std::string conversation_of(const json& record, bool empty_is_all) {
  const auto it = record.find("conversation_id");
  if (it == record.end() || !it->is_string()) return "all";
  const std::string& id = it->get_ref<const std::string&>();
  if (empty_is_all && id.empty()) return "all";
  return id;
}

// Bytes from 0x20 up count as one each, UTF-8 sequences included, since they are written
// unescaped. Example: a, a quote and a newline give 2 + 1 + 2 + 2 = 7.
std::size_t escaped_length(const std::string& text) {
  std::size_t n = 2;  // the quotes
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b == '"' || b == '\\' || b == '\b' || b == '\f' || b == '\n' || b == '\r' || b == '\t')
      n += 2;
    else if (b < 0x20)
      n += 6;  // \u00XX
    else
      n += 1;
  }
  return n;
}

}  // namespace

std::optional<fs::path> messages_path() { return account_file("messages_{}.json"); }
std::optional<fs::path> conversations_path() { return account_file("conversations_{}.json"); }
std::optional<fs::path> outbox_path() { return account_file("outbox_{}.json"); }

Result<LoadedList> load_list(const std::optional<fs::path>& path, const char* what) {
  if (!path) return LoadedList{};
  auto read = util::read_text_file(*path);
  if (read.state == util::FileState::missing) return LoadedList{};
  // Must stay an error: an empty list here would let the following save replace history that is
  // still on disk.
  if (read.state == util::FileState::unreadable) return error(fmt::format("load {}: {}", what, read.error));
  auto value = util::parse_json_strict(read.text);
  if (!value || !value->is_array()) return LoadedList{{}, true};
  LoadedList out;
  out.records.reserve(value->size());
  for (auto& e : *value) out.records.push_back(std::move(e));
  return out;
}

Result<void> save_list(const std::optional<fs::path>& path, const Records& records, bool unparsable, const char* what) {
  if (!path) return ok();
  config::ensure_data_dir();
  // Has to come before the write, which replaces whatever stands at this path.
  if (unparsable) util::set_aside(*path);
  json array = json::array();
  for (const auto& r : records) array.push_back(r);
  if (auto written = util::write_file_atomic(*path, util::dump_document(array)); !written)
    return error(fmt::format("save {}: {}", what, written.error()));
  return ok();
}

// A function-local static is initialized on first use, thread-safely, so the lock works even
// during the start-up of other static objects.
std::mutex& message_store_lock() {
  static std::mutex lock;
  return lock;
}

// Follows the pretty-printed layout by recursion and must stay in step with it, because the size
// caps compare against this result. Example: {"a": 1} at indent 0 costs 4 for the braces and their
// line breaks, plus 2 + 3 + 2 + 1 for the member, 12 in all.
std::size_t written_length(const json& value, std::size_t indent) {
  switch (value.type()) {
    case json::value_t::string: return escaped_length(value.get_ref<const std::string&>());
    case json::value_t::object: {
      if (value.empty()) return 2;
      // "{\n", per member its indent, key, ": " and value, ",\n" between members, "\n", the indent and "}"
      std::size_t n = 2 + 2 * (value.size() - 1) + 1 + indent + 1;
      for (const auto& [key, member] : value.items())
        n += indent + 2 + escaped_length(key) + 2 + written_length(member, indent + 2);
      return n;
    }
    case json::value_t::array: {
      if (value.empty()) return 2;
      // Same frame as an object, without keys. [1, 2] at indent 2 gives 2 + 2 + 1 + 2 + 1 = 8,
      // plus 5 per element, 18 in all.
      std::size_t n = 2 + 2 * (value.size() - 1) + 1 + indent + 1;
      for (const auto& element : value) n += indent + 2 + written_length(element, indent + 2);
      return n;
    }
    case json::value_t::number_integer: return fmt::formatted_size("{}", value.get<std::int64_t>());
    case json::value_t::number_unsigned: return fmt::formatted_size("{}", value.get<std::uint64_t>());
    case json::value_t::boolean: return value.get<bool>() ? 4 : 5;
    case json::value_t::null: return 4;
    // Floating-point numbers end here; dump() yields their exact text, whose length cannot be
    // derived from the value simply.
    default: return value.dump().size();
  }
}

std::size_t written_size(const Records& records) {
  if (records.empty()) return 2;
  std::size_t n = 2;  // "[\n" … "\n]", with ",\n" between elements
  // The 4 is two spaces of indent plus ",\n". The last record has no such separator, and its two
  // spare bytes pay for the closing "\n]".
  for (const auto& r : records) n += written_length(r, 2) + 4;
  return n;
}

// Walks from the newest record backwards and stops at the first that does not fit, so the result
// is an unbroken tail. With costs 10, 30, 50 (oldest first) and a limit of 70, 50 fits, 80 does
// not, and 1 is returned although the 10 would still fit.
std::size_t records_kept(const Records& records, std::size_t max_records, std::size_t max_bytes) {
  std::size_t kept = 0, bytes = 0;
  for (auto it = records.rbegin(); it != records.rend() && kept < max_records; ++it) {
    bytes += written_length(*it, 2) + 4;  // as the file holds it: indented, escaped, one line each member
    if (kept > 0 && bytes > max_bytes) break;
    ++kept;
  }
  return kept;
}

// Drops the unparsable flag, so this suits reading. A list meant to be saved again should go
// through change_messages, which carries the flag to the save.
Result<Records> load_messages() {
  auto loaded = load_list(messages_path(), "messages");
  if (!loaded) return error(std::move(loaded).error());
  return std::move(loaded->records);
}

namespace {
// Shared by all accounts and never reset while the process runs.
std::atomic<std::uint64_t> message_saves{0};
}  // namespace

std::string message_file_stamp() {
  const auto path = messages_path();
  if (!path) return "signed-out";
  // Zero-initialized so that a failed stat prints stable zeros instead of indeterminate values.
  struct stat info {};
  const bool present = ::stat(path->c_str(), &info) == 0;
  // The path separates accounts. The counter separates two saves of equal size that fall within
  // one step of the file's timestamp.
  return fmt::format("{}|{}|{}|{}|{}|{}.{}", path->string(), message_saves.load(), present, info.st_ino, info.st_size,
                     info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
}

namespace {
Result<void> save_messages_at(const std::optional<fs::path>& path, const Records& records, bool unparsable) {
  const std::size_t kept = records_kept(records);
  // Copies records only when some must go: 5003 small ones become a copy of the last 5000,
  // dropping the first three.
  Result<void> saved = kept == records.size()
                           ? save_list(path, records, unparsable, "messages")
                           : save_list(path, Records(records.end() - static_cast<std::ptrdiff_t>(kept), records.end()),
                                       unparsable, "messages");
  // Raised after a failed save as well, which costs a stamp's user at most a needless reload.
  ++message_saves;
  return saved;
}
}  // namespace

Result<void> save_messages(const Records& records, bool unparsable) {
  return save_messages_at(messages_path(), records, unparsable);
}

namespace {
// Callers hold message_store_lock(). One path for the load and the save: a sign-in switching accounts meanwhile
// cannot move records across.
Result<void> change_locked(const std::optional<fs::path>& path, const std::function<bool(Records&)>& change) {
  auto loaded = load_list(path, "messages");
  if (!loaded) return error(std::move(loaded).error());
  // Edits made by a callback that returns false are discarded with the loaded list, so it must
  // return true for them to last.
  if (!change(loaded->records) || !path) return ok();
  return save_messages_at(path, loaded->records, loaded->unparsable);
}
}  // namespace

Result<void> change_messages(const std::function<bool(Records&)>& change) {
  std::lock_guard guard(message_store_lock());
  return change_locked(messages_path(), change);
}

Result<void> change_messages_at(const std::optional<fs::path>& path, const std::function<bool(Records&)>& change) {
  std::lock_guard guard(message_store_lock());
  return change_locked(path, change);
}

Result<StoreOutcome> store_message(const json& record) { return store_message_at(messages_path(), record); }

// The search for the id and the append run under one lock, so two simultaneous arrivals of the
// same message cannot both be added. The callback reports through `outcome`, which counts only
// once the change itself succeeded.
Result<StoreOutcome> store_message_at(const std::optional<fs::path>& path, const json& record) {
  if (!path) return StoreOutcome::signed_out;
  StoreOutcome outcome = StoreOutcome::added;
  auto changed = change_messages_at(path, [&](Records& records) {
    const auto id = record.find("id");
    if (id != record.end() && id->is_string()) {
      for (const auto& r : records)
        if (string_equals(r, "id", id->get_ref<const std::string&>())) {
          outcome = StoreOutcome::duplicate;
          return false;
        }
    }
    records.push_back(record);
    return true;
  });
  if (!changed) return error(std::move(changed).error());
  return outcome;
}

// Drops each entry of the device, repeated ones included, and keeps elements without a text
// `device_id`.
Records remove_delivery_entry(const json& list, const std::string& device_id) {
  Records out;
  if (!list.is_array()) return out;
  for (const auto& e : list)
    if (!string_equals(e, "device_id", device_id)) out.push_back(e);
  return out;
}

Result<void> mark_delivered(const std::string& message_id, const std::string& device_id, const std::string& name) {
  return mark_delivered_at(messages_path(), message_id, device_id, name);
}

namespace {
// Safe to repeat: marking A on failed_to [A, B] leaves [B] and delivered_to [A], and a second call
// alters nothing. A device already listed keeps its stored name.
void mark_delivered_in(json& r, const std::string& device_id, const std::string& name) {
  if (const auto failed = r.find("failed_to"); failed != r.end() && failed->is_array())
    *failed = remove_delivery_entry(*failed, device_id);
  const json entry = {{"device_id", device_id}, {"name", name}};
  auto delivered = r.find("delivered_to");
  if (delivered == r.end() || !delivered->is_array()) {
    r["delivered_to"] = json::array({entry});
  } else {
    bool listed = false;
    for (const auto& e : *delivered) listed = listed || string_equals(e, "device_id", device_id);
    if (!listed) delivered->push_back(entry);
  }
}
}  // namespace

Result<void> mark_delivered_at(const std::optional<fs::path>& path, const std::string& message_id,
                               const std::string& device_id, const std::string& name) {
  // The braces build a list of one pair, which selects the overload below.
  return mark_delivered_at(path, message_id, {{device_id, name}});
}

Result<void> mark_delivered_at(const std::optional<fs::path>& path, const std::string& message_id,
                               const std::vector<std::pair<std::string, std::string>>& devices) {
  // Returns before the lock is taken and the file is read.
  if (devices.empty()) return ok();
  return change_messages_at(path, [&](Records& records) {
    for (auto& r : records) {
      if (!string_equals(r, "id", message_id)) continue;
      for (const auto& [device_id, name] : devices) mark_delivered_in(r, device_id, name);
      return true;
    }
    return false;
  });
}

Result<void> mark_given_up_at(const std::optional<fs::path>& path,
                              const std::vector<std::pair<std::string, std::string>>& given_up, std::int64_t at) {
  // Grouping by message lets one pass over the records serve all pairs, and the set absorbs
  // repeated ones.
  std::map<std::string, std::set<std::string>> by_message;
  for (const auto& [message_id, device_id] : given_up)
    if (!message_id.empty()) by_message[message_id].insert(device_id);
  if (by_message.empty()) return ok();
  return change_messages_at(path, [&](Records& records) {
    bool changed = false;
    for (auto& r : records) {
      if (!r.is_object()) continue;
      const auto id = r.find("id");
      if (id == r.end() || !id->is_string()) continue;
      const auto devices = by_message.find(id->get_ref<const std::string&>());
      if (devices == by_message.end()) continue;
      const auto failed = r.find("failed_to");
      if (failed == r.end() || !failed->is_array()) continue;
      for (auto& e : *failed) {
        // An entry already marked keeps its first time, so repeating the call changes nothing and
        // causes no write.
        if (!e.is_object() || e.contains("gave_up_at")) continue;
        const auto device = e.find("device_id");
        const std::string device_id = device != e.end() && device->is_string() ? device->get<std::string>() : "";
        if (!devices->second.contains(device_id)) continue;
        e["gave_up_at"] = at;
        changed = true;
      }
    }
    return changed;
  });
}

std::vector<std::string> remove_text_from_list(std::vector<std::string> list, const std::string& text) {
  std::erase(list, text);
  return list;
}

bool has_reacted(const std::string& message_id, const std::string& emoji, const std::string& device_id) {
  const auto records = load_messages();
  // A failed load reads as "not reacted"; the error is not passed on.
  if (!records) return false;
  for (const auto& r : *records) {
    if (!string_equals(r, "id", message_id)) continue;
    const auto reactions = r.find("reactions");
    if (reactions == r.end() || !reactions->is_object()) continue;
    const auto list = reactions->find(emoji);
    if (list == reactions->end() || !list->is_array()) continue;
    for (const auto& e : *list)
      if (e.is_string() && e.get_ref<const std::string&>() == device_id) return true;
  }
  return false;
}

// Expects an object, which apply_reaction ensures by matching the id first. Example: with x: [A,
// B], adding A gives [B, A]; removing B and then A erases x, so an unused emoji takes no place
// under the kinds cap.
bool apply_reaction_in(json& record, const std::string& emoji, bool add, const std::string& device_id) {
  auto reactions = record.find("reactions");
  if (reactions == record.end() || !reactions->is_object()) {
    record["reactions"] = json::object();
    // Looked up again because the assignment may have inserted a member, and the old iterator may
    // be the end.
    reactions = record.find("reactions");
  }
  const auto member = reactions->find(emoji);
  const bool new_kind = member == reactions->end();
  // Limits new emoji only: with 16 kinds present, a device can still join one of them.
  if (add && new_kind && reactions->size() >= MAX_REACTION_KINDS) return false;
  std::vector<std::string> list = !new_kind ? text_elements(*member) : std::vector<std::string>{};
  list = remove_text_from_list(std::move(list), device_id);
  json before;
  if (add) {
    // Copied for additions alone, since a removal is never rolled back.
    before = *reactions;
    list.push_back(device_id);
  }
  if (list.empty())
    reactions->erase(emoji);
  else
    (*reactions)[emoji] = list;
  // Checked on the finished object, as the size depends on emoji, device id and layout together;
  // on failure the copy undoes both the removal and the append.
  if (add && written_length(*reactions, 2) > MAX_REACTION_BYTES) {
    *reactions = std::move(before);
    return false;
  }
  return true;
}

Result<void> apply_reaction(const std::string& message_id, const std::string& emoji, bool add,
                            const std::string& device_id, const std::optional<std::string>& conversation_id) {
  return change_messages([&](Records& records) {
    for (auto& r : records)
      if (string_equals(r, "id", message_id)) {
        // The first record with the id decides. If it belongs to another conversation the search
        // ends there, without trying later records.
        if (conversation_id && conversation_of(r, false) != *conversation_id) return false;
        return apply_reaction_in(r, emoji, add, device_id);
      }
    return false;
  });
}

namespace {
// Whether a device is named in the record's delivery lists; true for a record that has none.
bool went_to(const json& record, const std::string& device_id) {
  // An empty list still counts as a list: delivered_to [] alone gives false, while a record with
  // neither list gives true. A device under failed_to counts as named.
  bool any_list = false;
  for (const char* key : {"delivered_to", "failed_to"}) {
    const auto list = record.find(key);
    if (list == record.end() || !list->is_array()) continue;
    any_list = true;
    for (const auto& e : *list)
      if (string_equals(e, "device_id", device_id)) return true;
  }
  return !any_list;
}
}  // namespace

bool mark_read_in(Records& records, const std::string& conversation_id, std::int64_t up_to,
                  const std::string& reader_id) {
  bool changed = false;
  for (auto& r : records) {
    if (!string_equals(r, "direction", "out")) continue;
    if (conversation_of(r, false) != conversation_id) continue;
    // The limit is inclusive: with up_to 100, records sent at 90 and 100 pass and 101 does not. A
    // record without a usable time counts as 0, so it passes for a non-negative limit.
    if (sent_at_of(r) > up_to) continue;
    if (!went_to(r, reader_id)) continue;
    const auto read_by = r.find("read_by");
    std::vector<std::string> readers = read_by != r.end() ? text_elements(*read_by) : std::vector<std::string>{};
    // A repeated read receipt stops here, so it triggers no save.
    if (std::find(readers.begin(), readers.end(), reader_id) != readers.end()) continue;
    if (readers.size() >= MAX_READERS_PER_RECORD) continue;
    readers.push_back(reader_id);
    r["read_by"] = readers;
    changed = true;
  }
  return changed;
}

Result<void> mark_read(const std::string& conversation_id, std::int64_t up_to, const std::string& reader_id) {
  return change_messages([&](Records& records) { return mark_read_in(records, conversation_id, up_to, reader_id); });
}

// Records without a text id never match, not even for an empty `id`.
std::size_t remove_message_by_id(Records& records, const std::string& id) {
  return std::erase_if(records, [&](const json& r) { return string_equals(r, "id", id); });
}

// The object check matters for "all": conversation_of gives that for stray elements too, and they
// would be deleted with the conversation.
std::size_t remove_conversation_messages(Records& records, const std::string& conversation_id) {
  return std::erase_if(records,
                       [&](const json& r) { return r.is_object() && conversation_of(r, true) == conversation_id; });
}

// Wall-clock time cut to whole seconds: messages sent within one second share a value, and a clock
// adjustment can make it go backwards.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace tessary::messages
