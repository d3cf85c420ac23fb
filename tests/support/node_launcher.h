#pragma once
// Starts a real node process (server-only unless the test gives it a DISPLAY) with its own HOME and
// environment, and stops it. When a test fails, its output ends with the last lines each node of the test
// logged (also nodes already stopped), named by their labels.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace tessary::test {

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_port();

class NodeProcess {
 public:
  // `env` is added to (and overrides) the test's own environment; HOME points into `home`. With `netns` the
  // node runs inside that network namespace (a test host of NetLab). With `max_descriptors` the node may open no
  // more than that many descriptors (soft and hard limit alike, so it cannot raise them).
  // With `binary` another copy of the node executable runs instead of this build's. With `folder_modes_bind`
  // the node runs without root's override of folder modes (tests/support/folder_modes.h).
  NodeProcess(const std::filesystem::path& home, std::map<std::string, std::string> env, const std::string& netns = "",
              std::optional<unsigned> max_descriptors = std::nullopt, const std::filesystem::path& binary = {},
              bool folder_modes_bind = false);
  ~NodeProcess();
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  // Waits until the standard error stream holds `text`; false on time-out or when the process ended. The limits
  // here are for a small, busy machine: a node under the sanitizers may take many seconds to start or stop there.
  bool wait_for_log(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  std::string log() const;
  bool running() const;
  void stop();
  pid_t pid() const { return pid_; }
  // How the node is named where a failed test shows its log (default: its namespace and log file).
  void set_label(std::string label);
  // The most memory the process has held resident so far (VmHWM), in KiB; 0 when it cannot be read.
  std::size_t peak_resident_kib() const;
  // Waits for the process to end by itself: its exit status, or 128 + the signal that ended it; none on
  // time-out (the process is left running).
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Sends `signal` and waits like wait_exit.
  std::optional<int> signal_and_wait(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(60));

 private:
  pid_t pid_ = -1;
  // The process has ended (it may be left to be reaped).
  bool ended() const;

  std::optional<int> exit_status_;
  int serial_ = 0;  // in start order, names its log
  std::filesystem::path log_path_;
};

// The last lines of every node's log in the current test (nodes stopped during it included), each under its
// label: what a failed test shows.
std::string nodes_log_report();

// The peak resident set size of a running process in KiB (VmHWM); -1 when it cannot be read.
long peak_rss_kib(pid_t pid);

// The node executable of this build.
std::filesystem::path node_binary();

}  // namespace tessary::test
