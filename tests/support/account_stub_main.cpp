// tessary-account-stub: runs the stand-in account server until SIGINT or SIGTERM; prints its port first.
#include <csignal>
#include <cstdio>

#include "account_stub.h"

int main() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  tessary::test::AccountStub stub;
  std::printf("listening on %s\n", stub.base_url().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
