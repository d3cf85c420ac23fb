#pragma once
// The sending side's data path: the scan of a source folder, what each destination last received (the sender
// state files in backup_state), the changed-file list, and the delta archive of the changed files with the
// SHA-256 of each. Also the temporary files that both sides of a backup use.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/backup_state.h"
#include "backup/jobs.h"
#include "util/result.h"

namespace tessary::backup {

inline constexpr std::chrono::seconds TEMP_FILE_MAX_AGE{3600};
inline constexpr std::size_t ZIP_PROGRESS_EVERY = 25;

// Keeps ASCII letters and digits, '-', '_' and '.'; every other character becomes one '_'.
std::string sanitize_backup_name(std::string_view text);

std::filesystem::path backup_state_path(const std::string& job_id, const std::string& device_id);
// What was last delivered to the destination; empty when there is no usable file.
BackupState load_backup_state(const std::string& job_id, const std::string& device_id);
// A state file's text as a state; none when it is not one.
std::optional<BackupState> parse_backup_state(std::string_view text);
// Replaces the state file atomically. Failures are logged only: the next run then sends the same files again.
void save_backup_state(const std::string& job_id, const std::string& device_id, const BackupState& state);
// One destination's file, or with none every file of the job.
void delete_backup_state(const std::string& job_id, const std::optional<std::string>& device_id);

struct SourceScan {
  BackupState files;
  // Regular files whose relative path cannot be a key (not valid UTF-8, or a '\' in a name): left out, and
  // reported here and in the log rather than sent under a name that does not lead back to them.
  std::uint64_t unrepresentable = 0;
  std::string first_unrepresentable;  // the first such path, invalid bytes shown as U+FFFD
  // Folders that could not be opened or listed to their end, and files whose metadata could not be read (a
  // name that vanished meanwhile is no error): the scan does not know every file there is.
  std::uint64_t unreadable = 0;
  std::string first_unreadable;  // the first such folder ('/' at its end; "." for the root) or file, and why
};

// Every regular file below `root` (links to files followed, links to folders not entered), with its size and
// last-write time. Unreadable folders and files whose metadata cannot be read are skipped, counted and logged.
SourceScan scan_source_folder(const std::filesystem::path& root);

// The scanned paths that the old state lacks or holds with another size or time, in key order (views of the
// scan's own names).
std::vector<std::string_view> compute_changed_files(const BackupState& scan, const BackupState& old_state);

enum class Compression { stored, deflated };
// Stored for names whose extension (the text after the last '.') is an already-compressed format.
Compression compression_for_entry(std::string_view entry_name);

struct DeltaArchive {
  std::filesystem::path path;
  std::map<std::string, std::string> hashes;  // relative path -> SHA-256 hex of the bytes written
};

// Writes the changed files below `source_root` into a new archive in the temporary folder, with "Compressing"
// progress every ZIP_PROGRESS_EVERY files and a cancel check before each file ("cancelled"). A file that is no
// longer a regular file is left out. Any other failure fails the build with its cause; nothing is left behind.
Result<DeltaArchive> build_delta_zip(const std::filesystem::path& source_root,
                                     const std::vector<std::string_view>& changed, const std::string& job_id);

// data_dir/tmp/<prefix>_<32 hex>.tmp; the folder is created, the file is not.
std::filesystem::path temp_file_path(std::string_view prefix);
// Removes the files of the temporary folder last written more than TEMP_FILE_MAX_AGE before `now`.
void sweep_temp_dir(std::optional<std::chrono::system_clock::time_point> now = {});

}  // namespace tessary::backup
