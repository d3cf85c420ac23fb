#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "node_launcher.h"
#include "temp_home.h"

using namespace tessary;

namespace {

TEST(ServerStart, ServesOverARealSocket) {
  std::signal(SIGPIPE, SIG_IGN);  // the client writes into a connection the node closes
  test::TempHome home;
  const auto port = test::free_port();
  const std::string bind = "127.0.0.1:" + std::to_string(port);
  test::write_file(home.path() / "web" / "index.html", "<html>ui</html>");
  test::NodeProcess node(home.path() / "node", {{"TESSARY_BIND", "127.0.0.1"},
                                                {"TESSARY_PORT", std::to_string(port)},
                                                {"TESSARY_WEBROOT", (home.path() / "web").string()},
                                                {"AUTH_SERVER_URL", "http://127.0.0.1:9"}});
  ASSERT_TRUE(node.wait_for_log("[Tessary] web server listening on http://" + bind + "\n")) << node.log();

  httplib::Client client("127.0.0.1", port);
  auto status = client.Get("/api/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  EXPECT_EQ(status->get_header_value("cache-control"), "no-cache");
  EXPECT_EQ(status->get_header_value("Content-Type"), "application/json");

  auto head = client.Head("/api/status");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");

  auto page = client.Get("/somewhere/else");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body, "<html>ui</html>");

  // A refused body that was never read must not be taken for the next request on the connection.
  auto refused = client.Post("/api/settings", "GET /api/status HTTP/1.1\r\nHost: x\r\n\r\n", "text/plain");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 415);
  auto after = client.Get("/api/status");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);

  // A sizeable upload to a route that refuses it is answered; a huge one ends the connection, not the node.
  auto large = client.Post("/api/upload", std::string(4 << 20, 'x'), "application/octet-stream");
  ASSERT_TRUE(large);
  EXPECT_EQ(large->status, 400);
  httplib::Client other("127.0.0.1", port);
  other.Post("/api/upload", std::string(40 << 20, 'x'), "application/octet-stream");
  EXPECT_TRUE(node.running());
  auto still = client.Get("/api/status");
  ASSERT_TRUE(still);
  EXPECT_EQ(still->status, 200);

  // Request URLs can carry tokens and passwords: they never reach the log.
  client.Get("/api/auth/verify-token?token=secret-token-value");
  EXPECT_EQ(node.log().find("secret-token-value"), std::string::npos);
}

// A node stopped while connections were open leaves them in TIME_WAIT; one started right after on the same port
// binds at once all the same (and only one node ever holds the port).
TEST(ServerStart, ARestartOnTheSamePortServesAtOnce) {
  std::signal(SIGPIPE, SIG_IGN);
  test::TempHome home;
  const auto port = test::free_port();
  const std::string listening = "[Tessary] web server listening on http://127.0.0.1:" + std::to_string(port) + "\n";
  const std::map<std::string, std::string> env = {
      {"TESSARY_BIND", "127.0.0.1"}, {"TESSARY_PORT", std::to_string(port)}, {"AUTH_SERVER_URL", "http://127.0.0.1:9"}};
  auto first = std::make_unique<test::NodeProcess>(home.path() / "node", env);
  ASSERT_TRUE(first->wait_for_log(listening)) << first->log();
  {
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(true);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.Get("/api/status"));
    first->stop();  // the node closes the open connection first: its side waits in TIME_WAIT
  }
  first.reset();

  test::NodeProcess second(home.path() / "node", env);
  ASSERT_TRUE(second.wait_for_log(listening)) << second.log();
  EXPECT_EQ(second.log().find("failed to bind"), std::string::npos) << second.log();
  httplib::Client client("127.0.0.1", port);
  const auto status = client.Get("/api/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);

  // While it serves, a second node on the port is refused, not let in beside it.
  test::NodeProcess third(home.path() / "other", env);
  EXPECT_TRUE(third.wait_for_log("[Tessary] failed to bind 127.0.0.1:" + std::to_string(port) + ": ")) << third.log();
}

// A node short of descriptors fails some reads of its folder configuration; such a failure is that request's
// error, never a corrupt file: hammered while it can open almost nothing, the node leaves the configuration
// byte for byte as it was and sets nothing aside.
TEST(ServerStart, RunningOutOfDescriptorsNeverRewritesTheConfiguration) {
  std::signal(SIGPIPE, SIG_IGN);
  test::TempHome home;
  const auto node_home = home.path() / "node";
  test::write_file(node_home / ".config" / "Tessary" / "account_session.json",
                   R"({"access_token": "t", "email": "ann@example.com"})");
  const auto port = test::free_port();
  const std::map<std::string, std::string> env = {
      {"TESSARY_BIND", "127.0.0.1"}, {"TESSARY_PORT", std::to_string(port)}, {"AUTH_SERVER_URL", "http://127.0.0.1:9"}};
  const std::string listening = "web server listening";
  std::filesystem::path config;
  {
    test::NodeProcess first(node_home, env);
    ASSERT_TRUE(first.wait_for_log(listening)) << first.log();
    httplib::Client client("127.0.0.1", port);
    const auto folders = client.Get("/api/folders?device_owner=true");
    ASSERT_TRUE(folders);
    ASSERT_EQ(folders->status, 200) << folders->body;
  }
  for (const auto& e : std::filesystem::directory_iterator(node_home / ".tessary"))
    if (e.path().filename().string().starts_with("config_")) config = e.path();
  ASSERT_FALSE(config.empty());
  const std::string before = test::read_file(config);
  ASSERT_NE(before.find("shared_folders"), std::string::npos);

  // So few that reads of the configuration fail now and then while connections come and go: a dozen beyond the
  // 13 an idle node holds (with its change-notice queue and hand-back eventfd).
  test::NodeProcess starved(node_home, env, "", 26);
  if (!starved.wait_for_log(listening))
    GTEST_SKIP() << "the node cannot start with 26 descriptors here: " << starved.log();
  std::atomic<int> failed{0}, served{0};
  std::vector<std::thread> callers;
  // Four seconds of 48 callers; then one goes on until a request was served: so starved, the node may serve
  // none of the crowd on a busy machine, but it must still serve a caller that comes alone.
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + std::chrono::seconds(4), limit = start + std::chrono::seconds(120);
  for (int i = 0; i < 48; ++i)
    callers.emplace_back([&, i] {
      for (auto now = start; now < until || (i == 0 && served.load() == 0 && now < limit);
           now = std::chrono::steady_clock::now()) {
        httplib::Client client("127.0.0.1", port);
        client.set_connection_timeout(std::chrono::seconds(2));
        const auto r = client.Get("/api/files?folder=nope&device_owner=true");
        if (r && r->status == 200) ++served;
        if (r && r->status == 500) ++failed;
      }
    });
  for (auto& t : callers) t.join();
  // A node that ended (a sanitizer report, a crash) serves nothing: say so with its log rather than "served 0".
  ASSERT_TRUE(starved.running()) << starved.log();
  starved.stop();
  std::printf("served %d, failed reads %d\n", served.load(), failed.load());

  EXPECT_GT(served.load(), 0) << starved.log();
  EXPECT_EQ(test::read_file(config), before);
  for (const auto& e : std::filesystem::directory_iterator(node_home / ".tessary"))
    EXPECT_EQ(e.path().filename().string().find(".corrupt-"), std::string::npos) << e.path();
}

TEST(ServerStart, BusyPortIsLoggedAndTheProcessStaysUp) {
  test::TempHome home;
  const auto port = test::free_port();
  httplib::Server holder;
  ASSERT_TRUE(holder.bind_to_port("127.0.0.1", port));
  test::NodeProcess node(home.path() / "node", {{"TESSARY_BIND", "127.0.0.1"},
                                                {"TESSARY_PORT", std::to_string(port)},
                                                {"AUTH_SERVER_URL", "http://127.0.0.1:9"}});
  ASSERT_TRUE(node.wait_for_log("[Tessary] failed to bind 127.0.0.1:" + std::to_string(port) + ": ")) << node.log();
  EXPECT_NE(node.log().find("Address already in use"), std::string::npos) << node.log();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(node.running());
}

TEST(ServerStart, UnresolvableBindText) {
  test::TempHome home;
  const std::vector<std::pair<std::string, std::string>> cases = {{"127.0.0.1", " 8081"},
                                                                  {"no-such-host.invalid", "8081"}};
  for (const auto& [bind, port] : cases) {
    test::NodeProcess node(home.path() / ("node-" + port),
                           {{"TESSARY_BIND", bind}, {"TESSARY_PORT", port}, {"AUTH_SERVER_URL", "http://127.0.0.1:9"}});
    EXPECT_TRUE(node.wait_for_log("[Tessary] failed to bind " + bind + ":" + port + ": ")) << node.log();
  }
}

// Spools and state-file temporaries of a killed run go at the next start, but only a node that is first on its
// folders sweeps: a second copy started beside a running one leaves the running one's files alone.
TEST(ServerStart, LeftoverTemporariesAreSweptByTheFirstNodeOnly) {
  test::TempHome home;
  const auto node_home = home.path() / "node";
  const auto data = node_home / ".tessary";
  const std::vector<std::filesystem::path> leftovers = {data / "tmp" / ".upload-a1b2c3", data / "tmp" / ".relay-d4e5f6",
                                                        data / "tmp" / "zip-g7h8i9" / "part.bin",
                                                        data / ".config_x.json.tmp-j1k2l3"};
  const std::vector<std::filesystem::path> kept = {data / "config_x.json", data / "tmp" / "notes.txt",
                                                   data / ".config_x.json.tmp-short"};
  for (const auto& f : leftovers) test::write_file(f, "left");
  for (const auto& f : kept) test::write_file(f, "keep");
  auto start = [&](std::uint16_t port) {
    return std::make_unique<test::NodeProcess>(
        node_home, std::map<std::string, std::string>{{"TESSARY_BIND", "127.0.0.1"},
                                                      {"TESSARY_PORT", std::to_string(port)},
                                                      {"AUTH_SERVER_URL", "http://127.0.0.1:9"}});
  };
  auto first = start(test::free_port());
  ASSERT_TRUE(first->wait_for_log("web server listening")) << first->log();
  EXPECT_NE(first->log().find("[Tessary] removed 4 temporary file(s) left by an earlier run"), std::string::npos)
      << first->log();
  for (const auto& f : leftovers) EXPECT_FALSE(std::filesystem::exists(f)) << f;
  EXPECT_FALSE(std::filesystem::exists(data / "tmp" / "zip-g7h8i9"));
  for (const auto& f : kept) EXPECT_TRUE(std::filesystem::exists(f)) << f;

  const auto in_flight = data / "tmp" / ".upload-m4n5o6";  // as if the first node were receiving it
  test::write_file(in_flight, "part");
  auto second = start(test::free_port());
  ASSERT_TRUE(second->wait_for_log("web server listening")) << second->log();
  EXPECT_EQ(second->log().find("removed"), std::string::npos) << second->log();
  EXPECT_TRUE(std::filesystem::exists(in_flight));
}

}  // namespace
