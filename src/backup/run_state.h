#pragma once
// What the process knows about backup runs while they happen: which jobs run, which were asked to stop, and the
// latest progress of each. Memory only; each structure has its own lock, held only to look up or change it.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tessary::backup {

inline constexpr std::uint64_t UPLOAD_PROGRESS_STEP = 4 * 1024 * 1024;

struct BackupProgress {
  std::string phase;  // "Indexing", "Compressing" or "Sending"
  float pct = 0;
  std::string detail;

  nlohmann::json to_json() const;
  friend bool operator==(const BackupProgress&, const BackupProgress&) = default;
};

bool is_job_running(const std::string& job_id);
void set_job_running(const std::string& job_id, bool running);

void request_cancel(const std::string& job_id);
bool is_cancel_requested(const std::string& job_id);
void clear_cancel_request(const std::string& job_id);

void set_job_progress(const std::string& job_id, const std::string& phase, float pct, const std::string& detail);
std::optional<BackupProgress> job_progress(const std::string& job_id);
void clear_job_progress(const std::string& job_id);

// The running mark of one job, held by whoever runs it. Taking it is one step (two runs of one job never both
// get it); letting it go clears the mark and the job's progress, also when the run ends by an exception.
class RunningJob {
 public:
  // None when the job is already running.
  static std::optional<RunningJob> try_start(const std::string& job_id);

  RunningJob(RunningJob&& other) noexcept;
  RunningJob& operator=(RunningJob&&) = delete;
  RunningJob(const RunningJob&) = delete;
  ~RunningJob();

  const std::string& job_id() const { return job_id_; }

 private:
  explicit RunningJob(std::string job_id) : job_id_(std::move(job_id)) {}
  std::string job_id_;
  bool held_ = true;
};

// "<n> B", or one decimal with KB, MB, GB or TB (powers of 1024).
std::string size_text(std::uint64_t bytes);

// Reads the delta archive for its upload and turns the bytes read into "Sending" progress of the job.
class UploadProgressReader {
 public:
  // Takes over the open descriptor `fd`; `total` is the archive's size as measured before it was opened.
  UploadProgressReader(std::string job_id, int fd, std::uint64_t total);
  ~UploadProgressReader();
  UploadProgressReader(const UploadProgressReader&) = delete;
  UploadProgressReader& operator=(const UploadProgressReader&) = delete;

  // Bytes read into `buffer` (0 at the end), or -1 with errno set when the read failed.
  long read(char* buffer, std::size_t size);

  std::uint64_t sent() const { return sent_; }

 private:
  std::string job_id_;
  int fd_;
  std::uint64_t sent_ = 0;
  std::uint64_t total_;
  std::uint64_t last_reported_ = 0;
};

}  // namespace tessary::backup
