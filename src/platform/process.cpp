/*
 * Starts other programs from an argument vector, either left running or waited for up to a limit.
 * Both ways go through spawn, which prepares the child's descriptors, signals and session;
 * start_detached then leaves the pid to a background thread that reaps it, while system_run polls
 * for the exit itself. With test seams compiled in, start_program and run_program ask the
 * replaceable runner first, and start_detached never does. find_on_path only searches and starts
 * nothing.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace tessary::platform {

namespace {

#ifdef TESSARY_TEST_SEAMS
std::mutex runner_lock;
ProgramRunner runner;

// Hands out a copy, so the runner's functions are called with the lock released and may themselves
// call set_program_runner.
ProgramRunner current() {
  std::lock_guard guard(runner_lock);
  return runner;
}
#endif

// The child gets default signal handling, no descriptors beyond the standard three, its own session and no
// input.
Result<pid_t> spawn(const std::vector<std::string>& args) {
  if (args.empty() || args[0].empty()) return error("no program");
  for (const auto& a : args)
    if (a.find('\0') != std::string::npos) return error("an argument holds a NUL byte");
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // File actions run in the child in the order they were added: standard input becomes /dev/null,
  // then everything from descriptor 3 up is closed.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // Ignored signals and the signal mask survive an exec, so without these two sets the child would
  // inherit whatever this process ignores or blocks.
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGCHLD, SIGHUP}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  // The pointers lead into `copy`, which must stay unchanged until the spawn call has returned.
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number itself, so rc is translated here and not errno.
  if (rc != 0) return error(std::strerror(rc));
  return pid;
}

}  // namespace

Result<void> start_detached(const std::vector<std::string>& args) {
  auto pid = spawn(args);
  if (!pid) return Error{pid.error()};
  try {
    std::thread([p = *pid] {
      while (::waitpid(p, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No reaper thread: the child stays a zombie until the process ends, which is harmless.
  }
  return ok();
}

namespace {

Result<int> system_run(const std::vector<std::string>& args, std::chrono::seconds limit) {
  auto pid = spawn(args);
  if (!pid) return Error{pid.error()};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    // WNOHANG returns 0 while the child still runs. The deadline is checked only after this, so a
    // child that has already ended is reported as ended even when the limit has passed; an exit is
    // noticed up to about 50 ms late.
    const pid_t r = ::waitpid(*pid, &status, WNOHANG);
    if (r == *pid) break;
    if (r < 0 && errno != EINTR) return error(std::strerror(errno));
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-*pid, SIGKILL);  // its own session and process group
      ::waitpid(*pid, &status, 0);
      return error("timed out");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return error("ended by signal " + std::to_string(WTERMSIG(status)));
}

}  // namespace

Result<void> start_program(const std::vector<std::string>& argv) {
#ifdef TESSARY_TEST_SEAMS
  if (const auto r = current(); r.start) return r.start(argv);
#endif
  return start_detached(argv);
}

Result<int> run_program(const std::vector<std::string>& argv, std::chrono::seconds limit) {
#ifdef TESSARY_TEST_SEAMS
  if (const auto r = current(); r.run) return r.run(argv, limit);
#endif
  return system_run(argv, limit);
}

std::optional<std::string> find_on_path(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  const char* path = std::getenv("PATH");
  const std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  // With "/usr/bin:/bin" (13 characters) the first part ends at 8 and the next starts at 9; there
  // find gives npos, min turns it into 13, and start becomes 14, which ends the loop. Empty parts
  // are skipped, not taken as the current directory.
  while (start <= dirs.size()) {
    const auto end = std::min(dirs.find(':', start), dirs.size());
    const std::string dir = dirs.substr(start, end - start);
    if (!dir.empty()) {
      const std::string candidate = dir + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

#ifdef TESSARY_TEST_SEAMS
void set_program_runner(ProgramRunner r) {
  std::lock_guard guard(runner_lock);
  runner = std::move(r);
}
#endif

}  // namespace tessary::platform
