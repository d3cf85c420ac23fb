#pragma once
// Backup jobs and their store, backup_jobs.json in the data folder. Every change is one load-change-save cycle
// under the file's lock, written atomically; a file that does not parse is set aside before anything replaces
// it, and one that cannot be read at all is an error, never an empty list that a save would then make real.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "server/record_shape.h"
#include "util/result.h"

namespace tessary::backup {

inline constexpr std::size_t RUN_HISTORY_LIMIT = 8;

// When a job runs; also read from the job definitions of the UI (backup/records.h), where the texts are not
// checked and any weekday 0..255 decodes.
struct Schedule {
  std::string kind;                     // "hourly", "weekly"; anything else means daily
  std::string time;                     // "HH:MM"
  std::optional<std::uint8_t> weekday;  // 0 = Monday .. 6 = Sunday

  friend bool operator==(const Schedule&, const Schedule&) = default;
  TESSARY_BODY_FIELDS(Schedule, required<&Schedule::kind>("kind"), required<&Schedule::time>("time"),
                      defaulted<&Schedule::weekday>("weekday"));
};

struct RunRecord {
  std::int64_t at = 0;
  std::string result;

  friend bool operator==(const RunRecord&, const RunRecord&) = default;
};

struct FileMeta {
  std::uint64_t size = 0;
  std::int64_t mtime = 0;

  friend bool operator==(const FileMeta&, const FileMeta&) = default;
};

struct BackupJob {
  std::string id;
  std::string name;
  std::string source_path;
  std::vector<std::string> destinations;
  Schedule schedule;
  bool enabled = true;
  std::optional<std::int64_t> last_run;
  std::optional<std::string> last_result;
  bool compress = true;
  bool prune_deleted = false;
  std::uint64_t last_source_size = 0;
  std::uint64_t last_sent_size = 0;
  std::vector<RunRecord> history;  // newest first
  std::map<std::string, std::string> dest_paths;
  std::map<std::string, std::string> dest_names;

  // The stored form: the 15 keys in declared order.
  nlohmann::ordered_json to_stored() const;
  // The value form for replies: the same keys, sorted.
  nlohmann::json to_json() const;
  // Strict: every required key, exact types and ranges; keys it does not declare are skipped.
  static std::optional<BackupJob> from_json(const nlohmann::json& value);

  friend bool operator==(const BackupJob&, const BackupJob&) = default;
};

// `{"size":N,"mtime":M}`, compact.
nlohmann::ordered_json file_meta_json(const FileMeta& meta);
std::optional<FileMeta> file_meta_from_json(const nlohmann::json& value);

// The file text of a job list: pretty-printed, two-space indent, no line break at the end ("[]" when empty).
std::string jobs_text(const std::vector<BackupJob>& jobs);
// The whole text as a job list; none when any part of it breaks the reading rules.
std::optional<std::vector<BackupJob>> parse_jobs_text(std::string_view text);

std::filesystem::path backup_jobs_path();

// The stored jobs. A missing file is the empty list; a file that does not parse is set aside (logged) and reads
// as the empty list; a file that cannot be read is the error "load jobs: <cause>".
Result<std::vector<BackupJob>> load_backup_jobs();
// Replaces the whole list: "save jobs: <cause>" on failure.
Result<void> save_backup_jobs(const std::vector<BackupJob>& jobs);
// One load-change-save cycle under the store's lock; the list is saved only when `change` returns true.
Result<void> update_backup_jobs(const std::function<bool(std::vector<BackupJob>&)>& change);

// The end of a run: `last_run`, `last_result` and a new history entry at `at` (now when not given), history cut
// to RUN_HISTORY_LIMIT. The first job with the id changes; an unknown id changes nothing. Failures are logged.
void record_job_run(const std::string& job_id, const std::string& result, std::optional<std::int64_t> at = {});
// Sets a `last_run` later than `now` to `now` (a run recorded while the clock was ahead).
void pull_back_last_run(const std::string& job_id, std::int64_t now);
void record_job_sizes(const std::string& job_id, std::uint64_t source_size, std::uint64_t sent_size);
// Puts every entry into the job's `dest_paths`; an empty map touches nothing.
void merge_dest_paths(const std::string& job_id, std::map<std::string, std::string> paths);
// Removes every job with the id; returns how many went.
std::size_t remove_job_by_id(std::vector<BackupJob>& jobs, const std::string& job_id);

}  // namespace tessary::backup
