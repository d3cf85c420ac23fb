// Delivery latency of messages between real nodes in network namespaces: a direct message sent through node A's
// UI route to B, against a plain HTTP POST of the same bytes from A's namespace to B (a path B answers without
// work) and against the same delivery posted straight to B's receive; and a send to ten devices of which three
// are down, against a send to one. Then the messages screen's idle cost: bytes served per minute of polls with
// 5,000 stored messages, read whole each time (as the screen did) against read with the store's tag.
// Prints p50 and p99, the ratios and the load average. Disabled: run by bench/messaging.sh, never part of
// pass/fail.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "config/data_folders.h"
#include "peer_lab.h"
#include "temp_home.h"

using namespace tessary;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr const char* EMAIL = "ann@example.com";

int runs() {
  const char* v = std::getenv("MESSAGING_BENCH_RUNS");
  return v ? std::max(5, std::atoi(v)) : 1000;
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
  // The same bytes as a plain POST between the same namespaces, to a path B answers at once: the transport.
  std::vector<double> plain;
  for (int i = 0; i < n; ++i) {
    const json wire = {{"type", "text"}, {"text", "bench " + std::to_string(i)}, {"sender_id", a.device_id}};
    test::HttpReply reply;
    plain.push_back(
        timed_ms([&] { reply = lab.call_from(a.host.name, b.host.vpn_ip, "POST", "/api/bench-sink", wire.dump()); }));
    ASSERT_NE(reply.status, 0);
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

  // The idle screen: one minute of polls (every 2.5 s) of a store of 5,000 messages, whole and with the tag.
  {
    json stored = json::array();
    for (int i = 0; i < 5000; ++i)
      stored.push_back({{"id", "idle-" + std::to_string(i)},
                        {"conversation_id", "all"},
                        {"sender_id", b.device_id},
                        {"sender_name", "B"},
                        {"text", "an ordinary message of a few words, number " + std::to_string(i)},
                        {"sent_at", 1'800'000'000 + i},
                        {"received_at", 1'800'000'000 + i},
                        {"direction", "in"}});
    lab.stop_node(a);
    test::write_file(a.data_dir() / ("messages_" + config::sanitize_file_key(EMAIL) + ".json"), stored.dump(2));
    lab.restart_node(a);
  }
  constexpr int POLLS_PER_MINUTE = 24;
  std::size_t whole_bytes = 0, tagged_bytes = 0;
  std::string tag;
  for (int i = 0; i < POLLS_PER_MINUTE; ++i) {
    const auto reply = lab.local_call(a, "GET", "/api/messages");
    whole_bytes += reply.body.size();
    tag = reply.headers.contains("etag") ? reply.headers.at("etag") : "";
  }
  for (int i = 0; i < POLLS_PER_MINUTE; ++i) {
    const auto reply = lab.call_from(a.host.name, "127.0.0.1", "GET", "/api/messages", "",
                                     i == 0 ? std::vector<std::pair<std::string, std::string>>{}
                                            : std::vector<std::pair<std::string, std::string>>{{"If-None-Match", tag}});
    tagged_bytes += reply.body.size();
    if (reply.headers.contains("etag")) tag = reply.headers.at("etag");
  }

  const Figures f_a = figures(via_a), f_plain = figures(plain), f_direct = figures(direct), f_ten = figures(to_ten);
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) < 0) load[0] = load[1] = load[2] = -1;
  std::printf("\nmessaging bench: %d direct messages A->B over the namespace link, %d sends to 10 devices (3 down)\n",
              n, fan_runs);
  std::printf("  plain POST, same bytes:    p50 %7.2f ms   p99 %7.2f ms\n", f_plain.p50, f_plain.p99);
  std::printf("  straight to B's receive:   p50 %7.2f ms   p99 %7.2f ms\n", f_direct.p50, f_direct.p99);
  std::printf(
      "  sent through A's UI route: p50 %7.2f ms   p99 %7.2f ms   ratio via A/plain POST p50 %.2f p99 %.2f"
      "   via A/direct p50 %.2f\n",
      f_a.p50, f_a.p99, f_a.p50 / f_plain.p50, f_a.p99 / f_plain.p99, f_a.p50 / f_direct.p50);
  std::printf("  to 10 devices, 3 down:     p50 %7.2f ms   p99 %7.2f ms   ratio against one device p50 %.2f\n",
              f_ten.p50, f_ten.p99, f_ten.p50 / f_a.p50);
  std::printf(
      "  idle screen, 5,000 messages, %d polls a minute: whole %zu bytes/min, tagged %zu bytes/min"
      " (ratio %.4f)\n",
      POLLS_PER_MINUTE, whole_bytes, tagged_bytes,
      whole_bytes ? static_cast<double>(tagged_bytes) / static_cast<double>(whole_bytes) : 0.0);
  std::printf("  load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
}

}  // namespace
