/*
 * Runs node executables as child processes for tests and keeps a list of them for failure reports.
 * The constructor prepares the environment, forks, sends the child's output to a log file and
 * enters the node in a mutex-guarded list under its serial number. The waiting functions poll the
 * process or its log, and the destructor stops the process and saves the log's end in the list. A
 * test listener, added when the first node starts, prints the list after a failed test and drops
 * stopped nodes between tests.
 */
#include "node_launcher.h"

#include "folder_modes.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "temp_home.h"

extern char** environ;

namespace fs = std::filesystem;

namespace tessary::test {

fs::path node_binary() { return TESSARY_NODE_BINARY; }

namespace {

constexpr std::size_t LOG_TAIL_LINES = 80;
// No more than this is read from a log's end, however long the log (or its lines) grew.
constexpr std::streamoff LOG_TAIL_BYTES = 32 << 10;
// Logs kept of nodes stopped during one test; a test that starts more shows the latest ones.
constexpr std::size_t ENDED_LOGS_KEPT = 32;

// The last lines of a log file.
std::string log_tail(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "(no log file at " + path.string() + ")\n";
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // A log of 100 KiB is read from 68 KiB on; one of 32 KiB or less is read whole.
  const std::streamoff from = size > LOG_TAIL_BYTES ? size - LOG_TAIL_BYTES : 0;
  in.seekg(from);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // If the part read has no newline at all, npos + 1 wraps to 0 and nothing is removed.
  if (from > 0) text.erase(0, std::min(text.size(), text.find('\n') + 1));  // a line cut at its start
  if (!text.empty() && text.back() != '\n') text += '\n';
  std::size_t start = 0, newlines = 0;
  for (std::size_t i = text.size(); i-- > 0;)
    if (text[i] == '\n' && ++newlines > LOG_TAIL_LINES) {
      start = i + 1;
      break;
    }
  return text.substr(start);
}

struct LoggedNode {
  std::string label;
  fs::path log;
  // While this is empty the report reads the log file itself; once set, the file may be gone.
  std::optional<std::string> tail;  // taken when the node's process object went
};

// The nodes of the current test, in start order.
struct NodeLogs {
  std::mutex lock;
  std::map<int, LoggedNode> nodes;

  // Nodes whose object still exists stay listed, such as one shared by several tests.
  void forget_ended() {
    std::lock_guard guard(lock);
    std::erase_if(nodes, [](const auto& entry) { return entry.second.tail.has_value(); });
  }
};

NodeLogs& node_logs() {
  static NodeLogs logs;
  return logs;
}

// Shows the nodes' logs after a failed test, then starts the next test with no stopped nodes on the list.
class NodeLogsOnFailure : public ::testing::EmptyTestEventListener {
 public:
  // Clearing here as well as at the end catches nodes that were stopped between two tests.
  void OnTestStart(const ::testing::TestInfo&) override { node_logs().forget_ended(); }
  void OnTestEnd(const ::testing::TestInfo& info) override {
    if (info.result() != nullptr && info.result()->Failed()) {
      const std::string report = nodes_log_report();
      // Written by length, since a log may hold zero bytes.
      std::fwrite(report.data(), 1, report.size(), stdout);
      std::fflush(stdout);
    }
    node_logs().forget_ended();
  }
};

void show_node_logs_on_failure() {
  static std::once_flag once;
  // The listener list takes ownership of the new object.
  std::call_once(once, [] { ::testing::UnitTest::GetInstance()->listeners().Append(new NodeLogsOnFailure); });
}

}  // namespace

std::string nodes_log_report() {
  std::map<int, LoggedNode> nodes;
  {
    // The list is copied under the lock and the log files are read after it is released, so other
    // threads can start or stop nodes meanwhile.
    std::lock_guard guard(node_logs().lock);
    nodes = node_logs().nodes;
  }
  std::string out;
  for (const auto& [serial, node] : nodes) {
    out += "--- " + node.label + (node.tail ? " (stopped)" : "") + ": the end of its log (at most " +
           std::to_string(LOG_TAIL_LINES) + " lines) ---\n";
    out += node.tail ? *node.tail : log_tail(node.log);
  }
  if (!out.empty()) out += "--- end of the nodes' logs ---\n";
  return out;
}

// Binding to port 0 lets the kernel choose, and getsockname tells the choice. The port is not
// reserved once the socket closes, so another program may take it before the caller does.
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

NodeProcess::NodeProcess(const fs::path& home, std::map<std::string, std::string> env, const std::string& netns,
                         std::optional<unsigned> max_descriptors, const fs::path& other_binary,
                         bool folder_modes_bind) {
  fs::create_directories(home);
  // A log of its own even when several nodes share one home.
  static std::atomic<int> started{0};
  serial_ = ++started;
  log_path_ = home / ("node-" + std::to_string(serial_) + ".log");
  // emplace leaves an entry that the caller gave, so a test can override any of these defaults.
  env.emplace("HOME", home.string());
  env.emplace("XDG_CONFIG_HOME", (home / ".config").string());
  env.emplace("XDG_DATA_HOME", (home / ".local" / "share").string());
  env.emplace("DISPLAY", "");
  env.emplace("WAYLAND_DISPLAY", "");
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // Applied after the inherited environment so that the test's values win.
  for (auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> entries;
  for (auto& [k, v] : merged) entries.push_back(k + "=" + v);
  // These pointers refer into the strings of entries, which must not change from here until
  // execve. The list ends with a null pointer, as execve requires.
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string binary = (other_binary.empty() ? node_binary() : other_binary).string();

  // A child that cannot be set up ends with its own code, which wait_exit reports: 123 for the
  // folder modes, 124 for the descriptor limit, 125 for the working folder, 126 for the network
  // namespace and 127 for execve.
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive a test that crashed
    const int fd = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::dup2(fd, STDOUT_FILENO);
    if (!netns.empty()) {
      // Only the child changes namespace; the test stays in its own. The descriptor closes at
      // execve, so the node does not inherit it.
      const int ns = ::open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) ::_exit(126);
    }
    if (::chdir(home.c_str()) != 0) ::_exit(125);
    if (max_descriptors) {
      const rlimit limit{*max_descriptors, *max_descriptors};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(124);
    }
    if (folder_modes_bind && !drop_folder_override_for_good()) ::_exit(123);
    char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
    ::execve(binary.c_str(), argv, envp.data());
    ::_exit(127);
  }
  show_node_logs_on_failure();
  std::lock_guard guard(node_logs().lock);
  // The default label reads "node (node-3.log)", or "node in h1 (node-3.log)" for a namespace h1.
  node_logs().nodes[serial_] = {
      "node " + (netns.empty() ? std::string() : "in " + netns + " ") + "(" + log_path_.filename().string() + ")",
      log_path_, std::nullopt};
}

// Stopping comes first so that the node's last lines are in the saved tail. The tail is read
// before the lock is taken, which keeps file access out of the locked part.
NodeProcess::~NodeProcess() {
  stop();
  // The log goes with the test's home: its end is kept for the failure report.
  std::string tail = log_tail(log_path_);
  std::lock_guard guard(node_logs().lock);
  auto& nodes = node_logs().nodes;
  if (const auto it = nodes.find(serial_); it != nodes.end()) it->second.tail = std::move(tail);
  auto ended =
      static_cast<std::size_t>(std::ranges::count_if(nodes, [](const auto& e) { return e.second.tail.has_value(); }));
  // The map is ordered by serial number, so the stopped nodes that started first go first. With 33
  // stopped nodes one is erased; running ones are passed over.
  for (auto it = nodes.begin(); ended > ENDED_LOGS_KEPT && it != nodes.end();)
    if (it->second.tail) {
      it = nodes.erase(it);
      --ended;
    } else {
      ++it;
    }
}

void NodeProcess::set_label(std::string label) {
  std::lock_guard guard(node_logs().lock);
  if (const auto it = node_logs().nodes.find(serial_); it != node_logs().nodes.end())
    it->second.label = std::move(label);
}

// Gives the node about 5 seconds (50 rounds of 100 ms) after SIGTERM, then kills it and waits
// until it is reaped. Setting pid_ to -1 makes further calls do nothing. The exit status is not
// kept here; only wait_exit records one.
void NodeProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// The status can be collected from the kernel just once, so it is stored and returned again on
// later calls. The process is checked at least once even with a time-out of zero. A node ended by
// SIGKILL (9) gives 137.
std::optional<int> NodeProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (exit_status_) return exit_status_;
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

std::optional<int> NodeProcess::signal_and_wait(int signal, std::chrono::milliseconds timeout) {
  // The check matters because kill with -1 would signal every process the test may reach.
  if (pid_ > 0) ::kill(pid_, signal);
  return wait_exit(timeout);
}

long peak_rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

bool NodeProcess::running() const { return pid_ > 0 && ::kill(pid_, 0) == 0; }

// A process that has exited but is not yet reaped still accepts signal 0, so running() would count
// it as alive. This reads its state from /proc instead and does not reap it, leaving the status
// for wait_exit.
bool NodeProcess::ended() const {
  if (pid_ <= 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto name_end = line.rfind(')');  // the state follows the command name, which may hold anything
  return name_end == std::string::npos || line.compare(name_end, 3, ") Z") == 0;
}

std::size_t NodeProcess::peak_resident_kib() const {
  const long kib = peak_rss_kib(pid_);
  return kib > 0 ? static_cast<std::size_t>(kib) : 0;
}

std::string NodeProcess::log() const { return read_file(log_path_); }

bool NodeProcess::wait_for_log(const std::string& text, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline && !ended()) {
    if (log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look finds text written between the previous read and the end of the process or of
  // the time.
  return log().find(text) != std::string::npos;
}

}  // namespace tessary::test
