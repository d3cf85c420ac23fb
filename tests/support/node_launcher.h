#pragma once
// Starts a real node process (server-only) with its own HOME and environment, and stops it.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace tessary::test {

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_port();

class NodeProcess {
 public:
  // `env` is added to (and overrides) the test's own environment; HOME points into `home`. With `netns` the
  // node runs inside that network namespace (a test host of NetLab).
  NodeProcess(const std::filesystem::path& home, std::map<std::string, std::string> env,
              const std::string& netns = "");
  ~NodeProcess();
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  // Waits until the standard error stream holds `text`; false on time-out or when the process ended.
  bool wait_for_log(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  std::string log() const;
  bool running() const;
  void stop();

 private:
  pid_t pid_ = -1;
  std::filesystem::path log_path_;
};

// The node executable of this build.
std::filesystem::path node_binary();

}  // namespace tessary::test
