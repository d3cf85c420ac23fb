// tessary-account-stub: runs the stand-in account server until SIGINT or SIGTERM; prints its address first.
//
//   tessary-account-stub [--host ADDRESS] [--port N] [--account EMAIL:PASSWORD]... [--device EMAIL:DEVICE_ID]...
//                        [--two-factor EMAIL:CODE]...
//
// --host is the address to listen on (default 127.0.0.1): a NetLab bridge's gateway address, or 0.0.0.0, lets
// nodes in network namespaces reach it.
//
// Accounts can also be made by signing up from a node's UI. Capability tokens are issued only for devices
// listed in the caller's own account (--device, or whatever a node reports).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "account_stub.h"

namespace {

int usage(const char* why) {
  std::fprintf(stderr,
               "tessary-account-stub: %s\n"
               "usage: tessary-account-stub [--host ADDRESS] [--port N] [--account EMAIL:PASSWORD]...\n"
               "                            [--device EMAIL:DEVICE_ID]... [--two-factor EMAIL:CODE]...\n",
               why);
  return 2;
}

// "a:b" → {"a", "b"}, split at the first ':' (device ids hold colons, e-mail addresses do not).
bool split_pair(const std::string& text, std::pair<std::string, std::string>& out) {
  const auto colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  out = {text.substr(0, colon), text.substr(colon + 1)};
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string host = "127.0.0.1";
  std::vector<std::pair<std::string, std::string>> accounts, devices, two_factor;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage(("missing value after " + arg).c_str());
    const std::string value = argv[++i];
    std::pair<std::string, std::string> pair;
    if (arg == "--port") {
      char* end = nullptr;
      const long n = std::strtol(value.c_str(), &end, 10);
      if (*end != '\0' || n < 0 || n > 65535) return usage("--port needs a number from 0 to 65535");
      port = static_cast<int>(n);
    } else if (arg == "--host") {
      if (value.empty()) return usage("--host needs an address");
      host = value;
    } else if (arg == "--account" && split_pair(value, pair)) {
      accounts.push_back(pair);
    } else if (arg == "--device" && split_pair(value, pair)) {
      devices.push_back(pair);
    } else if (arg == "--two-factor" && split_pair(value, pair)) {
      two_factor.push_back(pair);
    } else {
      return usage(("cannot read " + arg + " " + value).c_str());
    }
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  try {
    tessary::test::AccountStub stub(port, host);
    for (const auto& [email, password] : accounts) stub.add_account(email, password);
    for (const auto& [email, device_id] : devices) stub.add_device(email, {{"device_id", device_id}});
    for (const auto& [email, code] : two_factor) stub.set_two_factor(email, true, code);
    std::printf("listening on %s\n", stub.base_url().c_str());
    std::printf("capability-token key %s\n", stub.public_key_text().c_str());
    std::printf("start a node with AUTH_SERVER_URL=%s\n", stub.base_url().c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tessary-account-stub: %s\n", e.what());
    return 1;
  }
  return 0;
}
