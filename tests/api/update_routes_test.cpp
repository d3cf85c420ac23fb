// The /api/updates/ routes through the router, and the update task against a feed on this machine whose
// package is signed by a key made in the test.

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "access/callers.h"
#include "auth_fixture.h"
#include "config/data_folders.h"
#include "minisign_fixture.h"
#include "platform/process.h"
#include "update/feed_updater.h"
#include "update/update_state.h"
#include "update/update_task.h"

namespace fs = std::filesystem;
using namespace tessary;
using nlohmann::json;

namespace {

class UpdateRoutes : public test::AuthFixture {
 protected:
  void SetUp() override { update::reset_update_state(); }
  void TearDown() override {
    update::reset_update_state();
    access::clear_ui_session_tokens();
  }
  static void set_status(const std::string& status) {
    std::lock_guard guard(update::update_state_lock());
    update::update_state().status = status;
    update::update_state().error = "earlier failure";
  }
};

TEST_F(UpdateRoutes, StatusForAnyoneRequestsForThisDevice) {
  const json idle = {{"available", false}, {"current_version", "0.1.39"}, {"error", nullptr}, {"notes", nullptr},
                     {"status", "idle"},   {"version", nullptr}};
  EXPECT_EQ(json_of(get("/api/updates/status", test::REMOTE_PEER)), idle);

  auto r = post_empty("/api/updates/check", test::REMOTE_PEER);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(json_of(r), (json{{"error", "Updates can only be checked from this device"}}));
  r = post_empty("/api/updates/install", test::REMOTE_PEER);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(json_of(r), (json{{"error", "Updates can only be installed from this device"}}));
  EXPECT_EQ(json_of(get("/api/updates/status")), idle) << "refused requests change nothing";
  EXPECT_FALSE(update::update_state().check_requested);

  access::add_ui_session_token("ui-token");
  r = post_empty("/api/updates/check", test::REMOTE_PEER, {{"x-session-token", "ui-token"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json_of(r)["status"], "checking");
  EXPECT_TRUE(update::update_state().check_requested);
}

TEST_F(UpdateRoutes, CheckAndInstallByStatus) {
  set_status("error");
  auto r = post_empty("/api/updates/check");
  EXPECT_EQ(json_of(r)["status"], "checking");
  EXPECT_EQ(json_of(r)["error"], nullptr);

  set_status("available");
  r = post_empty("/api/updates/check");
  EXPECT_EQ(json_of(r)["status"], "available");
  EXPECT_EQ(json_of(r)["available"], true);

  set_status("up_to_date");
  r = post_empty("/api/updates/install");
  EXPECT_EQ(json_of(r), (json{{"status", "installing"}}));
  EXPECT_FALSE(update::update_state().install_requested);
  set_status("available");
  EXPECT_EQ(json_of(post_empty("/api/updates/install")), (json{{"status", "installing"}}));
  EXPECT_TRUE(update::update_state().install_requested);
}

// A release feed on 127.0.0.1.
class LocalFeed {
 public:
  LocalFeed() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard guard(lock_);
      const auto it = files_.find(req.path);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      res.status = it->second.first;
      res.set_content(it->second.second, "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~LocalFeed() {
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Later calls for the same path replace what it serves.
  void serve(const std::string& path, int status, std::string body) {
    std::lock_guard guard(lock_);
    files_[path] = {status, std::move(body)};
  }

 private:
  httplib::Server server_;
  std::mutex lock_;
  std::map<std::string, std::pair<int, std::string>> files_;
  int port_ = 0;
  std::thread thread_;
};

struct Restarted {};

// The feed facility with its restart replaced: the test runs on.
class NoRestart final : public update::UpdateFacility {
 public:
  explicit NoRestart(std::unique_ptr<update::UpdateFacility> inner, int& restarts)
      : inner_(std::move(inner)), restarts_(restarts) {}
  Result<std::optional<update::Release>> check() override { return inner_->check(); }
  Result<update::DownloadedPackage> download(const update::Release& r) override { return inner_->download(r); }
  const update::MinisignPublicKey& public_key() const override { return inner_->public_key(); }
  Result<void> install(const update::VerifiedPackage& p) override { return inner_->install(p); }
  [[noreturn]] void restart() override {
    ++restarts_;
    throw Restarted{};
  }

 private:
  std::unique_ptr<update::UpdateFacility> inner_;
  int& restarts_;
};

class UpdateFeed : public UpdateRoutes {
 protected:
  LocalFeed feed;
  test::MinisignKeys keys = test::MinisignKeys::generate();
  const std::string package = "!<arch>\ndebian-binary   " + std::string(300000, 'd');
  std::vector<std::vector<std::string>> installer_runs;
  int restarts = 0;

  void SetUp() override {
    UpdateRoutes::SetUp();
    home.set_env(update::FEED_URL_ENV, feed.url("/feed.json"));
    home.set_env(update::PUBLIC_KEY_ENV, keys.public_key_line());
    platform::set_program_runner({{}, [this](const std::vector<std::string>& argv, std::chrono::seconds) {
                                    installer_runs.push_back(argv);
                                    return Result<int>(0);
                                  }});
  }
  void TearDown() override {
    platform::set_program_runner({});
    UpdateRoutes::TearDown();
  }

  void publish(const std::string& version, const std::string& package_path, const std::string& signature) {
    feed.serve(
        "/feed.json", 200,
        json{{"version", version},
             {"notes", "What is new in " + version},
             {"platforms", {{update::platform_key(), {{"url", feed.url(package_path)}, {"signature", signature}}}}}}
            .dump());
  }

  // One check at start; an install when `install` is set; stops after a few looks.
  bool run_task(bool install) {
    update::UpdateTaskOptions options;
    options.obtain = [this]() -> Result<std::unique_ptr<update::UpdateFacility>> {
      auto inner = update::obtain_feed_updater();
      if (!inner) return Error{inner.error()};
      return std::unique_ptr<update::UpdateFacility>(std::make_unique<NoRestart>(std::move(*inner), restarts));
    };
    int sleeps = 0;
    options.sleep = [&](std::stop_token, std::chrono::seconds) {
      if (++sleeps > 3) return false;
      if (sleeps == 1 && install)
        EXPECT_EQ(json_of(post_empty("/api/updates/install")), (json{{"status", "installing"}}));
      return true;
    };
    std::stop_source stop;
    try {
      update::run_update_task(stop.get_token(), options);
    } catch (const Restarted&) {
      return true;
    }
    return false;
  }
  json status() { return json_of(get("/api/updates/status")); }
};

TEST_F(UpdateFeed, SignedPackageIsInstalled) {
  feed.serve("/p.deb", 200, package);
  publish("0.2.0", "/p.deb", keys.sign(package));
  EXPECT_TRUE(run_task(true));
  EXPECT_EQ(restarts, 1);
  ASSERT_EQ(installer_runs.size(), 1u);
  const auto& argv = installer_runs[0];
  EXPECT_EQ(argv.back(), (config::data_dir() / "updates" / "tessary-update.deb").string());
  const std::vector<std::string> expected_head =
      ::geteuid() == 0 ? std::vector<std::string>{"apt-get", "install", "-y", "--no-install-recommends"}
                       : std::vector<std::string>{"pkexec", "apt-get", "install", "-y", "--no-install-recommends"};
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.end() - 1), expected_head);
  EXPECT_EQ(status()["status"], "downloading");
  EXPECT_EQ(status()["version"], "0.2.0");
  EXPECT_EQ(status()["notes"], "What is new in 0.2.0");
}

TEST_F(UpdateFeed, NothingUnverifiedIsInstalled) {
  struct Row {
    const char* label;
    std::string served;
    int status;
    std::string signature;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"tampered", package + "x", 200, keys.sign(package), "install failed: signature verification failed"},
      {"unsigned", package, 200, "", "install failed: invalid signature: too few lines"},
      {"missing", "", 404, keys.sign(package), "install failed: Download request failed with status: 404 Not Found"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    update::reset_update_state();
    const std::string path = std::string("/") + r.label + ".deb";
    feed.serve(path, r.status, r.served);
    publish("0.2.0", path, r.signature);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(run_task(true));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status()["status"], "error");
    EXPECT_EQ(status()["error"], r.error);
    EXPECT_NE(log.find("[updater] " + r.error + "\n"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(config::data_dir() / "updates" / "tessary-update.deb"));
  }
  EXPECT_TRUE(installer_runs.empty());
  EXPECT_EQ(restarts, 0);
}

TEST_F(UpdateFeed, NoDowngradeAndNoFeed) {
  for (const char* version : {"0.1.39", "0.1.2", "0.1.39-rc.1"}) {
    update::reset_update_state();
    publish(version, "/p.deb", keys.sign(package));
    run_task(false);
    EXPECT_EQ(status()["status"], "up_to_date") << version;
  }
  update::reset_update_state();
  home.set_env(update::FEED_URL_ENV, "http://updates.example/feed.json");
  testing::internal::CaptureStderr();
  run_task(false);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(status()["error"], "updater unavailable: the update feed must use https: http://updates.example/feed.json");

  update::reset_update_state();
  home.set_env(update::FEED_URL_ENV, std::nullopt);
  testing::internal::CaptureStderr();
  run_task(false);
  const std::string log = testing::internal::GetCapturedStderr();
  const std::string why = "no update feed configured (set TESSARY_UPDATE_FEED_URL or the setting update_feed_url)";
  EXPECT_EQ(status()["status"], "error");
  EXPECT_EQ(status()["error"], "updater unavailable: " + why);
  EXPECT_EQ(log, "[updater] unavailable: " + why + "\n");
}

}  // namespace
