#include "discovery/account_sync.h"

#include "lib/error_reports.h"
#include "util/stoppable.h"

namespace tessary::discovery {

namespace {
// One pass of the sync; the device list arrives with the discovery module.
void account_sync_pass() {}
}  // namespace

void account_sync_loop(std::stop_token stop) {
  do {
    lib::run_guarded(account_sync_pass);
  } while (util::sleep_for(stop, std::chrono::seconds(15)));
}

}  // namespace tessary::discovery
