// The /api/updates/ routes through the router, and the update task against a feed on this machine whose
// package is signed by a key made in the test (or by the minisign program, following the README).

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "access/callers.h"
#include "auth_fixture.h"
#include "command_standin.h"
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
      if (const auto stall = stalls_.find(req.path); stall != stalls_.end()) {
        res.set_chunked_content_provider("application/octet-stream",
                                         [this, first = stall->second](std::size_t offset, httplib::DataSink& sink) {
                                           if (offset == 0) {
                                             sink.write(first.data(), first.size());
                                             std::lock_guard guard(lock_);
                                             stalled_ = true;
                                             changed_.notify_all();
                                             return true;
                                           }
                                           std::unique_lock lock(lock_);
                                           changed_.wait(lock, [&] { return ending_; });
                                           return false;
                                         });
        return;
      }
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
    end_stalls();
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Later calls for the same path replace what it serves.
  void serve(const std::string& path, int status, std::string body) {
    std::lock_guard guard(lock_);
    files_[path] = {status, std::move(body)};
  }
  // `path` answers with the first bytes of a long body and then sends nothing more until the feed ends.
  void stall(const std::string& path, std::string first) {
    std::lock_guard guard(lock_);
    stalls_[path] = std::move(first);
  }
  // Whether a stalled body has begun within `limit`.
  bool wait_stalled(std::chrono::seconds limit) {
    std::unique_lock lock(lock_);
    return changed_.wait_for(lock, limit, [&] { return stalled_; });
  }
  // Ends every stalled body (their connections break).
  void end_stalls() {
    std::lock_guard guard(lock_);
    ending_ = true;
    changed_.notify_all();
  }

 private:
  httplib::Server server_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool stalled_ = false;
  bool ending_ = false;
  std::map<std::string, std::pair<int, std::string>> files_;
  std::map<std::string, std::string> stalls_;
  int port_ = 0;
  std::thread thread_;
};

struct Restarted {};

// The feed facility with its restart replaced: the test runs on.
class NoRestart final : public update::UpdateFacility {
 public:
  explicit NoRestart(std::unique_ptr<update::UpdateFacility> inner, int& restarts)
      : inner_(std::move(inner)), restarts_(restarts) {}
  Result<std::optional<update::Release>> check(std::stop_token stop) override { return inner_->check(stop); }
  Result<update::DownloadedPackage> download(const update::Release& r, std::stop_token stop) override {
    return inner_->download(r, stop);
  }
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
  std::optional<test::CommandStandIn> installer;  // apt-get, run by the real root step
  int restarts = 0;
  bool have_minisign = false, have_jq = false;

  void SetUp() override {
    UpdateRoutes::SetUp();
    have_minisign = platform::find_on_path("minisign").has_value();
    have_jq = platform::find_on_path("jq").has_value();
    home.set_env(update::FEED_URL_ENV, feed.url("/feed.json"));
    home.set_env(update::PUBLIC_KEY_ENV, keys.public_key_line());
    installer.emplace(home, std::vector<std::string>{"apt-get"});
    test::StandInAnswer installed;
    installed.keep = true;
    installer->answer("apt-get", installed);
  }

  std::string signed_as(const std::string& bytes, const std::string& version) const {
    return keys.sign(bytes, update::release_trusted_comment(version));
  }

  void publish(const std::string& version, const std::string& package_path, const std::string& signature) {
    feed.serve(
        "/feed.json", 200,
        json{{"version", version},
             {"notes", "What is new in " + version},
             {"platforms", {{update::platform_key(), {{"url", feed.url(package_path)}, {"signature", signature}}}}}}
            .dump());
  }

  update::UpdateTaskOptions task_options() {
    update::UpdateTaskOptions options;
    options.obtain = [this]() -> Result<std::unique_ptr<update::UpdateFacility>> {
      auto inner = update::obtain_feed_updater();
      if (!inner) return Error{inner.error()};
      return std::unique_ptr<update::UpdateFacility>(std::make_unique<NoRestart>(std::move(*inner), restarts));
    };
    return options;
  }

  // One check at start; an install when `install` is set; stops after a few looks.
  bool run_task(bool install) {
    auto options = task_options();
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

  // The package the root step handed to apt-get, checked to lie where only root can change it.
  void expect_installed_copy(const test::StandInCall& call, const std::string& bytes) {
    ASSERT_TRUE(call.deb_path.has_value());
    EXPECT_EQ(call.argv, (std::vector<std::string>{"install", "-y", "--no-install-recommends", *call.deb_path}));
    EXPECT_EQ(call.deb, bytes);
    EXPECT_EQ(call.deb_dir, "700 root");
    EXPECT_TRUE(call.deb_path->starts_with("/var/cache/tessary-update.")) << *call.deb_path;
    EXPECT_FALSE(fs::exists(fs::path(*call.deb_path).parent_path())) << "the copy is removed after the install";
  }
};

TEST_F(UpdateFeed, SignedPackageIsInstalledFromARootOnlyCopy) {
  if (::geteuid() != 0) GTEST_SKIP() << "the root step runs without a prompt only as root";
  if (!have_minisign) GTEST_SKIP() << "minisign is not installed (scripts/setup.sh)";
  feed.serve("/p.deb", 200, package);
  publish("0.2.0", "/p.deb", signed_as(package, "0.2.0"));
  EXPECT_TRUE(run_task(true));
  EXPECT_EQ(restarts, 1);
  const auto calls = installer->calls_of("apt-get");
  ASSERT_EQ(calls.size(), 1u);
  expect_installed_copy(calls[0], package);
  EXPECT_EQ(status()["status"], "downloading");
  EXPECT_EQ(status()["version"], "0.2.0");
  EXPECT_EQ(status()["notes"], "What is new in 0.2.0");
}

// The node's user can change the downloaded file while the approval prompt waits: the root step installs only a
// copy it checked itself.
TEST_F(UpdateFeed, RootStepChecksItsOwnCopy) {
  if (::geteuid() != 0) GTEST_SKIP() << "the root step runs without a prompt only as root";
  if (!have_minisign) GTEST_SKIP() << "minisign is not installed (scripts/setup.sh)";
  const fs::path downloaded = home.path() / "tessary-update.deb";
  const auto key = update::parse_minisign_public_key(keys.public_key_line());
  ASSERT_TRUE(key.ok());
  const std::string key_line = update::minisign_public_key_line(*key);
  EXPECT_EQ(key_line, keys.public_key_line());
  const std::string comment = update::release_trusted_comment("0.2.0");
  const std::string old_package = "!<arch>\nold release" + std::string(1000, 'o');
  struct Row {
    const char* label;
    std::string file;
    std::string signature;
    bool installs;
  };
  const std::vector<Row> rows = {
      {"intact", package, signed_as(package, "0.2.0"), true},
      {"swapped after the node's check", old_package, signed_as(package, "0.2.0"), false},
      {"swapped with an older release and its signature", old_package, signed_as(old_package, "0.1.30"), false},
      {"signed by another key", package, test::MinisignKeys::generate().sign(package, comment), false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    test::write_file(downloaded, r.file);
    const auto before = installer->calls_of("apt-get").size();
    const auto argv = update::installer_argv(downloaded.string(), r.signature, key_line, comment, true);
    auto ran = platform::run_process({argv[0], {argv.begin() + 1, argv.end()}, {}});
    ASSERT_TRUE(ran.ok()) << ran.error();
    const auto calls = installer->calls_of("apt-get");
    if (r.installs) {
      EXPECT_EQ(ran->exit_code, 0) << ran->err;
      ASSERT_EQ(calls.size(), before + 1);
      expect_installed_copy(calls.back(), package);
    } else {
      EXPECT_EQ(ran->exit_code, update::INSTALL_NOT_VERIFIED) << ran->err;
      EXPECT_NE(ran->err.find("tessary-update: "), std::string::npos) << ran->err;
      EXPECT_EQ(calls.size(), before) << "nothing reaches apt-get";
    }
  }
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
      {"tampered", package + "x", 200, signed_as(package, "0.2.0"), "install failed: signature verification failed"},
      {"unsigned", package, 200, "", "install failed: invalid signature: too few lines"},
      {"missing", "", 404, signed_as(package, "0.2.0"),
       "install failed: Download request failed with status: 404 Not Found"},
      {"older release offered as newer", package, 200, signed_as(package, "0.1.30"),
       "install failed: the package is signed as \"package:tessary version:0.1.30\", not \"package:tessary "
       "version:0.2.0\""},
      {"another program's package", package, 200, keys.sign(package, "package:other version:0.2.0"),
       "install failed: the package is signed as \"package:other version:0.2.0\", not \"package:tessary "
       "version:0.2.0\""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    update::reset_update_state();
    std::string path = std::string("/") + r.label + ".deb";
    std::replace(path.begin(), path.end(), ' ', '-');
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
  EXPECT_TRUE(installer->calls().empty());
  EXPECT_EQ(restarts, 0);
}

TEST_F(UpdateFeed, StoppingTheTaskBreaksADownloadOff) {
  feed.stall("/slow.deb", std::string(64 * 1024, 's'));
  publish("0.2.0", "/slow.deb", signed_as(package, "0.2.0"));
  auto options = task_options();
  options.sleep = [](std::stop_token stop, std::chrono::seconds) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, stop, std::chrono::milliseconds(20), [] { return false; });
    return !stop.stop_requested();
  };
  std::promise<void> ended;
  auto task_ended = ended.get_future();
  std::jthread task([&](std::stop_token stop) {
    update::run_update_task(stop, options);
    ended.set_value();
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (status()["status"] != "available" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(status()["status"], "available");
  EXPECT_EQ(json_of(post_empty("/api/updates/install")), (json{{"status", "installing"}}));
  ASSERT_TRUE(feed.wait_stalled(std::chrono::seconds(60))) << "the download has begun";

  task.request_stop();
  const bool prompt = task_ended.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  feed.end_stalls();  // lets a download that did not stop end, so the test itself ends
  task.join();
  EXPECT_TRUE(prompt) << "the stop waited for the download (its time-out is half an hour)";
  EXPECT_EQ(status()["status"], "downloading") << "a stop is no failure";
  EXPECT_EQ(status()["error"], nullptr);
  EXPECT_TRUE(installer->calls().empty());
}

// Publishing a feed with the README's own commands (the key pair, the signature, the manifest and pointing a node
// at it), served on this machine instead of the example address.
TEST_F(UpdateFeed, FeedPublishedAsTheReadmeSays) {
  if (::geteuid() != 0) GTEST_SKIP() << "the root step runs without a prompt only as root";
  if (!have_minisign) GTEST_SKIP() << "minisign is not installed (scripts/setup.sh)";
  if (!have_jq) GTEST_SKIP() << "jq is not installed (scripts/setup.sh --tests)";
  if (update::platform_key() != "linux-x86_64") GTEST_SKIP() << "the README's manifest names linux-x86_64";
  std::ifstream in(TESSARY_README);
  std::stringstream whole;
  whole << in.rdbuf();
  const std::string readme = whole.str();
  const auto begin = readme.find("\n## Publishing an update feed\n");
  ASSERT_NE(begin, std::string::npos);
  const auto end = readme.find("\n## ", begin + 1);
  std::stringstream section(readme.substr(begin, end - begin));
  std::vector<std::vector<std::string>> blocks;  // the indented command blocks, in order
  bool in_block = false;
  for (std::string line; std::getline(section, line);) {
    if (line.starts_with("    ")) {
      if (!in_block) blocks.emplace_back();
      blocks.back().push_back(line.substr(4));
      in_block = true;
    } else {
      in_block = false;
    }
  }
  ASSERT_EQ(blocks.size(), 3u) << "make the key pair; sign and write the manifest; point the node";

  const std::string example = "https://updates.example.com/tessary";
  const std::string base = feed.url("/tessary");
  std::string script = "set -e\nPATH=/usr/bin:/bin\n";
  std::string package_name;
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    for (std::string line : blocks[b]) {
      for (auto at = line.find(example); at != std::string::npos; at = line.find(example))
        line.replace(at, example.size(), base);
      if (line.starts_with("PACKAGE=")) package_name = line.substr(8);
      // The last block only points the node at the feed; the node here is the task in this test.
      if (b == 2 && !line.starts_with("export ")) continue;
      script += line + "\n";
    }
  }
  ASSERT_FALSE(package_name.empty());
  ASSERT_NE(script.find(base + "/feed.json"), std::string::npos) << script;
  script += "printf '%s\\n%s\\n' \"$TESSARY_UPDATE_FEED_URL\" \"$TESSARY_UPDATE_PUBLIC_KEY\" > pointed\n";

  const fs::path dir = home.path() / "publish";
  fs::create_directories(dir);
  test::write_file(dir / package_name, package);
  test::write_file(dir / "passwords", "secret\nsecret\nsecret\n");  // minisign -G asks twice, -S once
  test::write_file(dir / "steps.sh", "cd '" + dir.string() + "'\nexec < passwords\n" + script);
  // The key is sealed by a deliberately slow, memory-hard derivation, made twice (-G, then -S): on a busy
  // machine the steps take minutes, so they get a limit of their own rather than a child's usual two.
  auto ran = platform::run_process({"/bin/bash", {(dir / "steps.sh").string()}, {}, std::chrono::minutes(15)});
  ASSERT_TRUE(ran.ok()) << ran.error();
  ASSERT_FALSE(ran->timed_out) << "the README's steps did not end within 15 minutes";
  ASSERT_EQ(ran->exit_code, 0) << ran->err << "\n" << script;

  feed.serve("/tessary/feed.json", 200, test::read_file(dir / "feed.json"));
  feed.serve("/tessary/" + package_name, 200, test::read_file(dir / package_name));
  std::stringstream pointed(test::read_file(dir / "pointed"));
  std::string feed_url, key;
  std::getline(pointed, feed_url);
  std::getline(pointed, key);
  EXPECT_EQ(feed_url, base + "/feed.json");
  home.set_env(update::FEED_URL_ENV, feed_url);
  home.set_env(update::PUBLIC_KEY_ENV, key);

  EXPECT_TRUE(run_task(true)) << status().dump();
  EXPECT_EQ(status()["version"], "0.2.0");
  EXPECT_EQ(status()["notes"], "What is new in 0.2.0");
  const auto calls = installer->calls_of("apt-get");
  ASSERT_EQ(calls.size(), 1u);
  expect_installed_copy(calls[0], package);
}

TEST_F(UpdateFeed, NoDowngradeAndNoFeed) {
  for (const char* version : {"0.1.39", "0.1.2", "0.1.39-rc.1"}) {
    update::reset_update_state();
    publish(version, "/p.deb", signed_as(package, version));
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
