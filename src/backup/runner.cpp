#include "backup/runner.h"

#include <fcntl.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "backup/delivery_meta.h"
#include "backup/delta.h"
#include "backup/received.h"
#include "backup/run_state.h"
#include "config/data_folders.h"
#include "config/settings.h"
#include "lib/error_reports.h"
#include "remote/peer_client.h"
#include "util/http_client.h"
#include "util/json_store.h"
#include "util/log.h"
#include "util/text.h"
#include "util/unique_fd.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace tessary::backup {

namespace {

std::string join_results(const std::vector<std::string>& results) {
  std::string out;
  for (const auto& r : results) {
    if (!out.empty()) out += " \u00b7 ";
    out += r;
  }
  return out;
}

std::uint64_t file_size_or_zero(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Removes a delivered archive without waiting while the file system frees its blocks (a third of a second for
// a large one): the name goes at once, and the last descriptor, whose closing frees them, is closed on a thread
// of its own.
void remove_archive(const fs::path& path) {
  util::UniqueFd last(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  remove_quietly(path);
  if (!last) return;
  try {
    std::thread([last = std::move(last)] {}).detach();
  } catch (const std::system_error&) {
  }
}

util::HttpRequest run_client() {
  util::HttpRequest client;
  client.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(BACKUP_HTTP_TIMEOUT);
  client.user_agent = std::nullopt;
  client.max_response_bytes = BACKUP_REPLY_LIMIT;
  client.cut_long_bodies = true;
  return client;
}

// The capability token goes in the Authorization header, where it does not end up in access logs as a URL does.
void add_token(util::HttpRequest& request, const std::string& device_id) {
  if (auto token = remote::fetch_capability_token(request, device_id))
    request.headers.emplace_back("Authorization", "Bearer " + *token);
}

// Where the destination keeps this job's backup; none on any failure.
std::optional<std::string> ask_where(const util::HttpRequest& client, const BackupJob& job,
                                     const std::string& device_id, const std::string& device_name) {
  const auto address = remote::resolve_peer_address(device_id);
  if (!address) return std::nullopt;
  util::HttpRequest request = client;
  request.method = "GET";
  add_token(request, device_id);
  const remote::QueryPairs pairs{{"device_id", config::local_device_id()},
                                 {"source", device_name},
                                 {"folder", job.name},
                                 {"compress", job.compress ? "true" : "false"}};
  request.url = remote::peer_url(*address, "/api/backups/where?" + remote::encode_query(pairs));
  const auto reply = util::http_request(request);
  if (!reply || reply->status < 200 || reply->status > 299 || reply->body_cut) return std::nullopt;
  const auto body = util::parse_json_strict(reply->body);
  if (!body || !body->is_object()) return std::nullopt;
  const auto path = body->find("path");
  if (path == body->end() || !path->is_string()) return std::nullopt;
  return path->get<std::string>();
}

struct Delivery {
  bool ok = false;
  std::string failure;            // the text after "<id>: " when not ok
  std::uint64_t not_applied = 0;  // files the destination did not take in, when ok
};

// Posts one delta archive with its description; `files` is the number of files the archive holds.
Delivery upload(const util::HttpRequest& client, const BackupJob& job, const std::string& device_id,
                const fs::path& archive, std::string meta, std::uint64_t files) {
  const auto address = remote::resolve_peer_address(device_id);
  if (!address) return {false, "offline"};
  util::HttpRequest request = client;
  request.method = "POST";
  add_token(request, device_id);
  request.url = remote::peer_url(
      *address, "/api/backups/receive?" + remote::encode_query({{"device_id", config::local_device_id()}}));
  const std::uint64_t declared = file_size_or_zero(archive);
  const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {false, "open temp: " + util::os_error_text(errno)};
  UploadProgressReader reader(job.id, fd, declared);
  util::MultipartPart meta_part;
  meta_part.name = "meta";
  meta_part.data = std::move(meta);
  util::MultipartPart delta;
  delta.name = "delta";
  delta.filename = "delta.zip";
  // Streamed from the open archive with its length declared, so the request has a fixed total length. The
  // transport's buffer is filled by as many chunk reads as fit: handed over one chunk at a time, every chunk
  // went out as a send of its own, and the sends of a large archive took most of the upload's time.
  delta.reader = [&reader](char* buffer, std::size_t size) -> long {
    std::size_t filled = 0;
    while (filled < size) {
      const long n = reader.read(buffer + filled, std::min(size - filled, UPLOAD_CHUNK_SIZE));
      if (n < 0) return filled > 0 ? static_cast<long>(filled) : n;
      if (n == 0) break;
      filled += static_cast<std::size_t>(n);
    }
    return static_cast<long>(filled);
  };
  delta.size = declared;
  request.multipart = {
      std::move(meta_part),
      std::move(delta),
  };
  const auto reply = util::http_request(request);
  if (!reply) return {false, "unreachable"};
  if (reply->status >= 200 && reply->status <= 299) {
    Delivery done{true, {}, 0};
    // A destination that applied fewer files than it got must not count as holding them all.
    const auto body = util::parse_json_strict(reply->body);
    if (body && body->is_object()) {
      const auto applied = body->find("applied");
      if (applied != body->end() && applied->is_number_unsigned()) {
        const auto n = applied->get<std::uint64_t>();
        if (n < files) done.not_applied = files - n;
      }
    }
    return done;
  }
  if (reply->status == 403) return {false, "destination not accepting backups"};
  return {false, fmt::format("rejected (HTTP {}: {})", reply->status, reject_body_text(reply->body))};
}

#ifdef TESSARY_TEST_SEAMS
RunStepHook& run_step_hook() {
  static RunStepHook hook;
  return hook;
}
#endif

// What every destination of one run shares.
struct RunContext {
  const BackupJob& job;
  const BackupState& scan;
  const BackupState* keep;  // every file the source has, when the destinations are to prune; else none
  MetaFrame frame;
  std::string device_name;
  util::HttpRequest client;
};

// The step of a destination's turn under way; it names what failed when a step ends by an exception.
class Step {
 public:
  explicit Step(const std::string& dest) : dest_(dest) {}
  void enter(const char* name) {
    name_ = name;
#ifdef TESSARY_TEST_SEAMS
    if (run_step_hook()) run_step_hook()(dest_, name);
#endif
  }
  const char* name() const { return name_; }

 private:
  const std::string& dest_;
  const char* name_ = "start";
};

std::string names_text(const std::vector<std::string_view>& names) {
  constexpr std::size_t SHOWN = 20;
  std::string out;
  for (std::size_t i = 0; i < names.size() && i < SHOWN; ++i)
    out += (i > 0 ? ", " : "") + util::to_valid_utf8(names[i]);
  if (names.size() > SHOWN) out += fmt::format(" and {} more", names.size() - SHOWN);
  return out;
}

// The scan without the given paths (a subset of its own, in key order).
BackupState state_without(const BackupState& scan, const std::vector<std::string_view>& left_out) {
  BackupState out;
  std::size_t next = 0;
  for (const auto& [path, meta] : scan) {
    if (next < left_out.size() && left_out[next] == path) {
      ++next;
      continue;
    }
    out.emplace(path, meta);
  }
  return out;
}

// The old state with the given scanned paths (in key order) as the scan has them: what a destination holds
// when only some deliveries arrived. Built side by side, in order.
BackupState state_with(const BackupState& old, const BackupState& scan, const std::vector<std::string_view>& added) {
  BackupState out;
  std::size_t i = 0;
  for (const std::string_view path : added) {
    for (; i < old.size() && old.path(i) < path; ++i) out.emplace(old.path(i), old.meta(i));
    if (i < old.size() && old.path(i) == path) ++i;
    if (const FileMeta* meta = scan.find(path)) out.emplace(path, *meta);
  }
  for (; i < old.size(); ++i) out.emplace(old.path(i), old.meta(i));
  return out;
}

// Removes the archive when the step that built it ends, however it ends.
struct ArchiveGuard {
  fs::path path;
  ~ArchiveGuard() {
    if (!path.empty()) remove_archive(path);
  }
};

// One destination's turn: its result text. `dest_paths` gets the where reply's path once the destination holds
// this backup there (or needs nothing); `sent_size` grows by every archive it took.
std::string serve_destination(const RunContext& run, const std::string& dest, Step& step,
                              std::map<std::string, std::string>& dest_paths, std::uint64_t& sent_size) {
  const BackupJob& job = run.job;
  if (is_cancel_requested(job.id)) return fmt::format("{}: cancelled", dest);
  step.enter("where request");
  const auto where = ask_where(run.client, job, dest, run.device_name);
  step.enter("state load");
  BackupState state = load_backup_state(job.id, dest);
  if (where) {
    // A destination that now keeps this backup somewhere else holds none of it there: send everything.
    const auto known = job.dest_paths.find(dest);
    const auto earlier = dest_paths.find(dest);
    const std::string* stored = earlier != dest_paths.end()     ? &earlier->second
                                : known != job.dest_paths.end() ? &known->second
                                                                : nullptr;
    if (stored && *stored != *where) state.clear();
  }
  // Recorded only with a delivery that arrived: a run that fails must find the move again next time.
  const auto record_path = [&] {
    if (where) dest_paths[dest] = *where;
  };

  step.enter("comparison");
  std::vector<std::string_view> changed = compute_changed_files(run.scan, state);
  // Names no destination stores are left out (and out of the state), so that they cost themselves alone.
  std::vector<std::string_view> refused;
  std::erase_if(changed, [&](std::string_view rel) {
    if (valid_backup_rel(rel)) return false;
    refused.push_back(rel);
    return true;
  });
  if (!refused.empty())
    util::log_line(fmt::format("backup {} to {}: {} file(s) not sent, a destination cannot store their names: {}",
                               job.id, dest, refused.size(), names_text(refused)));
  // What the destination holds once every delivery arrived: the scan, without the refused names (a copy only
  // when there are any).
  std::optional<BackupState> without_refused;
  if (!refused.empty()) without_refused = state_without(run.scan, refused);
  const BackupState& delivered = without_refused ? *without_refused : run.scan;

  if (changed.empty()) {
    step.enter("state save");
    // The same state again is not written: its flush could wait behind whatever else the disk is writing.
    if (state != delivered || delivered.empty()) save_backup_state(job.id, dest, delivered);
    record_path();
    return fmt::format("{}: up to date", dest);
  }

  step.enter("planning");
  const DeliveryPlan plan = plan_deliveries(run.frame, changed, run.keep);
  if (run.keep != nullptr && !plan.keep_fits)
    util::log_line(
        fmt::format("backup {} to {}: the list of all {} files is too long for a delivery to carry; files "
                    "deleted at the source are not removed at the destination in this run",
                    job.id, dest, run.keep->size()));
  std::string failure;
  std::uint64_t not_applied = 0;
  std::vector<std::string_view> arrived;  // the files of the deliveries that arrived with every one of them
  std::size_t begin = 0;
  for (std::size_t k = 0; k < plan.ends.size(); ++k) {
    const bool last = k + 1 == plan.ends.size();
    const std::vector<std::string_view> part(changed.begin() + static_cast<std::ptrdiff_t>(begin),
                                             changed.begin() + static_cast<std::ptrdiff_t>(plan.ends[k]));
    set_job_progress(job.id, "Compressing", 0, fmt::format("0 / {} files", part.size()));
    step.enter("archive build");
    Result<DeltaArchive> built = error("compress task failed");
    try {
      built = build_delta_zip(job.source_path, part, job.id);
    } catch (const std::exception& e) {
      util::log_line(fmt::format("backup {}: archive build failed: {}", job.id, e.what()));
      failure = "compress task failed";
      break;
    }
    if (!built) {
      failure = is_cancel_requested(job.id) ? "cancelled" : fmt::format("zip failed ({})", built.error());
      break;
    }
    ArchiveGuard archive{built->path};
    if (is_cancel_requested(job.id)) {
      failure = "cancelled";
      break;
    }
    set_job_progress(job.id, "Sending", 0, "Uploading to destination\u2026");
    step.enter("upload");
    const std::uint64_t archive_size = file_size_or_zero(built->path);
    std::string meta = delivery_meta_text(run.frame, built->hashes, last && plan.keep_fits ? run.keep : nullptr);
    const Delivery delivery = upload(run.client, job, dest, built->path, std::move(meta), built->hashes.size());
    if (!delivery.ok) {
      failure = delivery.failure;
      break;
    }
    sent_size += archive_size;
    record_path();
    not_applied += delivery.not_applied;
    // Which of a delivery's files did not arrive is not known: all of them go again.
    if (delivery.not_applied == 0) arrived.insert(arrived.end(), part.begin(), part.end());
    begin = plan.ends[k];
  }

  step.enter("state save");
  if (failure.empty() && not_applied == 0) {
    save_backup_state(job.id, dest, delivered);
    return fmt::format("{}: sent {} file(s)", dest, changed.size());
  }
  // What did arrive is not sent again.
  if (!arrived.empty()) save_backup_state(job.id, dest, state_with(state, run.scan, arrived));
  if (!failure.empty()) {
    if (begin > 0)
      util::log_line(fmt::format("backup {} to {}: {} of {} file(s) delivered before: {}", job.id, dest, begin,
                                 changed.size(), failure));
    return fmt::format("{}: {}", dest, failure);
  }
  return fmt::format("{}: sent {} file(s), {} not applied", dest, changed.size(), not_applied);
}

}  // namespace

#ifdef TESSARY_TEST_SEAMS
void set_run_step_hook(RunStepHook hook) { run_step_hook() = std::move(hook); }
#endif

std::string reject_body_text(std::string_view body) {
  std::string text = util::to_valid_utf8(body);
  for (char& c : text)
    if (c == '\n') c = ' ';
  return util::truncate_chars(text, REJECT_BODY_LIMIT);
}

std::string run_backup_job(const BackupJob& job) {
  std::error_code ec;
  if (!fs::is_directory(job.source_path, ec)) return fmt::format("Source folder not found: {}", job.source_path);
  clear_cancel_request(job.id);
  set_job_progress(job.id, "Indexing", 0, "Scanning files\u2026");
  std::optional<SourceScan> scanned;
  try {
    scanned = scan_source_folder(job.source_path);
  } catch (const std::exception& e) {
    util::log_line(fmt::format("backup {}: scan failed: {}", job.id, e.what()));
  }
  if (!scanned) {
    clear_job_progress(job.id);
    clear_cancel_request(job.id);
    return "indexing failed";
  }
  const BackupState& scan = scanned->files;
  const std::string device_name = config::effective_device_name();
  // A scan that had to leave files out cannot say which files still exist: the destination would delete them.
  const bool complete = scanned->unrepresentable == 0 && scanned->unreadable == 0;
  if (job.prune_deleted && scanned->unreadable > 0)
    util::log_line(fmt::format("backup {}: nothing is pruned in this run, the scan could not read {}", job.id,
                               scanned->first_unreadable));
  const RunContext run{job,
                       scan,
                       job.prune_deleted && complete && !scan.empty() ? &scan : nullptr,
                       MetaFrame{config::local_device_id(), device_name, job.name, job.compress},
                       device_name,
                       run_client()};

  std::uint64_t source_size = 0;
  for (const auto& [_, meta] : scan) source_size += meta.size;
  std::uint64_t sent_size = 0;
  std::vector<std::string> results;
  std::map<std::string, std::string> dest_paths;
  for (const auto& dest : job.destinations) {
    Step step(dest);
    try {
      results.push_back(serve_destination(run, dest, step, dest_paths, sent_size));
    } catch (const std::exception& e) {
      // One destination's failure never ends the run: the others are served, and the sizes recorded.
      util::log_line(fmt::format("backup {} to {}: {} failed: {}", job.id, dest, step.name(), e.what()));
      results.push_back(fmt::format("{}: {} failed", dest, step.name()));
    }
  }

  const char* recording = "recording sizes";
  try {
    record_job_sizes(job.id, source_size, sent_size);
    recording = "recording destination paths";
    merge_dest_paths(job.id, dest_paths);
  } catch (const std::exception& e) {
    util::log_line(fmt::format("backup {}: {} failed: {}", job.id, recording, e.what()));
    results.push_back(fmt::format("{} failed", recording));
  }
  clear_job_progress(job.id);
  clear_cancel_request(job.id);
  return join_results(results);
}

void run_backup_now(BackupJob job) {
  std::string result;
  try {
    result = run_backup_job(job);
  } catch (const std::exception& e) {
    result = "run failed";
    util::log_line(fmt::format("backup {}: run failed: {}", job.id, e.what()));
  }
  record_job_run(job.id, result);
}

}  // namespace tessary::backup
