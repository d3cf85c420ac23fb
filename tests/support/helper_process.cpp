/*
 * Finds programs on PATH and runs one as a child that reports its readiness through a pipe. The
 * constructor blocks until the line has arrived, the pipe closes or the wait runs out, so an empty
 * announcement means that nothing was reported.
 */
#include "helper_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace fs = std::filesystem;

namespace tessary::test {

std::optional<fs::path> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    // Without a further colon the entry runs to the end of the string.
    const auto end = std::min(dirs.find(':', start), dirs.size());
    const fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

Helper::Helper(const fs::path& program, std::vector<std::string> args_with_fd_placeholder) {
  int fds[2];
  // The child is left with pid_ at -1 here, so the destructor has nothing to end.
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  for (auto& a : args_with_fd_placeholder)
    if (const auto at = a.find("{fd}"); at != std::string::npos) a.replace(at, 4, std::to_string(fds[1]));
  pid_ = ::fork();
  if (pid_ == 0) {
    ::fcntl(fds[1], F_SETFD, 0);  // the announcing end survives exec
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (auto& a : args_with_fd_placeholder) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // The ten seconds apply to each byte, not to the whole line. If exec fails, the child's exit
  // closes the last writing end and the read ends at once, which needs the parent's own copy
  // closed first.
  pollfd p{fds[0], POLLIN, 0};
  std::string line;
  char c = 0;
  while (::poll(&p, 1, 10000) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(fds[0]);
  announced_ = line;
}

Helper::~Helper() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

}  // namespace tessary::test
