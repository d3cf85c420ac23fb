#include "lib/startup.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "app/server_start.h"
#include "config/data_folders.h"
#include "config/settings.h"
#include "lib/app_setup.h"
#include "lib/error_reports.h"
#include "lib/webview_cache.h"
#include "platform/window_shell.h"
#include "util/log.h"
#include "util/text.h"

namespace tessary::lib {

namespace {

// The server thread and its tasks end with the process: no destructors run behind their backs.
[[noreturn]] void end_process(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

// A failure the program cannot start without: reported and printed like a crash, then status 101.
[[noreturn]] void fatal(const std::string& message,
                        const std::source_location& where = std::source_location::current()) {
  util::log_line(message);
  report_panic(message, where);
  for (int i = 0; i < 20 && reports_in_flight() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  end_process(101);
}

// "host:port" or "[v6]:port"; the port read by the one port rule the bind uses too.
bool split_address(const std::string& address, std::string& host, std::string& port) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const auto number = util::parse_port(port);
  if (!number) return false;
  port = std::to_string(*number);
  return !host.empty();
}

}  // namespace

std::string readiness_address() {
  const char* port = std::getenv("TESSARY_PORT");
  const bool usable = port != nullptr && util::is_valid_utf8(port);
  return std::string("127.0.0.1:") + (usable ? port : "8080");
}

bool probe_connect(const std::string& address) {
  std::string host, port;
  if (!split_address(address, host, port)) return false;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return false;
  bool connected = false;
  for (addrinfo* a = found; a != nullptr && !connected; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    connected = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0;
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return connected;
}

bool wait_for_server_ready(const std::string& address, int attempts, const std::function<void()>& pause) {
  for (int i = 0; i < attempts; ++i) {
    if (probe_connect(address)) return true;
    pause();
  }
  util::log_line(READY_WARNING);
  return false;
}

bool wait_for_server_ready() {
  return wait_for_server_ready(readiness_address(), READY_PROBE_ATTEMPTS,
                               [] { std::this_thread::sleep_for(READY_PROBE_PAUSE); });
}

void start_server_thread(std::function<void()> body) {
  std::thread([body = std::move(body)] { run_guarded(body); }).detach();
}

int run_application(int, char**) {
  install_panic_hook();

  if (const auto profile = webview_profile_dir()) keep_gpu_cache_in_profile(*profile);

  // SIGINT and SIGTERM are blocked in every thread started from here on; the main thread takes them (sigwait
  // server-only, the window shell's own handler with a window). Writes to closed connections must not kill us.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  if (const auto swept = config::sweep_node_temporaries(); swept > 0)
    util::log_line(fmt::format("removed {} temporary file(s) left by an earlier run", swept));

  try {
    start_server_thread(app::run_http_server);
  } catch (const std::system_error& e) {
    fatal(std::string("failed to spawn the server thread: ") + e.what());
  }
  // The window's business, done while the server starts: it only has to be over before the window opens.
  reset_webview_cache();

  wait_for_server_ready();

  if (platform::open_display()) {
    auto status = platform::run_window_shell(app_config(config::server_port()), setup_app);
    if (!status) fatal("error while running Tessary: " + status.error());
    end_process(*status);
  }

  util::log_line("no display: running server-only");
  start_update_task();
  int sig = 0;
  while (sigwait(&stop_signals, &sig) != 0) {
  }
  end_process(0);
}

}  // namespace tessary::lib
