#include "lib/startup.h"

#include <csignal>
#include <thread>

#include "config/data_folders.h"
#include "lib/error_reports.h"
#include "server/http_server.h"

namespace tessary::lib {

int run_application(int, char**) {
  install_panic_hook();
  // Signals are taken by this thread alone; every other thread inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  std::thread([] { run_guarded(server::run_http_server); }).detach();

  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}

}  // namespace tessary::lib
