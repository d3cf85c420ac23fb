/*
 * Keeps the backup jobs as one JSON array in the data folder and converts them to and from their
 * records. Loads, saves and updates each take the same lock, and a change goes through
 * update_backup_jobs, which loads, edits and saves in one locked step. The functions that record a
 * run's outcome build on it and log a failure instead of returning it. Reading is strict: one bad
 * record refuses the whole text, and the file is then set aside and the list starts empty.
 */
#include "backup/jobs.h"

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <mutex>

#include "config/data_folders.h"
#include "util/json_store.h"
#include "util/log.h"

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace tessary::backup {

namespace {

// Typed reading of one member. Each returns false when the member breaks the reading rules.
bool read_string(const json& obj, const char* key, std::string& out) {
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool read_bool(const json& obj, const char* key, bool& out) {
  const auto it = obj.find(key);
  // An absent key leaves `out` at the default it already holds, while a null is a wrong type and
  // fails. read_string differs: there the key is required.
  if (it == obj.end()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

bool read_u64(const json& value, std::uint64_t& out) {
  if (!value.is_number_unsigned()) {
    // A non-negative value written with a minus sign ("-0") parses as a signed integer.
    if (value.is_number_integer() && value.get<std::int64_t>() == 0) {
      out = 0;
      return true;
    }
    return false;
  }
  out = value.get<std::uint64_t>();
  return true;
}

bool read_i64(const json& value, std::int64_t& out) {
  // The parser stores non-negative integers as unsigned, and is_number_integer is true for those
  // too, so they are tested first. A value above 9223372036854775807 is refused instead of
  // wrapping to a negative one.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(v);
    return true;
  }
  if (!value.is_number_integer()) return false;
  out = value.get<std::int64_t>();
  return true;
}

bool read_optional_u64(const json& obj, const char* key, std::uint64_t& out) {
  const auto it = obj.find(key);
  return it == obj.end() || read_u64(*it, out);
}

bool read_string_map(const json& obj, const char* key, std::map<std::string, std::string>& out) {
  const auto it = obj.find(key);
  if (it == obj.end()) return true;
  if (!it->is_object()) return false;
  for (const auto& [k, v] : it->items()) {
    if (!v.is_string()) return false;
    out[k] = v.get<std::string>();
  }
  return true;
}

std::optional<Schedule> schedule_from_json(const json& value) {
  if (!value.is_object()) return std::nullopt;
  Schedule s;
  if (!read_string(value, "kind", s.kind) || !read_string(value, "time", s.time)) return std::nullopt;
  const auto it = value.find("weekday");
  if (it != value.end() && !it->is_null()) {
    std::uint64_t day = 0;
    // The bound is what a uint8_t can hold: without it 256 would be stored as 0.
    if (!read_u64(*it, day) || day > 255) return std::nullopt;
    s.weekday = static_cast<std::uint8_t>(day);
  }
  return s;
}

std::optional<RunRecord> run_record_from_json(const json& value) {
  if (!value.is_object()) return std::nullopt;
  RunRecord r;
  const auto at = value.find("at");
  if (at == value.end() || !read_i64(*at, r.at) || !read_string(value, "result", r.result)) return std::nullopt;
  return r;
}

ordered_json schedule_json(const Schedule& s) {
  ordered_json out;
  out["kind"] = s.kind;
  out["time"] = s.time;
  out["weekday"] = s.weekday ? ordered_json(*s.weekday) : ordered_json(nullptr);
  return out;
}

ordered_json string_map_json(const std::map<std::string, std::string>& m) {
  // Starts as an object so that an empty map is written as {}. A default value would be written as
  // null, which read_string_map refuses.
  ordered_json out = ordered_json::object();
  for (const auto& [k, v] : m) out[k] = v;
  return out;
}

std::int64_t unix_now() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : secs;
}

std::mutex& store_lock() { return util::file_lock(backup_jobs_path()); }

// The caller must hold store_lock(), here and in save_unlocked; neither takes it itself.
Result<std::vector<BackupJob>> load_unlocked() {
  const fs::path path = backup_jobs_path();
  auto read = util::read_text_file(path);
  if (read.state == util::FileState::missing) return std::vector<BackupJob>{};
  // An error, not an empty list: update_backup_jobs then stops before saving, and the jobs on disk
  // aren't replaced.
  if (read.state == util::FileState::unreadable) return error("load jobs: " + read.error);
  auto jobs = parse_jobs_text(read.text);
  if (jobs) return std::move(*jobs);
  // Kept for the user to mend: the next save writes a new file beside it.
  util::set_aside(path);
  util::log_line("backup jobs file could not be read; kept aside as a .corrupt copy");
  return std::vector<BackupJob>{};
}

Result<void> save_unlocked(const std::vector<BackupJob>& jobs) {
  config::ensure_data_dir();
  if (auto written = util::write_file_atomic(backup_jobs_path(), jobs_text(jobs)); !written)
    return error("save jobs: " + written.error());
  return ok();
}

// A recording step: the first job with the id changes; nothing is written when there is none.
void record(const std::string& job_id, const char* step, const std::function<void(BackupJob&)>& change) {
  const auto done = update_backup_jobs([&](std::vector<BackupJob>& jobs) {
    for (auto& job : jobs)
      if (job.id == job_id) {
        change(job);
        return true;
      }
    return false;
  });
  // Callers get no result, so a failure is only logged. A job deleted during its run is no
  // failure: nothing matches, update_backup_jobs returns ok and nothing is logged.
  if (!done) util::log_line(fmt::format("{}: {}", step, done.error()));
}

}  // namespace

// ordered_json keeps the order in which the keys are set here. Empty optionals become null, which
// from_json reads back as empty.
ordered_json BackupJob::to_stored() const {
  ordered_json out;
  out["id"] = id;
  out["name"] = name;
  out["source_path"] = source_path;
  out["destinations"] = destinations;
  out["schedule"] = schedule_json(schedule);
  out["enabled"] = enabled;
  out["last_run"] = last_run ? ordered_json(*last_run) : ordered_json(nullptr);
  out["last_result"] = last_result ? ordered_json(*last_result) : ordered_json(nullptr);
  out["compress"] = compress;
  out["prune_deleted"] = prune_deleted;
  out["last_source_size"] = last_source_size;
  out["last_sent_size"] = last_sent_size;
  ordered_json runs = ordered_json::array();
  for (const auto& r : history) {
    ordered_json entry;
    entry["at"] = r.at;
    entry["result"] = r.result;
    runs.push_back(std::move(entry));
  }
  out["history"] = std::move(runs);
  out["dest_paths"] = string_map_json(dest_paths);
  out["dest_names"] = string_map_json(dest_names);
  return out;
}

json BackupJob::to_json() const {
  // Goes through text so that invalid UTF-8 is replaced by U+FFFD. A direct conversion would keep
  // the bad bytes, and a later dump with the default handler would throw on them.
  return json::parse(to_stored().dump(-1, ' ', false, json::error_handler_t::replace));
}

// Needs id, name, source_path, destinations and schedule; other members may be absent and keep
// their defaults. A member of the wrong type refuses the record. Null counts as absent for
// last_run and last_result, but not for history, the flags or the sizes. Unknown keys are ignored,
// so the next save drops them.
std::optional<BackupJob> BackupJob::from_json(const json& value) {
  if (!value.is_object()) return std::nullopt;
  BackupJob job;
  if (!read_string(value, "id", job.id) || !read_string(value, "name", job.name) ||
      !read_string(value, "source_path", job.source_path))
    return std::nullopt;

  const auto dests = value.find("destinations");
  if (dests == value.end() || !dests->is_array()) return std::nullopt;
  for (const auto& d : *dests) {
    if (!d.is_string()) return std::nullopt;
    job.destinations.push_back(d.get<std::string>());
  }

  const auto schedule = value.find("schedule");
  if (schedule == value.end()) return std::nullopt;
  auto parsed = schedule_from_json(*schedule);
  if (!parsed) return std::nullopt;
  job.schedule = std::move(*parsed);

  if (!read_bool(value, "enabled", job.enabled) || !read_bool(value, "compress", job.compress) ||
      !read_bool(value, "prune_deleted", job.prune_deleted))
    return std::nullopt;

  if (const auto it = value.find("last_run"); it != value.end() && !it->is_null()) {
    std::int64_t at = 0;
    if (!read_i64(*it, at)) return std::nullopt;
    job.last_run = at;
  }
  if (const auto it = value.find("last_result"); it != value.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    job.last_result = it->get<std::string>();
  }
  if (!read_optional_u64(value, "last_source_size", job.last_source_size) ||
      !read_optional_u64(value, "last_sent_size", job.last_sent_size))
    return std::nullopt;

  if (const auto it = value.find("history"); it != value.end()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& entry : *it) {
      auto r = run_record_from_json(entry);
      if (!r) return std::nullopt;
      job.history.push_back(std::move(*r));
    }
  }
  if (!read_string_map(value, "dest_paths", job.dest_paths) || !read_string_map(value, "dest_names", job.dest_names))
    return std::nullopt;
  return job;
}

ordered_json file_meta_json(const FileMeta& meta) {
  ordered_json out;
  out["size"] = meta.size;
  out["mtime"] = meta.mtime;
  return out;
}

std::optional<FileMeta> file_meta_from_json(const json& value) {
  if (!value.is_object()) return std::nullopt;
  FileMeta meta;
  const auto size = value.find("size");
  const auto mtime = value.find("mtime");
  // Both members are required. The time may be negative, the size may not.
  if (size == value.end() || mtime == value.end() || !read_u64(*size, meta.size) || !read_i64(*mtime, meta.mtime))
    return std::nullopt;
  return meta;
}

std::string jobs_text(const std::vector<BackupJob>& jobs) {
  ordered_json list = ordered_json::array();
  for (const auto& job : jobs) list.push_back(job.to_stored());
  // With the default handler, a single name that isn't valid UTF-8 would make dump throw, and no
  // job could be saved.
  return list.dump(2, ' ', false, json::error_handler_t::replace);
}

std::optional<std::vector<BackupJob>> parse_jobs_text(std::string_view text) {
  const auto value = util::parse_json_record(text, 128);
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<BackupJob> jobs;
  for (const auto& entry : *value) {
    auto job = BackupJob::from_json(entry);
    // Skipping just the bad entry would give a shortened list, and the next save would write it
    // over the full one.
    if (!job) return std::nullopt;
    jobs.push_back(std::move(*job));
  }
  return jobs;
}

fs::path backup_jobs_path() { return config::data_dir() / "backup_jobs.json"; }

Result<std::vector<BackupJob>> load_backup_jobs() {
  std::lock_guard guard(store_lock());
  return load_unlocked();
}

// Replaces the whole stored list. Saving a list loaded earlier would undo changes made in between,
// so an edit belongs in update_backup_jobs.
Result<void> save_backup_jobs(const std::vector<BackupJob>& jobs) {
  std::lock_guard guard(store_lock());
  return save_unlocked(jobs);
}

// `change` runs with the lock held and must not call the load, save, update or record functions,
// which would lock the same mutex again. When it returns false the result is ok() and the file
// stays untouched, so a caller that must know whether a job was found sets its own flag.
Result<void> update_backup_jobs(const std::function<bool(std::vector<BackupJob>&)>& change) {
  std::lock_guard guard(store_lock());
  auto jobs = load_unlocked();
  if (!jobs) return error(jobs.error());
  if (!change(*jobs)) return ok();
  return save_unlocked(*jobs);
}

void record_job_run(const std::string& job_id, const std::string& result, std::optional<std::int64_t> at) {
  const std::int64_t when = at.value_or(unix_now());
  record(job_id, "record job run", [&](BackupJob& job) {
    job.last_run = when;
    job.last_result = result;
    // Newest first: on a full history the insert makes it one too long, and the resize cuts off
    // the oldest entry.
    job.history.insert(job.history.begin(), RunRecord{when, result});
    if (job.history.size() > RUN_HISTORY_LIMIT) job.history.resize(RUN_HISTORY_LIMIT);
  });
}

// Handles a last run that lies in the future, as after the clock was set back. With now at 1500, a
// last_run of 2000 becomes 1500 and one of 1000 stays. The history entries keep their times.
void pull_back_last_run(const std::string& job_id, std::int64_t now) {
  record(job_id, "correct last run", [&](BackupJob& job) {
    if (job.last_run && *job.last_run > now) job.last_run = now;
  });
}

void record_job_sizes(const std::string& job_id, std::uint64_t source_size, std::uint64_t sent_size) {
  record(job_id, "record job sizes", [&](BackupJob& job) {
    job.last_source_size = source_size;
    job.last_sent_size = sent_size;
  });
}

// Devices not in `paths` keep the path they have. An empty map returns before the lock is taken or
// the file read.
void merge_dest_paths(const std::string& job_id, std::map<std::string, std::string> paths) {
  if (paths.empty()) return;
  record(job_id, "record destination paths", [&](BackupJob& job) {
    for (auto& [device, path] : paths) job.dest_paths[device] = std::move(path);
  });
}

// Removes each job with the id, whereas record() changes only the first. It edits the given list
// alone; saving is up to the caller. Returns 0 when none matched.
std::size_t remove_job_by_id(std::vector<BackupJob>& jobs, const std::string& job_id) {
  return std::erase_if(jobs, [&](const BackupJob& job) { return job.id == job_id; });
}

}  // namespace tessary::backup
