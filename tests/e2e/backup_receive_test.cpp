// A real node receiving backups over its socket: deltas built by the sending side's own code, deliveries that
// overlap, a node killed in the middle of an apply, and a node that does not accept backups.

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/wait.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <random>
#include <thread>

#include "backup/delta.h"
#include "node_launcher.h"
#include "temp_home.h"
#include "zip_build.h"
#include "zip_readback.h"

namespace fs = std::filesystem;
using namespace tessary;
using nlohmann::json;

namespace {

class BackupDelivery : public ::testing::Test {
 protected:
  test::TempHome home;
  fs::path node_home = home.path() / "node";
  std::uint16_t port = test::free_port();
  std::unique_ptr<test::NodeProcess> node;

  void start() {
    node = std::make_unique<test::NodeProcess>(
        node_home, std::map<std::string, std::string>{{"TESSARY_BIND", "127.0.0.1"},
                                                      {"TESSARY_PORT", std::to_string(port)},
                                                      {"AUTH_SERVER_URL", "http://127.0.0.1:9"}});
    ASSERT_TRUE(node->wait_for_log("web server listening")) << node->log();
  }
  fs::path archive() const { return node_home / ".tessary" / "Backups" / "laptop" / "Docs.zip"; }

  // A delta as the sender builds it, from files written under the test's own source folder.
  backup::DeltaArchive build_delta(const std::map<std::string, std::string>& files) {
    const fs::path src = home.path() / ("src-" + std::to_string(deltas_++));
    std::vector<std::string_view> changed;
    for (const auto& [rel, bytes] : files) {
      test::write_file(src / rel, bytes);
      changed.push_back(rel);
    }
    auto delta = backup::build_delta_zip(src, changed, "e2e-job");
    EXPECT_TRUE(delta.has_value());
    return delta ? *delta : backup::DeltaArchive{};
  }

  httplib::Result deliver(const backup::DeltaArchive& delta, const json& extra = json::object(), std::uint16_t to = 0) {
    json meta = {{"source_device", "laptop_00:11"},
                 {"source_name", "laptop"},
                 {"folder", "Docs"},
                 {"compress", true},
                 {"hashes", delta.hashes}};
    meta.update(extra);
    httplib::Client client("127.0.0.1", to == 0 ? port : to);
    client.set_read_timeout(120, 0);
    const httplib::MultipartFormDataItems items = {
        {"meta", meta.dump(), "", ""}, {"delta", test::read_file(delta.path), "delta.zip", "application/zip"}};
    return client.Post("/api/backups/receive?device_id=laptop_00:11", items);
  }

 private:
  int deltas_ = 0;
};

}  // namespace

TEST_F(BackupDelivery, DeliveriesFromTheSendersOwnDeltasLandInTheArchive) {
  std::signal(SIGPIPE, SIG_IGN);
  start();
  httplib::Client client("127.0.0.1", port);
  auto where = client.Get("/api/backups/where?source=laptop&folder=Docs&device_id=x");
  ASSERT_TRUE(where);
  EXPECT_EQ(json::parse(where->body)["path"], archive().string());

  auto first = deliver(build_delta({{"a.txt", "alpha"}, {"Sub/b.txt", "beta"}}));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200) << first->body;
  EXPECT_EQ(json::parse(first->body)["applied"], 2);

  // Eight deliveries at once into the same archive: every one lands and the archive stays whole.
  std::vector<backup::DeltaArchive> deltas;
  for (int i = 0; i < 8; ++i)
    deltas.push_back(build_delta({{"f" + std::to_string(i) + ".txt", std::string(100000 + i, 'a' + i)}}));
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      auto r = deliver(deltas[i]);
      if (r && r->status == 200 && json::parse(r->body)["applied"] == 1) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  const auto back = test::read_back_zip(archive());
  ASSERT_TRUE(back.ok) << back.error;
  EXPECT_EQ(back.entries.size(), 10u);

  // Pruning with the sender's full list.
  auto pruned = deliver(build_delta({{"a.txt", "alpha 2"}}), {{"keep", {"a.txt", "f0.txt"}}});
  ASSERT_TRUE(pruned);
  EXPECT_EQ(pruned->status, 200);
  std::vector<std::string> names;
  for (const auto& e : test::read_back_zip(archive()).entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"f0.txt", "a.txt"}));
  for (const auto& d : deltas) fs::remove(d.path);
}

TEST_F(BackupDelivery, ANodeKilledDuringAnApplyKeepsThePreviousArchive) {
  std::signal(SIGPIPE, SIG_IGN);
  start();
  std::mt19937 random(3);
  auto noise = [&](std::size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(random());
    return s;
  };
  auto first = deliver(build_delta({{"big.jpg", noise(48u << 20)}}));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200) << first->body;
  const std::string before = test::read_file(archive());

  const auto second = build_delta({{"more.jpg", noise(48u << 20)}});
  std::atomic<bool> answered{false};
  std::thread sender([&] {
    deliver(second);
    answered = true;
  });
  // Killed as soon as the rewrite of the archive has begun, however long the upload takes on this machine. Each
  // look is taken with the node stopped, so the rewrite cannot finish between seeing it and the kill.
  bool killed_in_rewrite = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!killed_in_rewrite && !answered && std::chrono::steady_clock::now() < deadline) {
    ::kill(node->pid(), SIGSTOP);
    int status = 0;
    if (::waitpid(node->pid(), &status, WUNTRACED) != node->pid() || !WIFSTOPPED(status)) break;
    for (const auto& e : fs::directory_iterator(archive().parent_path()))
      if (e.path().filename().string().starts_with("Docs.ziptmp")) killed_in_rewrite = true;
    if (killed_in_rewrite) break;
    ::kill(node->pid(), SIGCONT);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  node->signal_and_wait(SIGKILL);
  sender.join();
  EXPECT_TRUE(killed_in_rewrite);
  EXPECT_EQ(test::read_file(archive()), before);

  // A restarted node takes the next delivery over whatever the killed one left.
  start();
  auto again = deliver(second);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200) << again->body;
  std::vector<std::string> names;
  for (const auto& e : test::read_back_zip(archive()).entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"big.jpg", "more.jpg"}));
  fs::remove(second.path);
}

TEST_F(BackupDelivery, ANodeThatDoesNotAcceptBackupsRefusesItsOwnLoopbackToo) {
  std::signal(SIGPIPE, SIG_IGN);
  test::write_file(node_home / ".tessary" / "desktop_settings.json", R"({"accept_backups": false})");
  start();
  auto refused = deliver(build_delta({{"a.txt", "a"}}));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(json::parse(refused->body), (json{{"error", "This device isn't accepting backups"}}));
  EXPECT_FALSE(fs::exists(archive()));
}
