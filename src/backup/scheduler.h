#pragma once

#include <stop_token>

namespace tessary::backup {

// Every 60 s, the first check after 60 s: runs the backup jobs that are due.
void run_backup_scheduler(std::stop_token stop);

}  // namespace tessary::backup
