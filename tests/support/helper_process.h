#pragma once
// Programs the desktop tests start beside the node: a virtual X display, a session bus.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessary::test {

// The full path of `name` on PATH, if it is there and executable.
std::optional<std::filesystem::path> find_program(const std::string& name);

// A helper process that announces itself with one line on a pipe (Xvfb's display number, dbus-daemon's
// address); ended with SIGTERM when the test is done. "{fd}" in an argument is replaced by the pipe's number.
class Helper {
 public:
  Helper(const std::filesystem::path& program, std::vector<std::string> args_with_fd_placeholder);
  ~Helper();
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;
  const std::string& announced() const { return announced_; }

 private:
  pid_t pid_ = -1;
  std::string announced_;
};

}  // namespace tessary::test
