// A backup job's full run and no-change rerun of many mixed files from node A to node B, side by side with
// `rsync -a` from A's namespace to an rsync daemon in B's namespace on the address A's runner uses: the times,
// their ratios and the peak RSS of both nodes and of both rsync processes. Disabled: run by bench/backup_run.sh
// and bench/backup_many.sh (BACKUP_BENCH_TINY: millions of tiny files), never part of pass/fail.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "many_files.h"
#include "peer_lab.h"
#include "temp_home.h"

using namespace tessary;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

extern char** environ;

namespace {

constexpr std::uint16_t RSYNC_PORT = 8730;

std::size_t bench_files() {
  const char* n = std::getenv("BACKUP_BENCH_FILES");
  return n ? static_cast<std::size_t>(std::atoll(n)) : 10000;
}

// Mixed files in 100 folders: most small, some of a few hundred KiB, a few of a MiB or two; half text that
// compresses, the rest random bytes, some of them under extensions that are stored as they are.
std::uint64_t make_tree(const fs::path& root, std::size_t count) {
  std::uint64_t x = 0x9E3779B97F4A7C15ull, total = 0;
  auto next = [&] { return x ^= x << 13, x ^= x >> 7, x ^= x << 17; };
  const std::string words = "node share folder file device token zip archive stream chunk peer owner backup delta ";
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t pick = next() % 100;
    const std::size_t size = pick < 80   ? 512 + next() % (24u << 10)
                             : pick < 98 ? (64u << 10) + next() % (448u << 10)
                                         : (1u << 20) + next() % (1u << 20);
    const char* ext = i % 2 == 0 ? "txt" : i % 6 == 1 ? "jpg" : "bin";
    std::string data(size, '\0');
    if (i % 2 == 0) {
      for (std::size_t k = 0; k < size; ++k) data[k] = words[(k + i + (k / 97) * 7) % words.size()];
    } else {
      for (std::size_t k = 0; k + 8 <= size; k += 8) {
        const std::uint64_t v = next();
        std::memcpy(&data[k], &v, 8);
      }
    }
    test::write_file(root / ("d" + std::to_string(i % 100)) / ("f" + std::to_string(i) + "." + ext), data);
    total += size;
  }
  return total;
}

// Starts a program inside a test host's namespace (spawned from a thread that entered it, so that the peak RSS
// measured is the program's own); its process id, or -1.
pid_t spawn_in(const std::string& netns, const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  test::run_in_netns(netns, [&] {
    if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) pid = -1;
  });
  return pid;
}

// Waits for the process; its exit status.
int reap(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

pid_t parent_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close == std::string::npos ? 0 : std::atoi(line.c_str() + close + 4);  // ") S <ppid>"
}

// The peak RSS of a process and what it forked, sampled from /proc while they run. A spawned process's own
// resource figures would also count the memory of the test process it was spawned from, so they are not used;
// VmHWM only ever grows within a process, so the last sample of each is close to its peak.
class PeakSampler {
 public:
  explicit PeakSampler(pid_t root) : root_(root), thread_([this] { loop(); }) {}
  ~PeakSampler() {
    stop_ = true;
    thread_.join();
  }
  long kib() const { return peak_; }

 private:
  void loop() {
    while (!stop_) {
      for (const auto& e : fs::directory_iterator("/proc")) {
        const pid_t pid = std::atoi(e.path().filename().c_str());
        if (pid <= 0) continue;
        const pid_t parent = parent_of(pid);
        if (pid != root_ && parent != root_ && parent_of(parent) != root_) continue;
        peak_ = std::max(peak_.load(), test::peak_rss_kib(pid));
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  pid_t root_;
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

TEST(BackupRunBench, DISABLED_FullRunAndRerunAgainstRsync) {
  std::string why;
  if (!test::PeerLab::available(&why)) GTEST_SKIP() << "network namespaces unavailable: " << why;
  test::PeerLab lab;
  auto& a = lab.add_node({.email = "ann@example.com"});
  auto& b = lab.add_node({.email = "ann@example.com"});
  ASSERT_TRUE(lab.wait_until_listed(a, b, test::PeerLab::SYNC_WAIT));
  std::printf("load average (1, 5, 15 min): %s\n", load_average().c_str());

  const std::size_t count = bench_files();
  const fs::path source = a.home / "Bench";
  if (std::getenv("BACKUP_BENCH_TINY") != nullptr) {
    // Millions of files: what costs is their number, not their bytes.
    const std::string_view line = "a line of text, tiny\n";
    ASSERT_TRUE(test::write_many_files(source, count, line));
    std::printf("%zu files of %zu bytes in folders of 1000\n", count, line.size());
  } else {
    const std::uint64_t bytes = make_tree(source, count);
    std::printf("%zu files, %.1f MiB (half text, half random; about 1 in 6 stored as .jpg)\n", count,
                static_cast<double>(bytes) / (1 << 20));
  }

  // Ours: a job run from A's UI, timed from the run request until the job no longer shows as running. A job of
  // its own per link, so that each first run starts from nothing at the destination.
  auto new_job = [&](const std::string& name) -> std::string {
    const json body = {{"name", name},
                       {"source_path", source.string()},
                       {"destinations", {b.device_id}},
                       {"schedule", {{"kind", "daily"}, {"time", "03:00"}}}};
    return lab.local_call(a, "POST", "/api/backups/jobs", body.dump()).json()["job"]["id"];
  };
  auto run = [&](const std::string& id) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(lab.local_call(a, "POST", "/api/backups/jobs/" + id + "/run", "{}").json().value("status", ""),
              "started");
    json view;
    while (true) {
      for (const auto& job : lab.local_call(a, "GET", "/api/backups/jobs").json().value("jobs", json::array()))
        if (job.value("id", "") == id) view = job;
      if (view.is_object() && !view.value("running", true) && view["last_result"].is_string()) break;
      std::this_thread::sleep_for(20ms);
    }
    const double took = seconds_since(start);
    std::printf("  ours: %.2f s  (%s)\n", took, view["last_result"].get<std::string>().c_str());
    return took;
  };

  // Reference: rsync pushed from A's namespace to a daemon in B's, on B's VPN address (the one A's runner picks
  // first): plain (-a), compressing as our archive does (-az), and flushing every file as a receiver must
  // (-a --fsync). Each variant into a folder of its own.
  const fs::path rsync_copy = b.home / "rsync-copy";
  fs::create_directories(rsync_copy);
  const fs::path conf = b.home / "rsyncd.conf";
  std::ofstream(conf) << "use chroot = no\nreverse lookup = no\nuid = root\ngid = root\n[bench]\npath = "
                      << rsync_copy.string() << "\nread only = false\n";
  const pid_t daemon = spawn_in(b.host.name, {"rsync", "--daemon", "--no-detach", "--config=" + conf.string(),
                                              "--address=" + b.host.vpn_ip, "--port=" + std::to_string(RSYNC_PORT)});
  ASSERT_GT(daemon, 0) << "rsync did not start";
  std::optional<PeakSampler> daemon_peak(std::in_place, daemon);
  std::this_thread::sleep_for(500ms);
  long rsync_client_kib = 0;
  auto rsync = [&](const std::vector<std::string>& flags, const std::string& into) {
    fs::create_directories(rsync_copy / into);
    std::vector<std::string> argv{"rsync"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.push_back(source.string() + "/");
    argv.push_back("rsync://" + b.host.vpn_ip + ":" + std::to_string(RSYNC_PORT) + "/bench/" + into + "/");
    const auto start = std::chrono::steady_clock::now();
    const pid_t client = spawn_in(a.host.name, argv);
    PeakSampler peak(client);
    const int status = reap(client);
    const double took = seconds_since(start);
    rsync_client_kib = std::max(rsync_client_kib, peak.kib());
    std::string shown;
    for (const auto& f : flags) shown += " " + f;
    std::printf("  rsync%s: %.2f s  (exit %d)\n", shown.c_str(), took, status);
    return took;
  };

  struct Link {
    const char* name;
    std::optional<unsigned> kbit;  // A's sending rate; none: as fast as the namespaces' veth pairs go
  };
  // Millions of tiny files: each copy costs an inode and a block per file, so one link and one rsync copy
  // (`-a`) only, or the copies outgrow a usual disk.
  const bool tiny = std::getenv("BACKUP_BENCH_TINY") != nullptr;
  std::vector<Link> links{Link{"unshaped veth (same machine)", std::nullopt}};
  if (!tiny) links.push_back(Link{"veth shaped to 1 Gbit/s", 1'000'000u});
  for (const Link& link : links) {
    std::printf("link: %s\n", link.name);
    lab.net().set_upload_rate(a.host, link.kbit, 1024);
    const std::string tag = link.kbit ? "shaped" : "plain";
    const std::string id = new_job("Bench-" + tag);
    auto variant = [&](const std::vector<std::string>& flags, const std::string& into) {
      return tiny ? std::nan("") : rsync(flags, into);
    };
    std::printf(" first run:\n");
    const double ours_first = run(id);
    const double plain_first = rsync({"-a"}, tag + "-a");
    const double z_first = variant({"-az"}, tag + "-az");
    const double sync_first = variant({"-a", "--fsync"}, tag + "-fsync");
    std::printf(" rerun, nothing changed:\n");
    const double ours_again = run(id);
    const double plain_again = rsync({"-a"}, tag + "-a");
    const double z_again = variant({"-az"}, tag + "-az");
    const double sync_again = variant({"-a", "--fsync"}, tag + "-fsync");
    std::printf(" first run, rsync time / ours (goal >= 1.0): -a %.2fx, -az %.2fx, -a --fsync %.2fx\n",
                plain_first / ours_first, z_first / ours_first, sync_first / ours_first);
    std::printf(" rerun, ours / rsync time (goal <= 1.0): -a %.2fx, -az %.2fx, -a --fsync %.2fx\n",
                ours_again / plain_again, ours_again / z_again, ours_again / sync_again);
  }
  lab.net().set_upload_rate(a.host, std::nullopt);
  const long rsync_daemon_kib = daemon_peak->kib();
  daemon_peak.reset();
  ::kill(daemon, SIGTERM);
  reap(daemon);

  std::size_t copied = 0;
  for (const auto& e : fs::recursive_directory_iterator(rsync_copy / "plain-a")) copied += e.is_regular_file() ? 1 : 0;
  std::printf("rsync -a's copy holds %zu files\n", copied);
  std::printf("peak RSS: node A %ld KiB, node B %ld KiB; rsync client %ld KiB, rsync daemon %ld KiB\n",
              test::peak_rss_kib(a.process->pid()), test::peak_rss_kib(b.process->pid()), rsync_client_kib,
              rsync_daemon_kib);
  std::printf("load average (1, 5, 15 min): %s\n", load_average().c_str());
}
