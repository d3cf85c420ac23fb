#include "backup/scheduler.h"

#include <fmt/format.h>

#include "backup/delta.h"
#include "backup/run_state.h"
#include "backup/runner.h"
#include "backup/schedule.h"
#include "lib/error_reports.h"
#include "util/log.h"
#include "util/stoppable.h"

namespace tessary::backup {

void run_due_backup_jobs(std::chrono::system_clock::time_point now) {
  sweep_temp_dir();
  auto jobs = load_backup_jobs();
  if (!jobs) {
    util::log_line(fmt::format("backup scheduler: {}", jobs.error()));
    return;
  }
  const std::int64_t now_seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  for (auto& job : *jobs) {
    if (job.last_run && *job.last_run > now_seconds) {
      // Recorded while the clock ran ahead: that run counts as one now, or the job would wait for that time.
      pull_back_last_run(job.id, now_seconds);
      job.last_run = now_seconds;
    }
    if (!is_job_due(job, now)) continue;
    // Taken in one step, so a manual run of the same job cannot start in between; released on any exit.
    auto mark = RunningJob::try_start(job.id);
    if (!mark) continue;
    run_backup_now(job);
  }
}

void run_backup_scheduler(std::stop_token stop) {
  while (util::sleep_for(stop, BACKUP_SCHEDULER_INTERVAL))
    lib::run_guarded([] {
      // Every job of this tick is judged against the one moment.
      run_due_backup_jobs(std::chrono::system_clock::now());
    });
}

}  // namespace tessary::backup
