/*
 * Runs one program and collects what it prints on both output streams, within a time limit.
 * run_process checks the request, spawns the child with a pipe on each stream, then polls both
 * pipes until they reach their end or the deadline passes, and finally reaps the child through
 * wait_child. child_environment builds the variables the child sees, and Pipe closes whatever
 * descriptors are still open on every return.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

extern char** environ;

namespace tessary::platform {

namespace {

// Owns both ends of a pipe: 0 reads, 1 writes. A value of -1 marks an end as closed or never
// opened, so close_end followed by the destructor does not close a descriptor number twice.
struct Pipe {
  int fds[2] = {-1, -1};
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  void close_end(int i) {
    if (fds[i] >= 0) ::close(fds[i]);
    fds[i] = -1;
  }
};

// Inherited entries whose name occurs in `extra` are left out, then each extra name is added once,
// at its first position with its last value: A=1, B=2, A=3 gives A=3, B=2.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    const std::string name = entry.substr(0, eq);
    bool replaced = false;
    for (const auto& [n, v] : extra) replaced = replaced || n == name;
    if (!replaced) out.push_back(entry);
  }
  // A later pair of the same name wins, as when set one after the other.
  std::map<std::string, std::string> last;
  for (const auto& [n, v] : extra) last[n] = v;
  for (const auto& [n, v] : extra) {
    auto it = last.find(n);
    if (it == last.end()) continue;
    out.push_back(n + "=" + it->second);
    last.erase(it);
  }
  return out;
}

// Follows the shell's convention for signals: a child killed by SIGKILL (9) gives 137. -1 means
// that no status could be obtained.
int wait_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

Result<ProcessOutcome> run_process(const ProcessSpec& command) {
  if (command.program.empty()) return error("No program given");
  for (const auto& a : command.args)
    if (a.find('\0') != std::string::npos) return error("An argument holds a NUL byte");
  // A '=' inside a name would move the point where the child splits name from value, and a NUL
  // would cut the entry short.
  for (const auto& [n, v] : command.extra_env)
    if (n.empty() || n.find('=') != std::string::npos || n.find('\0') != std::string::npos ||
        v.find('\0') != std::string::npos)
      return error("Invalid environment variable");

  Pipe out, err;
  // Close-on-exec keeps the pipe ends out of programs that other threads start meanwhile; a write
  // end held there would delay the end of file awaited below.
  if (::pipe2(out.fds, O_CLOEXEC) != 0 || ::pipe2(err.fds, O_CLOEXEC) != 0) return error(std::strerror(errno));

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The duplicates on 1 and 2 do not carry close-on-exec. They must be made before the closefrom
  // action, which closes the original pipe ends in the child.
  posix_spawn_file_actions_adddup2(&actions, out.fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGCHLD, SIGHUP}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Its own process group, so a time-out ends whatever it started too.
  posix_spawnattr_setpgroup(&attr, 0);
  // The attributes set above take effect only through these flags. Group 0 means a new group
  // numbered like the child's pid, which is what kill(-pid) relies on.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> argv_store;
  argv_store.push_back(command.program);
  argv_store.insert(argv_store.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store = child_environment(command.extra_env);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = 0;
  if (command.program.find('/') != std::string::npos) {
    rc = ::posix_spawn(&pid, command.program.c_str(), &actions, &attr, argv.data(), envp.data());
  } else {
    // Looked up through this process's PATH, not through the extra variables.
    rc = ::posix_spawnp(&pid, command.program.c_str(), &actions, &attr, argv.data(), envp.data());
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return error(std::strerror(rc));
  // The parent must give up its write ends, or the reads below would never see end of file.
  out.close_end(1);
  err.close_end(1);

  ProcessOutcome outcome;
  const auto deadline = std::chrono::steady_clock::now() + command.time_limit;
  pollfd fds[2] = {{out.fds[0], POLLIN, 0}, {err.fds[0], POLLIN, 0}};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  int open = 2;
  char buffer[16384];
  while (open > 0) {
    // Rounded down to whole milliseconds, so less than one millisecond left already counts as
    // timed out.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      outcome.timed_out = true;
      ::kill(-pid, SIGKILL);
      break;
    }
    // The cap of one second also keeps a long time limit within poll's int argument; a wake-up
    // without data just goes round the loop again.
    const int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (n < 0) {
      if (errno == EINTR) continue;
      ::kill(-pid, SIGKILL);
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, a hang-up included: remaining output is still delivered first,
      // and only then does read return 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        auto& sink = *sinks[i];
        // With a limit of 100 and 90 bytes kept, a read of 30 adds 10 and drops 20. Reading goes
        // on at a full sink so that the child does not block on a full pipe.
        const std::size_t room = command.output_limit > sink.size() ? command.output_limit - sink.size() : 0;
        sink.append(buffer, std::min<std::size_t>(room, static_cast<std::size_t>(got)));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        // poll ignores negative descriptors. Only the poll entry is cleared; the Pipe still owns
        // the descriptor and closes it.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // Reached from every way out of the loop, after a kill as well, so the child does not stay a
  // zombie.
  outcome.exit_code = wait_child(pid);
  // A killed child would otherwise show as 137; after a time-out the code is -1 and timed_out
  // tells why.
  if (outcome.timed_out) outcome.exit_code = -1;
  return outcome;
}

}  // namespace tessary::platform
