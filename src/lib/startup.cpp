#include "lib/startup.h"

#include <csignal>
#include <thread>

#include "config/data_folders.h"
#include "lib/error_reports.h"
#include "util/log.h"

namespace tessary::lib {

int run_application(int, char**) {
  install_panic_hook();
  config::ensure_data_dir();
  util::log_line("device " + config::local_device_id());
  // Wait for a termination signal; the server and window arrive with their own modules.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}

}  // namespace tessary::lib
