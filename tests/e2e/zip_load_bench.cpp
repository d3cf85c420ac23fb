// 32 zip downloads of one large folder requested at once from the node's own UI: how they were answered, how
// much disk the archives took at the peak and the node's peak RSS. Disabled: run by bench/zip_load.sh, never
// part of pass/fail.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "peer_lab.h"

using namespace tessary;
using nlohmann::json;

namespace {

// A result whose `status` stays 0 means no complete response header was read: the connection
// failed, or it ended or timed out first.
struct Fetched {
  int status = 0;
  std::uint64_t bytes = 0;
};

// A GET to the node's loopback port from inside its namespace, reading and dropping the body.
Fetched fetch_discarding(const std::string& target) {
  // The response is read by hand in 64 KiB pieces and only counted, so 32 large bodies at once
  // take no memory worth mentioning in the test process. Body bytes are counted as they arrive,
  // including any transfer framing.
  Fetched out;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(test::PeerLab::NODE_PORT);
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The limit applies to each recv(), not to the whole download. When it expires recv() returns
  // -1, the loop ends, and the bytes counted so far are kept.
  timeval limit{300, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0) {
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nConnection: close\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::vector<char> buffer(1 << 16);
    std::string head;
    bool in_body = false;
    while (true) {
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      if (in_body) {
        out.bytes += static_cast<std::uint64_t>(n);
        continue;
      }
      // The header may arrive in several pieces, so they are collected until the blank line shows
      // up.
      head.append(buffer.data(), static_cast<std::size_t>(n));
      if (const auto end = head.find("\r\n\r\n"); end != std::string::npos) {
        // In "HTTP/1.1 200 OK" the code starts at offset 9, and atoi stops at the space after it.
        out.status = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
        // The piece that completes the header may already hold body bytes. With 1000 bytes
        // collected and the blank line at 200, 1000 - 200 - 4 = 796 belong to the body.
        out.bytes = head.size() - end - 4;
        in_body = true;
      }
    }
  }
  ::close(fd);
  return out;
}

// Measures the whole file system that holds `dir`, not the directory itself, so a result only
// means something against an earlier one. Returns 0 when the query fails.
std::uint64_t used_bytes(const std::filesystem::path& dir) {
  struct statvfs s {};
  if (::statvfs(dir.c_str(), &s) != 0) return 0;
  return static_cast<std::uint64_t>(s.f_blocks - s.f_bfree) * s.f_frsize;
}

std::string status_line(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return line;
  return key + " ?";
}

TEST(ZipLoadBench, DISABLED_ThirtyTwoArchivesAtOnce) {
  std::string why;
  if (!test::PeerLab::available(&why)) GTEST_SKIP() << "network namespaces unavailable: " << why;
  test::PeerLab lab;
  auto& a = lab.add_node({.email = "ann@example.com"});
  const json folders = lab.local_call(a, "GET", "/api/folders?device_owner=true").json()["shared_folders"];
  std::string folder_id;
  std::filesystem::path folder;
  for (const auto& [id, f] : folders.items())
    if (f.value("is_default", false)) folder_id = id, folder = f.value("path", "");
  ASSERT_FALSE(folder_id.empty());

  // 64 files of 4 MiB that do not compress.
  const std::filesystem::path tree = folder / "big";
  std::filesystem::create_directories(tree);
  std::string block(4u << 20, '\0');
  // Xorshift needs a non-zero start. The state carries on from file to file, so the files differ
  // from one another too.
  std::uint64_t x = 88172645463325252ull;
  for (int i = 0; i < 64; ++i) {
    for (char& c : block) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      c = static_cast<char>(x);
    }
    std::ofstream(tree / ("f" + std::to_string(i) + ".bin"), std::ios::binary) << block;
  }
  const std::uint64_t tree_bytes = 64ull * block.size();

  // Taken after the tree is written, so its own 256 MiB do not count as extra use.
  const std::uint64_t used_before = used_bytes(a.home);
  std::atomic<bool> running{true};
  std::atomic<std::uint64_t> peak_extra{0};
  std::thread sampler([&] {
    while (running) {
      const std::uint64_t used = used_bytes(a.home);
      // The first test keeps the unsigned subtraction from wrapping when use falls below the
      // starting value.
      if (used > used_before && used - used_before > peak_extra) peak_extra = used - used_before;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });

  std::mutex lock;
  std::map<std::string, int> answers;
  const std::string target = "/api/folders/big/download?folder_id=" + folder_id + "&device_owner=true";
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  for (int i = 0; i < 32; ++i)
    clients.emplace_back([&] {
      // Loopback belongs to one network namespace, so each client has to connect from inside the
      // node's.
      test::run_in_netns(a.host.name, [&] {
        const Fetched f = fetch_discarding(target);
        // Data that does not compress cannot make an archive smaller than the tree, so fewer than
        // 64 * 4 MiB = 268435456 bytes means a download that was cut off.
        const bool whole = f.status == 200 && f.bytes >= tree_bytes;
        std::lock_guard guard(lock);
        // Answers are grouped by text, such as "200 whole", "200 SHORT", or the bare number for
        // another status.
        ++answers[std::to_string(f.status) + (f.status == 200 ? (whole ? " whole" : " SHORT") : "")];
      });
    });
  for (auto& t : clients) t.join();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Sampling stops only after the last client is done, so the peak covers the whole load.
  running = false;
  sampler.join();

  std::printf("32 zip downloads of a %llu MiB folder, requested at once, took %.1f s; answers:\n",
              static_cast<unsigned long long>(tree_bytes >> 20), took);
  for (const auto& [what, n] : answers) std::printf("  %-12s %d\n", what.c_str(), n);
  std::printf("peak extra disk use: %llu MiB (goal: bounded, about the archives built at once)\n",
              static_cast<unsigned long long>(peak_extra.load() >> 20));
  // Read while the lab still holds the node, since the /proc entry goes away with the process.
  // VmHWM is the kernel's own high-water mark, so no sampling is needed.
  std::printf("node %s\n", status_line(a.process->pid(), "VmHWM").c_str());
}

}  // namespace
