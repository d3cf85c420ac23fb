// Delivery latency of messages between real nodes in network namespaces: a direct message sent through node A's
// UI route to B, against the same delivery posted straight to B from A's namespace (the receive alone); and a
// send to ten devices of which three are down, against a send to one. Prints p50 and p99 and the ratios.
// Disabled: run by bench/messaging.sh, never part of pass/fail.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "peer_lab.h"

using namespace tessary;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr const char* EMAIL = "ann@example.com";

int runs() {
  const char* v = std::getenv("MESSAGING_BENCH_RUNS");
  return v ? std::max(5, std::atoi(v)) : 200;
}

struct Figures {
  double p50 = 0, p99 = 0;
};

Figures figures(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return {};
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
  return {at(0.50), at(0.99)};
}

template <class F>
double timed_ms(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

std::string dm(const std::string& a, const std::string& b) { return "dm:" + std::min(a, b) + "|" + std::max(a, b); }

bool lists(test::PeerLab& lab, const test::PeerNode& self, const std::vector<test::PeerNode*>& others) {
  const auto nodes = lab.device_list(self);
  for (const auto* o : others) {
    bool found = false;
    for (const auto& n : nodes) found = found || (n.value("device_id", "") == o->device_id && n["vpn_ip"].is_string());
    if (!found) return false;
  }
  return true;
}

TEST(MessagingBench, DISABLED_DirectDeliveryAndASendToTenDevices) {
  std::string why;
  if (!test::PeerLab::available(&why)) GTEST_SKIP() << "network namespaces unavailable: " << why;
  const int n = runs();
  test::PeerLab lab;
  auto& a = lab.add_node({.email = EMAIL});
  std::vector<test::PeerNode*> targets;
  for (int i = 0; i < 10; ++i) targets.push_back(&lab.add_node({.email = EMAIL}));
  test::PeerNode& b = *targets[0];
  ASSERT_TRUE(test::PeerLab::eventually([&] { return lists(lab, a, targets); }, 60s));

  // Through A: the UI's send (address choice, a capability token, the POST, both stores).
  std::vector<double> via_a;
  for (int i = 0; i < n; ++i) {
    const json body = {{"text", "bench " + std::to_string(i)}, {"conversation_id", dm(a.device_id, b.device_id)}};
    test::HttpReply reply;
    via_a.push_back(timed_ms([&] { reply = lab.local_call(a, "POST", "/api/messages/send", body.dump()); }));
    ASSERT_EQ(reply.json().value("delivered", 0), 1) << reply.body;
  }
  // Straight to B from A's namespace with a token fetched once: the receiving side alone.
  const auto token = lab.fetch_token(a, b.device_id);
  ASSERT_TRUE(token);
  std::vector<double> direct;
  for (int i = 0; i < n; ++i) {
    const json wire = {{"type", "text"}, {"text", "direct " + std::to_string(i)}, {"sender_id", a.device_id}};
    test::HttpReply reply;
    direct.push_back(timed_ms([&] {
      reply = lab.call_from(a.host.name, b.host.vpn_ip, "POST", "/api/messages?cap=" + *token, wire.dump());
    }));
    ASSERT_EQ(reply.status, 200) << reply.body;
  }

  // Ten devices, three of them down (their nodes stopped: connections are refused).
  for (int i = 7; i < 10; ++i) lab.stop_node(*targets[static_cast<std::size_t>(i)]);
  const int fan_runs = std::max(5, n / 10);
  std::vector<double> to_ten;
  for (int i = 0; i < fan_runs; ++i) {
    test::HttpReply reply;
    to_ten.push_back(timed_ms([&] {
      reply = lab.local_call(a, "POST", "/api/messages/send", json{{"text", "all " + std::to_string(i)}}.dump());
    }));
    const json body = reply.json();
    ASSERT_EQ(body.value("targets", 0), 10) << reply.body;
    ASSERT_EQ(body.value("delivered", 0), 7) << reply.body;
  }

  const Figures f_a = figures(via_a), f_direct = figures(direct), f_ten = figures(to_ten);
  std::printf("\nmessaging bench: %d direct messages A->B over the namespace link, %d sends to 10 devices (3 down)\n",
              n, fan_runs);
  std::printf("  straight to B's receive:   p50 %7.2f ms   p99 %7.2f ms\n", f_direct.p50, f_direct.p99);
  std::printf("  sent through A's UI route: p50 %7.2f ms   p99 %7.2f ms   ratio via A/direct p50 %.2f p99 %.2f\n",
              f_a.p50, f_a.p99, f_a.p50 / f_direct.p50, f_a.p99 / f_direct.p99);
  std::printf("  to 10 devices, 3 down:     p50 %7.2f ms   p99 %7.2f ms   ratio against one device p50 %.2f\n",
              f_ten.p50, f_ten.p99, f_ten.p50 / f_a.p50);
}

}  // namespace
