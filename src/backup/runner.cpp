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

#include "backup/delta.h"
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

Delivery upload(const util::HttpRequest& client, const BackupJob& job, const std::string& device_id,
                const std::string& device_name, const DeltaArchive& archive, const std::vector<std::string>& keep) {
  const auto address = remote::resolve_peer_address(device_id);
  if (!address) return {false, "offline"};
  json meta{{"source_device", config::local_device_id()},
            {"source_name", device_name},
            {"folder", job.name},
            {"compress", job.compress},
            {"hashes", archive.hashes}};
  if (!keep.empty()) meta["keep"] = keep;
  util::HttpRequest request = client;
  request.method = "POST";
  add_token(request, device_id);
  request.url = remote::peer_url(
      *address, "/api/backups/receive?" + remote::encode_query({{"device_id", config::local_device_id()}}));
  const std::uint64_t declared = file_size_or_zero(archive.path);
  const int fd = ::open(archive.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {false, "open temp: " + util::os_error_text(errno)};
  UploadProgressReader reader(job.id, fd, declared);
  util::MultipartPart meta_part;
  meta_part.name = "meta";
  meta_part.data = meta.dump(-1, ' ', false, json::error_handler_t::replace);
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
        if (n < archive.hashes.size()) done.not_applied = archive.hashes.size() - n;
      }
    }
    return done;
  }
  if (reply->status == 403) return {false, "destination not accepting backups"};
  return {false, fmt::format("rejected (HTTP {}: {})", reply->status, reject_body_text(reply->body))};
}

}  // namespace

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
  const util::HttpRequest client = run_client();

  std::uint64_t source_size = 0;
  for (const auto& [_, meta] : scan) source_size += meta.size;
  std::uint64_t sent_size = 0;
  std::vector<std::string> results;
  std::map<std::string, std::string> dest_paths;
  // A scan that had to leave files out cannot say which files still exist: the destination would delete them.
  std::vector<std::string> keep;
  if (job.prune_deleted && scanned->unrepresentable == 0)
    for (const auto& [path, _] : scan) keep.push_back(path);

  for (const auto& dest : job.destinations) {
    if (is_cancel_requested(job.id)) {
      results.push_back(fmt::format("{}: cancelled", dest));
      continue;
    }
    const auto where = ask_where(client, job, dest, device_name);
    BackupState old_state = load_backup_state(job.id, dest);
    if (where) {
      // A destination that now keeps this backup somewhere else holds none of it there: send everything.
      const auto known = job.dest_paths.find(dest);
      const auto earlier = dest_paths.find(dest);
      const std::string* stored = earlier != dest_paths.end()     ? &earlier->second
                                  : known != job.dest_paths.end() ? &known->second
                                                                  : nullptr;
      if (stored && *stored != *where) old_state.clear();
      dest_paths[dest] = *where;
    }
    const auto changed = compute_changed_files(scan, old_state);
    if (changed.empty()) {
      results.push_back(fmt::format("{}: up to date", dest));
      // The same state again is not written: its flush could wait behind whatever else the disk is writing.
      if (old_state != scan || scan.empty()) save_backup_state(job.id, dest, scan);
      continue;
    }
    set_job_progress(job.id, "Compressing", 0, fmt::format("0 / {} files", changed.size()));
    Result<DeltaArchive> built = error("compress task failed");
    bool threw = false;
    try {
      built = build_delta_zip(job.source_path, changed, job.id);
    } catch (const std::exception& e) {
      util::log_line(fmt::format("backup {}: archive build failed: {}", job.id, e.what()));
      threw = true;
    }
    if (threw) {
      results.push_back(fmt::format("{}: compress task failed", dest));
      continue;
    }
    if (!built) {
      results.push_back(is_cancel_requested(job.id) ? fmt::format("{}: cancelled", dest)
                                                    : fmt::format("{}: zip failed ({})", dest, built.error()));
      continue;
    }
    if (is_cancel_requested(job.id)) {
      remove_quietly(built->path);
      results.push_back(fmt::format("{}: cancelled", dest));
      continue;
    }
    set_job_progress(job.id, "Sending", 0, "Uploading to destination\u2026");
    const std::uint64_t archive_size = file_size_or_zero(built->path);
    const Delivery delivery = upload(client, job, dest, device_name, *built, keep);
    remove_archive(built->path);
    if (!delivery.ok) {
      results.push_back(fmt::format("{}: {}", dest, delivery.failure));
      continue;
    }
    sent_size += archive_size;
    if (delivery.not_applied > 0) {
      results.push_back(fmt::format("{}: sent {} file(s), {} not applied", dest, changed.size(), delivery.not_applied));
      continue;
    }
    save_backup_state(job.id, dest, scan);
    results.push_back(fmt::format("{}: sent {} file(s)", dest, changed.size()));
  }

  record_job_sizes(job.id, source_size, sent_size);
  merge_dest_paths(job.id, dest_paths);
  clear_job_progress(job.id);
  clear_cancel_request(job.id);
  return join_results(results);
}

void run_backup_now(BackupJob job) {
  std::string result;
  try {
    result = run_backup_job(job);
  } catch (const std::exception& e) {
    result = "indexing failed";
    util::log_line(fmt::format("backup {}: run failed: {}", job.id, e.what()));
  }
  record_job_run(job.id, result);
}

}  // namespace tessary::backup
