#include "backup/scheduler.h"

#include "lib/error_reports.h"
#include "util/stoppable.h"

namespace tessary::backup {

namespace {
void scheduler_pass() {}
}  // namespace

void run_backup_scheduler(std::stop_token stop) {
  while (util::sleep_for(stop, std::chrono::seconds(60))) lib::run_guarded(scheduler_pass);
}

}  // namespace tessary::backup
