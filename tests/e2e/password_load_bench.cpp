// The owner's GET /api/status while another host guesses: 200 wrong device logins from 40 rotating addresses
// and 40 folder-password checks with a valid capability token, all at once. Prints the owner's latency
// (p50, p99, worst) and how the guesses were answered. Disabled: run by bench/password_load.sh, never part of
// pass/fail.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "peer_lab.h"

using namespace tessary;
using nlohmann::json;

namespace {

// One POST from `source` (an address of the calling namespace) to host:port; the status, 0 when none came.
int post_from(const std::string& source, const std::string& host, const std::string& target, const std::string& body,
              const std::string& extra_headers = "") {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in local{};
  // The port stays 0 from the value initialisation, so bind fixes just the source address and the
  // kernel picks a free port for each call.
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(test::PeerLab::NODE_PORT);
  ::inet_pton(AF_INET, host.c_str(), &remote.sin_addr);
  // A guess may wait long for its turn, so a receive gives up only after 60 s; it then returns -1
  // and the status stays 0.
  timeval limit{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  int status = 0;
  // Binding before connecting is what makes the node see `source` as the caller. It fails for an
  // address that no adapter of the namespace holds, and the result is then 0.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0) {
    // `extra_headers` is spliced in as it is, so each header passed must end in its own CRLF.
    const std::string request = "POST " + target + " HTTP/1.1\r\nHost: " + host + ":8080\r\nConnection: close\r\n" +
                                "Content-Type: application/json\r\n" + extra_headers +
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    // With MSG_NOSIGNAL, a connection the node has already closed makes send fail instead of
    // killing the whole bench with SIGPIPE.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char head[64] = {0};
      const ssize_t n = ::recv(fd, head, sizeof head - 1, 0);
      // "HTTP/1.1 " is nine characters long, so the digits start at offset 9: "HTTP/1.1 401 ..."
      // gives 401. The zeroed buffer keeps one byte spare, which ends the string for atoi.
      if (n > 12) status = std::atoi(head + 9);
    }
  }
  ::close(fd);
  return status;
}

// Takes its own copy, so sorting leaves the caller's samples in the order they were measured.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // With 200 samples, p = 0.5 picks index 100, while p = 1.0 gives 200 and is clamped to 199, the
  // worst one. The clamp relies on the empty case having returned already, since size() - 1 would
  // wrap.
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

TEST(PasswordLoadBench, DISABLED_OwnerStatusWhileStrangersGuess) {
  std::string why;
  if (!test::PeerLab::available(&why)) GTEST_SKIP() << "network namespaces unavailable: " << why;
  test::PeerLab lab;
  auto& a = lab.add_node({.email = "ann@example.com"});
  auto& b = lab.add_node({.email = "ann@example.com"});

  // Sets the password the device logins are checked against; no "guess<i>" equals it.
  ASSERT_EQ(lab.local_call(a, "POST", "/api/auth/set-credentials", R"({"username":"admin","password":"right"})").status,
            200);
  const json folders = lab.local_call(a, "GET", "/api/folders?device_owner=true").json()["shared_folders"];
  std::string folder_id;
  // The loop doesn't stop at a match, so the last default folder listed wins; with none, the id
  // stays empty and the assertion ends the run.
  for (const auto& [id, f] : folders.items())
    if (f.value("is_default", false)) folder_id = id;
  ASSERT_FALSE(folder_id.empty());
  ASSERT_EQ(lab.local_call(a, "POST", "/api/folders/set-password",
                           json({{"folder_id", folder_id}, {"password", "right"}}).dump())
                .status,
            200);
  const auto token = lab.fetch_token(b, a.device_id);
  ASSERT_TRUE(token);

  // Forty more addresses on B's LAN adapter: the guesses rotate through them.
  const std::string prefix = b.host.lan_ip.substr(0, b.host.lan_ip.rfind('.') + 1);
  std::vector<std::string> sources;
  // 150 to 189 makes exactly forty addresses, which the verify-password loop relies on when it
  // indexes `sources` by i.
  for (int i = 150; i < 190; ++i) {
    sources.push_back(prefix + std::to_string(i));
    test::run_command({"ip", "-n", b.host.name, "addr", "add", sources.back() + "/24", "dev", "eth0"});
  }

  std::atomic<bool> attacking{true};
  // Needs no lock: the owner thread alone appends to it, and the main thread reads it after
  // joining that thread.
  std::vector<double> latencies_ms;
  std::thread owner([&] {
    while (attacking) {
      const auto start = std::chrono::steady_clock::now();
      const auto r = lab.local_call(a, "GET", "/api/status");
      latencies_ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      if (r.status != 200) std::printf("owner status answered %d\n", r.status);
      // The pause keeps the owner a light, steady caller, so the samples show the delay caused by
      // the guesses and not by its own load.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  std::mutex answers_lock;
  std::map<std::string, int> answers;
  // The status is part of the key, so each kind of guess is tallied per answer, as in "device
  // login 401"; status 0 counts those that got no reply.
  auto count = [&](const std::string& what, int status) {
    std::lock_guard guard(answers_lock);
    ++answers[what + " " + std::to_string(status)];
  };
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> attackers;
  for (int i = 0; i < 200; ++i)
    attackers.emplace_back([&, i] {
      // The socket has to be opened inside B's namespace, because the extra addresses exist only
      // there.
      test::run_in_netns(b.host.name, [&] {
        // 200 guesses over 40 sources make five per address; guess 43 goes out from source 3.
        count("device login", post_from(sources[i % sources.size()], a.host.lan_ip, "/api/auth/login",
                                        R"({"username":"admin","password":"guess)" + std::to_string(i) + "\"}"));
      });
    });
  for (int i = 0; i < 40; ++i)
    attackers.emplace_back([&, i] {
      test::run_in_netns(b.host.name, [&] {
        count("verify-password",
              post_from(sources[i], a.host.lan_ip, "/api/folders/verify-password",
                        json({{"folder_id", folder_id}, {"password", "guess" + std::to_string(i)}}).dump(),
                        "Authorization: Bearer " + *token + "\r\n"));
      });
    });
  // The guessers are joined before `attacking` is cleared, so the owner keeps measuring until the
  // last guess is answered.
  for (auto& t : attackers) t.join();
  const double attack_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  attacking = false;
  owner.join();

  std::printf("attack took %.1f s; answers:\n", attack_s);
  for (const auto& [what, n] : answers) std::printf("  %-24s %d\n", what.c_str(), n);
  std::printf(
      "owner GET /api/status during the attack: %zu calls, p50 %.1f ms, p99 %.1f ms, worst %.1f ms "
      "(goal: p99 under 50 ms)\n",
      latencies_ms.size(), percentile(latencies_ms, 0.5), percentile(latencies_ms, 0.99),
      percentile(latencies_ms, 1.0));
}

}  // namespace
