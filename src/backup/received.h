#pragma once
// The receiving side's storage: where a received backup lives (an archive or a plain folder below the Backups
// folder), merging a delta archive into it or extracting it, pruning what the sender no longer has, and the
// loose files that peers deliver one by one.
//
// Entry names come from another device and are judged by their components before anything is written; inside a
// folder-form backup no write passes through a link; an archive is only ever replaced whole, by renaming a
// finished and synced rewrite over it, and one that exists but cannot be read is never replaced.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace tessary::backup {

// Relative path -> SHA-256 as 64 lower-case hex digits; an entry whose name is listed must match exactly.
using DigestMap = std::map<std::string, std::string>;
// Every relative path the sender still has.
using KeepSet = std::set<std::string>;

inline constexpr std::size_t RECEIVE_COPY_BUFFER = 64 * 1024;
// A delta that becomes an archive as it is gets checked in runs of consecutive entries side by side: one run per
// this many bytes of content, at most one per thread of the work pool and one on the calling thread.
inline constexpr std::uint64_t VERIFY_RUN_BYTES = 8u << 20;
// Each run but the first holds an archive handle of its own, whose listing grows with the number of entries:
// the extra handles together list at most this many entries (or one handle is used).
inline constexpr std::uint64_t VERIFY_LISTED_ENTRIES = 50'000;
// Folders a prune walk keeps open along its current path; below that depth it opens each folder from the deepest
// one it keeps, so the descriptors it holds stay bounded however deep or wide the tree.
inline constexpr std::size_t PRUNE_HELD_FOLDERS = 8;

// One file to be added to an archive: its entry name and the file holding its bytes.
struct StagedEntry {
  std::string name;
  std::filesystem::path path;
};

// What was learnt of a delta while it arrived: every entry passes (names, no repeats, digests, CRCs; `files` is
// the count of file entries), one does not, or nothing certain (the delta is judged after arrival).
struct ArrivalVerdict {
  enum class Kind { unknown, passed, failed };
  Kind kind = Kind::unknown;
  std::uint64_t files = 0;
};

// What one apply stored: `applied` files, and `skipped` file entries of the delivery that were not stored (a
// refused name, a digest that differs, an earlier entry of a repeated name).
struct ApplyCount {
  std::uint64_t applied = 0;
  std::uint64_t skipped = 0;
};

// A failed apply; `applied` files were stored before it failed (the folder form keeps them).
struct ApplyFailure {
  std::string text;
  std::uint64_t applied = 0;
};

using ApplyResult = Result<ApplyCount, ApplyFailure>;

// The text of a JSON value when it is text that is neither empty nor only dots, otherwise `fallback`.
std::string backup_name_or_default(const nlohmann::json* value, std::string_view fallback);
std::string backup_name_or_default(const std::optional<std::string>& value, std::string_view fallback);

// Backups folder / sanitised source / "<sanitised folder>.zip" (archive) or "<sanitised folder>" (folder).
std::filesystem::path received_archive_path(std::string_view source, std::string_view folder);
std::filesystem::path received_folder_path(std::string_view source, std::string_view folder);

// The text elements of a JSON array, '\' read as '/'.
KeepSet keep_set_from_json(const nlohmann::json& array);

// Every '\' as '/'.
std::string normalised_entry_name(std::string_view stored);

// Whether a relative path ('/' separators) may name a file of a backup: not empty, no NUL, not absolute, no
// drive prefix, and every component a real name (not empty, "." or "..").
bool valid_backup_rel(std::string_view rel);

// Whether an entry's external attributes give it a Unix file type other than a regular file or a folder (a
// symbolic link, a device, a FIFO): such an entry is never stored, since a standard unzip tool would make it one.
bool special_entry_attributes(std::uint32_t external);

// Held for a whole apply to one target (archive or folder): deliveries to one backup never overlap.
std::unique_lock<std::mutex> lock_backup_target(const std::filesystem::path& target);

// Merges (archive form) or extracts (folder form) the delta, then, with a keep set, prunes; a prune failure does
// not fail the apply. Takes the target's lock for the whole call.
ApplyResult apply_backup_delta(const std::filesystem::path& target, const std::filesystem::path& delta,
                               const DigestMap& digests, bool archive_form, const std::optional<KeepSet>& keep,
                               const ArrivalVerdict& arrival = {});

// A first delivery whose every entry passes becomes the archive as it is (renamed, or copied across file
// systems); otherwise the passing entries go into a rewrite as they are compressed, after a check that the disk
// holds the rewrite. The rewrite keeps the old archive's entries as they lie and adds the new ones after them, with
// a new directory (written compactly once dead entries outweigh live ones), so its cost follows the change and the
// directory, never a copy of the directory in memory; an archive of a shape it does not handle goes through
// libzip. Entries whose attributes say link, device or FIFO are never stored. `arrival`: what a check while the delta
// arrived found, which spares checking it again.
ApplyResult merge_delta_into_archive(const std::filesystem::path& archive, const std::filesystem::path& delta,
                                     const DigestMap& digests, const ArrivalVerdict& arrival = {});

// Rewrites the archive with its old entries not named by `staged` carried over raw, in their old order, then the
// staged files in order (a name given twice: the last one). An empty list touches nothing. The number of
// entries added.
Result<std::uint64_t> upsert_archive_entries(const std::filesystem::path& archive,
                                             const std::vector<StagedEntry>& staged);

// Removes the file entries not in `keep`; only from an archive that deliveries to this node made.
Result<std::uint64_t> prune_archive(const std::filesystem::path& archive, const KeepSet& keep);

// Writes every passing entry below `folder` (through a part file, flushed, renamed onto the target; a file or
// folder of the backup in the way of a folder or file is replaced), after a check that the disk holds the
// entries' declared sizes and one file each.
ApplyResult extract_delta_to_dir(const std::filesystem::path& folder, const std::filesystem::path& delta,
                                 const DigestMap& digests);

// Removes the files not in `keep`; folders stay, links to folders are neither entered nor removed. Only in a
// folder that deliveries to this node made.
Result<std::uint64_t> prune_directory(const std::filesystem::path& folder, const KeepSet& keep);

// Moves (or, across file systems, copies) each staged file to its relative path below `folder`; the number
// stored. Entries that cannot be stored are left out.
std::uint64_t store_files_in_folder(const std::filesystem::path& folder, const std::vector<StagedEntry>& staged);

struct ListedFile {
  std::string rel;
  std::uint64_t size = 0;
};

// The regular files below `folder` (links not followed), depth first in listing order; empty when it is not a
// folder.
std::vector<ListedFile> list_backup_folder(const std::filesystem::path& folder);
// The same files handed to `visit` one at a time (path below `folder` as valid UTF-8, size).
void for_each_backup_file(const std::filesystem::path& folder,
                          const std::function<void(std::string_view rel, std::uint64_t size)>& visit);

}  // namespace tessary::backup
