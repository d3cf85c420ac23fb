// A node under a flood of idle, slow and trickling connections from another host on its LAN: its own user and
// the account's other devices are still served, nothing it stores changes, and it stays within its
// descriptors.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "node_launcher.h"
#include "peer_lab.h"
#include "temp_home.h"
#include "util/encoding.h"

using namespace tessary;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Opens `count` connections to ip:8080 (non-blocking, from the calling thread's namespace), each sending
// `first` once connected; the ones the node refuses at once are counted as cut later.
std::vector<int> open_connections(const std::string& ip, int count, const std::string& first) {
  std::vector<int> fds;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(test::PeerLab::NODE_PORT);
  ::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      continue;
    }
    if (!first.empty()) ::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    fds.push_back(fd);
  }
  return fds;
}

// Whether the node has ended the connection (an end of stream or a reset is waiting; anything it sent, such
// as a refusal, is read first).
bool cut(int fd) {
  char buffer[4096];
  while (true) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

std::size_t open_descriptors(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); ++it)
    ++n;
  return n;
}

std::size_t descriptor_limit(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("Max open files")) return std::stoul(line.substr(26));
  return 0;
}

TEST(HostileClients, OwnerAndPeersAreServedThroughAFlood) {
  std::string why;
  if (!test::PeerLab::available(&why)) GTEST_SKIP() << "network namespaces unavailable: " << why;
  test::TempHome files;
  const fs::path shared = files.path() / "a-shared";
  fs::create_directories(shared);
  std::string big(24u << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  test::write_file(shared / "big.bin", big);

  test::PeerLab lab;
  const json config = {{"shared_folders",
                        {{"f-account",
                          {{"name", "a-shared"},
                           {"path", shared.string()},
                           {"is_default", false},
                           {"password_protected", false},
                           {"permissions", {{"type", "account_wide"}}}}}}}};
  auto& a = lab.add_node({.email = "ann@example.com", .folder_config = config});
  auto& b = lab.add_node({.email = "ann@example.com"});
  const auto hostile = lab.net().add_host();
  const std::string download =
      "/api/remote/" + util::percent_encode(a.device_id) + "/files/big.bin?folder_id=f-account&subpath=";
  ASSERT_TRUE(test::PeerLab::eventually(
      [&] {
        return lab.local_call(b, "GET", "/api/remote/" + util::percent_encode(a.device_id) + "/folders").status == 200;
      },
      test::PeerLab::SYNC_WAIT));
  const auto settings_before = lab.local_call(a, "GET", "/api/settings").body;
  const auto folders_before = lab.local_call(a, "GET", "/api/folders").body;

  // 1,000 idle, 1,000 with half a header block, 200 sending one byte every 20 s; no token, no session.
  std::vector<int> idle, slow, trickle;
  ASSERT_TRUE(test::run_in_netns(hostile.name, [&] {
    idle = open_connections(a.host.lan_ip, 1000, "");
    slow = open_connections(a.host.lan_ip, 1000, "GET /api/settings HTTP/1.1\r\nHost: x\r\nX-Wait: ");
    trickle = open_connections(a.host.lan_ip, 200, "P");
  }));
  EXPECT_GT(idle.size() + slow.size() + trickle.size(), 0u);
  const auto flood_start = std::chrono::steady_clock::now();

  // The owner's window and a peer's download get through meanwhile.
  const auto status = lab.local_call(a, "GET", "/api/status");
  EXPECT_EQ(status.status, 200) << status.body;
  const auto relayed = lab.local_call(b, "GET", download);
  EXPECT_EQ(relayed.status, 200);
  EXPECT_TRUE(relayed.body == big) << "relayed " << relayed.body.size() << " bytes";
  EXPECT_LT(open_descriptors(a.process->pid()), descriptor_limit(a.process->pid()));

  // One byte every 20 s never completes a header block: the trickling and the slow ones are cut at the
  // header deadline, well before 25 s.
  std::this_thread::sleep_until(flood_start + 20s);
  for (int fd : trickle) ::send(fd, "O", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  std::this_thread::sleep_until(flood_start + 25s);
  std::size_t trickle_open = 0, slow_open = 0;
  for (int fd : trickle) trickle_open += cut(fd) ? 0 : 1;
  for (int fd : slow) slow_open += cut(fd) ? 0 : 1;
  EXPECT_EQ(trickle_open, 0u);
  EXPECT_EQ(slow_open, 0u);

  EXPECT_EQ(lab.local_call(a, "GET", "/api/status").status, 200);
  EXPECT_EQ(lab.local_call(a, "GET", "/api/settings").body, settings_before);
  EXPECT_EQ(lab.local_call(a, "GET", "/api/folders").body, folders_before);
  EXPECT_TRUE(a.process->running());
  for (const auto& list : {idle, slow, trickle})
    for (int fd : list) ::close(fd);
}

std::size_t resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  return 0;
}

// Senders on another computer stream endless JSON bodies: the node holds only a bounded part of them.
TEST(HostileClients, LargeForeignJsonBodiesStayBounded) {
  std::string why;
  if (!test::NetLab::available(&why)) GTEST_SKIP() << "network namespaces unavailable: " << why;
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "resident memory is not meaningful under the address sanitizer (freed memory is kept)";
#endif
  test::TempHome home;
  test::NetLab lab;
  const auto node_host = lab.add_host();
  const auto sender_host = lab.add_host();
  test::NodeProcess node(home.path() / "node", {{"TESSARY_PORT", "8080"}, {"AUTH_SERVER_URL", "http://127.0.0.1:9"}},
                         node_host.name);
  ASSERT_TRUE(node.wait_for_log("web server listening")) << node.log();

  std::vector<int> senders;
  ASSERT_TRUE(test::run_in_netns(sender_host.name, [&] { senders = open_connections(node_host.lan_ip, 24, ""); }));
  ASSERT_EQ(senders.size(), 24u);
  std::atomic<bool> done{false};
  std::size_t peak = 0;
  std::thread watch([&] {
    while (!done) {
      peak = std::max(peak, resident_kib(node.pid()));
      std::this_thread::sleep_for(50ms);
    }
  });
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  for (int fd : senders) {
    threads.emplace_back([fd, &answered] {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      timeval timeout{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      const std::string head =
          "POST /api/settings HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
          "Transfer-Encoding: chunked\r\n\r\n1\r\n[\r\n";
      ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
      const std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
      for (int i = 0; i < 1024; ++i)
        if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(chunk.size())) break;
      char answer[256] = {0};
      if (::recv(fd, answer, sizeof answer - 1, 0) > 0 && std::string(answer).starts_with("HTTP/1.1 413")) ++answered;
      ::close(fd);
    });
  }
  for (auto& t : threads) t.join();
  done = true;
  watch.join();
  EXPECT_EQ(answered.load(), 24);
  EXPECT_LT(peak, 200u * 1024) << "peak resident KiB";
  EXPECT_TRUE(node.running());
}

}  // namespace
