#pragma once
// The per-account messaging files ("messages_<key>.json", "conversations_<key>.json", "outbox_<key>.json" in
// data_dir) and the message store: one JSON array of untyped records, read whole and written whole through the
// state-file helper. Keys a writer does not know and elements that are not objects are carried through every
// rewrite. Without a signed-in account there are no files: loads are empty and saves write nothing.
//
// Unlike the lenient reading a missing file deserves, a file whose bytes cannot be read (descriptors, I/O) is
// an error of that call, and a file that does not parse is set aside before the next save replaces it: stored
// history is never silently dropped.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/result.h"

namespace tessary::messages {

// The message file keeps the newest records only, in file order.
inline constexpr std::size_t MESSAGES_KEPT = 5000;
// The most bytes of text a message may carry (its text, quoted and forwarded values, ids and names together).
inline constexpr std::size_t MAX_MESSAGE_BYTES = 1u << 20;
// The newest records kept also stay within this many bytes of the file as written together (the newest one always
// stays): the file is read and rewritten whole, and 5000 records near the size limit would be gigabytes.
// Everyday conversations stay far below it; only a run of very large messages pushes older ones out.
inline constexpr std::size_t MESSAGES_KEPT_BYTES = 32u << 20;
// What other devices can add to one record: readers (only the devices it went to, so this is a backstop), and
// reactions (kinds, and the bytes of `reactions` as written).
inline constexpr std::size_t MAX_READERS_PER_RECORD = 256;
inline constexpr std::size_t MAX_REACTION_KINDS = 16;
inline constexpr std::size_t MAX_REACTION_BYTES = 4096;

using Records = std::vector<nlohmann::json>;

std::optional<std::filesystem::path> messages_path();
std::optional<std::filesystem::path> conversations_path();
std::optional<std::filesystem::path> outbox_path();

// One list file as read: its elements, and whether the bytes on disk did not parse (they are set aside before
// a save replaces them).
struct LoadedList {
  Records records;
  bool unparsable = false;
};

// Reads an array file. No path, a missing file: empty. Bytes that cannot be read: the error "load <what>: ...".
// Bytes that are not one JSON array: empty, flagged. Takes no lock.
Result<LoadedList> load_list(const std::optional<std::filesystem::path>& path, const char* what);
// Writes `records` (pretty-printed, keys sorted) atomically; an unparsable file is set aside first. No path:
// nothing is written. Error: "save <what>: ...".
Result<void> save_list(const std::optional<std::filesystem::path>& path, const Records& records, bool unparsable,
                       const char* what);

// MESSAGE_STORE_LOCK: held by every writer of the message file across its load, change and save.
std::mutex& message_store_lock();

// The bytes a value takes in a saved file (pretty-printed with two-space indentation, control characters
// escaped) when it starts at the given indentation.
std::size_t written_length(const nlohmann::json& value, std::size_t indent);
// The bytes of a saved list file holding these elements.
std::size_t written_size(const Records& records);

// How many of the newest records a save keeps: at most `max_records`, and no more than fit together in
// `max_bytes` of the file as written (the newest always stays).
std::size_t records_kept(const Records& records, std::size_t max_records = MESSAGES_KEPT,
                         std::size_t max_bytes = MESSAGES_KEPT_BYTES);

// A stamp of the message file as it stands now: it changes with every save by this process and with any change
// of the file on disk (another account's file, an edit by hand). Taken before a load, it never claims a newer
// content than the load gives.
std::string message_file_stamp();

// The stored records in file order. Takes no lock.
Result<Records> load_messages();
// Writes the last MESSAGES_KEPT records, fewer when they would pass MESSAGES_KEPT_BYTES. Callers hold
// message_store_lock().
Result<void> save_messages(const Records& records, bool unparsable = false);

// Loads, lets `change` work on the list and saves when it says it changed something; all under
// message_store_lock(). Signed out: `change` sees an empty list and nothing is written.
Result<void> change_messages(const std::function<bool(Records&)>& change);
// The same on a message file fixed beforehand (a task that must stay with one account's files).
Result<void> change_messages_at(const std::optional<std::filesystem::path>& path,
                                const std::function<bool(Records&)>& change);

enum class StoreOutcome { added, duplicate, signed_out };
// Appends a record unless one with the same string `id` is stored (records without a string id are always
// appended).
Result<StoreOutcome> store_message(const nlohmann::json& record);
Result<StoreOutcome> store_message_at(const std::optional<std::filesystem::path>& path, const nlohmann::json& record);

// {"device_id", "name"} list helpers of the delivery lists.
Records remove_delivery_entry(const nlohmann::json& list, const std::string& device_id);
// Records a late delivery: the device leaves `failed_to` and joins `delivered_to` once. Nothing is written when
// no record has the id.
Result<void> mark_delivered(const std::string& message_id, const std::string& device_id, const std::string& name);
Result<void> mark_delivered_at(const std::optional<std::filesystem::path>& path, const std::string& message_id,
                               const std::string& device_id, const std::string& name);

// Records deliveries made while sending, in one write: each (device id, name) as mark_delivered does.
Result<void> mark_delivered_at(const std::optional<std::filesystem::path>& path, const std::string& message_id,
                               const std::vector<std::pair<std::string, std::string>>& devices);
// Records that the outbox gave up on deliveries (message id, device id): the device's entries in that
// record's `failed_to` get "gave_up_at" = `at` and stay listed there, so a screen that does not know the mark
// still counts them as not delivered. An empty device id stands for entries without a text `device_id`.
// One write for all of them; nothing is written when no record changes.
Result<void> mark_given_up_at(const std::optional<std::filesystem::path>& path,
                              const std::vector<std::pair<std::string, std::string>>& given_up, std::int64_t at);

std::vector<std::string> remove_text_from_list(std::vector<std::string> list, const std::string& text);
// Whether some record with the id lists the device under the emoji. Takes no lock.
bool has_reacted(const std::string& message_id, const std::string& emoji, const std::string& device_id);
// Toggles one device's emoji on the first record with the id (the device moves to the end when added). With a
// conversation, only a record of that conversation is changed. An addition past MAX_REACTION_KINDS or
// MAX_REACTION_BYTES is left out.
Result<void> apply_reaction(const std::string& message_id, const std::string& emoji, bool add,
                            const std::string& device_id,
                            const std::optional<std::string>& conversation_id = std::nullopt);
// Adds the reader, once, to `read_by` of every outgoing record of the conversation sent at or before `up_to`
// that went to it: a record with delivery lists only when they name the reader. At most MAX_READERS_PER_RECORD.
Result<void> mark_read(const std::string& conversation_id, std::int64_t up_to, const std::string& reader_id);
// The in-place forms of mark_read and apply_reaction (tables of cases): whether the list changed.
bool mark_read_in(Records& records, const std::string& conversation_id, std::int64_t up_to,
                  const std::string& reader_id);
bool apply_reaction_in(nlohmann::json& record, const std::string& emoji, bool add, const std::string& device_id);

// Removes every record whose string `id` equals the id; how many went.
std::size_t remove_message_by_id(Records& records, const std::string& id);
// Removes every record of a conversation (a missing, non-text or empty `conversation_id` counts as "all").
std::size_t remove_conversation_messages(Records& records, const std::string& conversation_id);

// Whole Unix seconds now.
std::int64_t unix_now();

}  // namespace tessary::messages
