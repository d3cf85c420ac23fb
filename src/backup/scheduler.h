#pragma once

#include <chrono>
#include <stop_token>

namespace tessary::backup {

inline constexpr std::chrono::seconds BACKUP_SCHEDULER_INTERVAL{60};

// One tick: sweeps the temporary folder, then runs, one after another, every job due at `now` that is not
// already running, and records each outcome.
void run_due_backup_jobs(std::chrono::system_clock::time_point now);

// Every 60 s, the first check after 60 s: runs the backup jobs that are due, one after another.
void run_backup_scheduler(std::stop_token stop);

}  // namespace tessary::backup
