/*
 * Keeps the live state of backup runs in three process-wide tables: the running marks, the cancel
 * requests and the latest progress by job id. A run takes its mark through RunningJob::try_start,
 * then publishes progress and looks for a cancel request between steps, while other threads may
 * read or set the same entries. No function here holds two of the locks at once, so they need no
 * order among themselves.
 */
#include "backup/run_state.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

namespace tessary::backup {

namespace {

template <class T>
struct Guarded {
  std::mutex lock;
  T value;
};

Guarded<std::set<std::string>>& running_jobs() {
  static Guarded<std::set<std::string>> g;
  return g;
}
Guarded<std::set<std::string>>& cancel_requests() {
  static Guarded<std::set<std::string>> g;
  return g;
}
Guarded<std::map<std::string, BackupProgress>>& progress_map() {
  static Guarded<std::map<std::string, BackupProgress>> g;
  return g;
}

bool contains(Guarded<std::set<std::string>>& g, const std::string& id) {
  std::lock_guard guard(g.lock);
  return g.value.count(id) != 0;
}

}  // namespace

nlohmann::json BackupProgress::to_json() const {
  return nlohmann::json{{"detail", detail}, {"pct", static_cast<double>(pct)}, {"phase", phase}};
}

bool is_job_running(const std::string& job_id) { return contains(running_jobs(), job_id); }

void set_job_running(const std::string& job_id, bool running) {
  auto& g = running_jobs();
  std::lock_guard guard(g.lock);
  if (running)
    g.value.insert(job_id);
  else
    g.value.erase(job_id);
}

// The request outlives the running mark, since ~RunningJob leaves it alone. run_backup_job clears
// it before scanning, so a leftover one does not stop a new run.
void request_cancel(const std::string& job_id) {
  auto& g = cancel_requests();
  std::lock_guard guard(g.lock);
  g.value.insert(job_id);
}

bool is_cancel_requested(const std::string& job_id) { return contains(cancel_requests(), job_id); }

void clear_cancel_request(const std::string& job_id) {
  auto& g = cancel_requests();
  std::lock_guard guard(g.lock);
  g.value.erase(job_id);
}

void set_job_progress(const std::string& job_id, const std::string& phase, float pct, const std::string& detail) {
  BackupProgress entry{phase, pct, detail};
  auto& g = progress_map();
  std::lock_guard guard(g.lock);
  g.value.insert_or_assign(job_id, std::move(entry));
}

std::optional<BackupProgress> job_progress(const std::string& job_id) {
  auto& g = progress_map();
  std::lock_guard guard(g.lock);
  const auto it = g.value.find(job_id);
  if (it == g.value.end()) return std::nullopt;
  return it->second;
}

void clear_job_progress(const std::string& job_id) {
  auto& g = progress_map();
  std::lock_guard guard(g.lock);
  g.value.erase(job_id);
}

std::optional<RunningJob> RunningJob::try_start(const std::string& job_id) {
  auto& g = running_jobs();
  std::lock_guard guard(g.lock);
  // The insert both tests and marks under one lock; calling is_job_running first would let two
  // callers pass.
  if (!g.value.insert(job_id).second) return std::nullopt;
  return RunningJob(job_id);
}

RunningJob::RunningJob(RunningJob&& other) noexcept : job_id_(std::move(other.job_id_)), held_(other.held_) {
  // Without this the moved-from object would drop the mark. In try_start its destructor would also
  // lock a mutex that is still held there.
  other.held_ = false;
}

RunningJob::~RunningJob() {
  if (!held_) return;
  // Progress goes first: once the mark is gone a new run may start, and its progress would be
  // erased.
  clear_job_progress(job_id_);
  set_job_running(job_id_, false);
}

std::string size_text(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static const char* UNITS[] = {"KB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // Stops at TB, however large the value. The test precedes rounding, so 1536 gives "1.5 KB" but
  // 1048575 gives "1024.0 KB".
  while (v >= 1024.0 && unit + 1 < std::size(UNITS)) {
    v /= 1024.0;
    ++unit;
  }
  // printf rounds a tie of the binary value to the even digit, as the texts want.
  char text[64];
  std::snprintf(text, sizeof text, "%.1f %s", v, UNITS[unit]);
  return text;
}

UploadProgressReader::UploadProgressReader(std::string job_id, int fd, std::uint64_t total)
    : job_id_(std::move(job_id)), fd_(fd), total_(total) {}

UploadProgressReader::~UploadProgressReader() {
  if (fd_ >= 0) ::close(fd_);
}

long UploadProgressReader::read(char* buffer, std::size_t size) {
  ssize_t n;
  do n = ::read(fd_, buffer, size);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return static_cast<long>(n);
  sent_ += static_cast<std::uint64_t>(n);
  // Reports once per UPLOAD_PROGRESS_STEP and on reaching the total: 10 MiB read in 4 KiB chunks
  // reports at 4, 8 and 10 MiB (40, 80 and 100 percent). With a total of 0, each successful read
  // reports, at 0 percent.
  if (sent_ - last_reported_ < UPLOAD_PROGRESS_STEP && sent_ < total_) return static_cast<long>(n);
  last_reported_ = sent_;
  const float pct = total_ == 0 ? 0.0f : static_cast<float>(sent_) / static_cast<float>(total_) * 100.0f;
  set_job_progress(job_id_, "Sending", pct, size_text(sent_) + " / " + size_text(total_));
  return static_cast<long>(n);
}

}  // namespace tessary::backup
