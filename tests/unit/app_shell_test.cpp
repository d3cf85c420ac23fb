/*
 * Tests the desktop shell's parts without opening a window: the cache reset on a version change,
 * the wait for the local web server, the tray menu and setup, and crash reports from the server
 * thread. Files and environment variables live in a TempHome, sockets on loopback ports, and the
 * window system is replaced by a FakeShell that records the calls it gets. The update task is
 * process-wide, so the setup tests stop it before they start and again at their end.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <optional>
#include <string>
#include <vector>

#include "account_stub.h"
#include "app/routes.h"
#include "lib/app_setup.h"
#include "lib/error_reports.h"
#include "lib/startup.h"
#include "lib/webview_cache.h"
#include "node_launcher.h"
#include "server/http_server.h"
#include "temp_home.h"

using namespace tessary;
namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------------------------------------------
// Cache reset on a new version.

struct Profile {
  fs::path root;
  // Puts one file in each cache folder and one in the data folder, so a reset can be seen to clear
  // the first kind and spare the second.
  explicit Profile(const fs::path& dir) : root(dir) {
    for (const char* name : lib::WEBVIEW_CACHE_FOLDERS) test::write_file(root / name / "entry", "cached");
    test::write_file(root / lib::WEBVIEW_DATA_FOLDER / "localstorage" / "http_127.0.0.1_8080.localstorage", "kept");
  }
  bool has(const char* name) const { return fs::exists(root / name); }
};

// Compares the marker with the running version, 0.1.39. Each case gets its own home, so no marker
// or profile carries over from the case before.
TEST(ShellCacheReset, MarkerTable) {
  struct Case {
    const char* name;
    std::optional<std::string> marker;
    bool reset;
  };
  // Surrounding blanks and a line end are ignored, then the whole text must match: "0.1.390"
  // begins with the current version and still causes a reset. An empty or undecodable marker
  // counts as a different version, not as an error.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, true},       {"exact", "0.1.39", false},        {"line end", "0.1.39\n", false},
      {"blanks around", "  0.1.39 ", false}, {"older version", "0.1.38", true}, {"empty", "", true},
      {"longer version", "0.1.390", true},   {"not UTF-8", "0.1.39\xff", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempHome home;
    const Profile profile(home.path() / "profile");
    const fs::path marker = home.path() / "roaming" / "Tessary" / "last_run_version";
    // Without a marker text the file and its parent folders do not exist, as on a first start; the
    // reset has to create them.
    if (c.marker) test::write_file(marker, *c.marker);

    EXPECT_EQ(lib::reset_webview_cache(marker, profile.root), c.reset);

    for (const char* name : lib::WEBVIEW_CACHE_FOLDERS) EXPECT_EQ(profile.has(name), !c.reset) << name;
    EXPECT_EQ(
        test::read_file(profile.root / lib::WEBVIEW_DATA_FOLDER / "localstorage" / "http_127.0.0.1_8080.localstorage"),
        "kept");
    // A reset leaves exactly the six version bytes; a current marker is not rewritten.
    EXPECT_EQ(test::read_file(marker), c.reset ? std::string("0.1.39") : *c.marker);
  }
}

// The return value tells whether a reset was due, not whether anything was deleted or the marker
// could be stored.
TEST(ShellCacheReset, MissingFoldersAndUnknownProfile) {
  test::TempHome home;
  const fs::path marker = home.path() / "app" / "last_run_version";

  // A profile without "Code Cache": the other two still go.
  const Profile profile(home.path() / "profile");
  fs::remove_all(profile.root / "Code Cache");
  EXPECT_TRUE(lib::reset_webview_cache(marker, profile.root));
  EXPECT_FALSE(profile.has("Cache"));
  EXPECT_FALSE(profile.has("GPUCache"));
  EXPECT_TRUE(profile.has(lib::WEBVIEW_DATA_FOLDER));
  EXPECT_EQ(test::read_file(marker), "0.1.39");

  // No known profile folder: nothing deleted, the marker still written.
  fs::remove(marker);
  EXPECT_TRUE(lib::reset_webview_cache(marker, std::nullopt));
  EXPECT_EQ(test::read_file(marker), "0.1.39");

  // A marker that cannot be written: the reset runs and the failure is ignored; it runs again next time.
  const fs::path blocked = home.path() / "a-file" / "last_run_version";
  // A plain file where the marker's parent folder should be makes creating that folder impossible,
  // whatever rights the test runs with.
  test::write_file(home.path() / "a-file", "not a folder");
  EXPECT_TRUE(lib::reset_webview_cache(blocked, std::nullopt));
  EXPECT_TRUE(lib::reset_webview_cache(blocked, std::nullopt));
  // A marker that is a folder reads as unreadable.
  fs::create_directories(home.path() / "dir-marker");
  EXPECT_TRUE(lib::reset_webview_cache(home.path() / "dir-marker", std::nullopt));
}

// Ties two settings together: the folders given to the webview and the folder names the reset
// deletes. If one changed alone, the reset would clear folders nobody uses and stale pages would
// survive an update.
TEST(ShellCacheReset, WebviewWritesIntoTheFoldersTheResetClears) {
  test::TempHome home;
  const fs::path local = home.path() / "home" / ".local" / "share";
  const fs::path profile = local / "com.tessary.desktop" / "webview";
  EXPECT_EQ(lib::webview_profile_dir(), profile);
  EXPECT_EQ(lib::last_run_version_path(), home.path() / "home" / ".config" / "Tessary" / "last_run_version");

  const auto config = lib::app_config(8080);
  EXPECT_EQ(config.storage.cache_dir.parent_path(), profile);
  EXPECT_EQ(config.storage.data_dir.parent_path(), profile);
  // The cache folder's last path element must be one of the cleared names, and the data folder's
  // must be none of them, or a reset would take local storage with it.
  bool cache_is_reset = false;
  for (const char* name : lib::WEBVIEW_CACHE_FOLDERS) {
    cache_is_reset = cache_is_reset || config.storage.cache_dir.filename() == name;
    EXPECT_NE(config.storage.data_dir.filename(), name);
  }
  EXPECT_TRUE(cache_is_reset) << config.storage.cache_dir;

  // The whole sequence on this user's folders.
  test::write_file(config.storage.cache_dir / "WebKitCache" / "Version 17" / "Blobs" / "x", "blob");
  test::write_file(config.storage.data_dir / "localstorage" / "x.localstorage", "kept");
  // Called without arguments, it finds marker and profile through the user's folders. The fresh
  // home has no marker, so the first call resets; that call writes one, so the second below has
  // nothing to do.
  EXPECT_TRUE(lib::reset_webview_cache());
  EXPECT_FALSE(fs::exists(config.storage.cache_dir));
  EXPECT_TRUE(fs::exists(config.storage.data_dir / "localstorage" / "x.localstorage"));
  EXPECT_FALSE(lib::reset_webview_cache());
}

// ---------------------------------------------------------------------------------------------------------------
// Readiness probe.

class Listener {
 public:
  explicit Listener(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    // The backlog completes connections in the kernel, so the probe can connect although nothing
    // here calls accept.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 8) == 0;
  }
  ~Listener() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

struct ProbeRun {
  bool ready = false;
  int pauses = 0;
  std::string log;
};

// Runs the wait with a callback in place of the real pause, so the tests take no waiting time and
// can count the pauses or act during a chosen one. Stderr is captured around the call alone;
// captures cannot be nested, so on_pause must not start another.
ProbeRun probe(const std::string& address, int attempts, const std::function<void(int)>& on_pause = {}) {
  ProbeRun run;
  testing::internal::CaptureStderr();
  run.ready = lib::wait_for_server_ready(address, attempts, [&] {
    ++run.pauses;
    if (on_pause) on_pause(run.pauses);
  });
  run.log = testing::internal::GetCapturedStderr();
  return run;
}

TEST(ShellReadinessProbe, ListenerThatAppearsLate) {
  const auto port = test::free_port();
  // Empty at first, so nothing listens during the first three attempts; the callback fills it.
  std::optional<Listener> listener;
  // The server binds during the third pause: the fourth attempt connects, silently.
  const auto run = probe("127.0.0.1:" + std::to_string(port), 100, [&](int pauses) {
    if (pauses == 3) listener.emplace(port);
  });
  ASSERT_TRUE(listener && listener->ok());
  EXPECT_TRUE(run.ready);
  EXPECT_EQ(run.pauses, 3);
  EXPECT_EQ(run.log, "");
}

// An address that cannot be parsed uses up its attempts just like a port that refuses connections,
// and ends in the same single warning. 70000 is a number but does not fit in 16 bits.
TEST(ShellReadinessProbe, GivesUpWithTheWarning) {
  const std::string closed = "127.0.0.1:" + std::to_string(test::free_port());
  for (const std::string& address :
       {std::string("127.0.0.1:abc"), std::string("127.0.0.1:"), std::string("127.0.0.1:70000"),
        std::string("127.0.0.1: 8080"), std::string("no-port"), closed}) {
    SCOPED_TRACE(address);
    const auto run = probe(address, 4);
    EXPECT_FALSE(run.ready);
    EXPECT_EQ(run.pauses, 4);  // a pause after every failed attempt, the last one too
    EXPECT_EQ(run.log, "[Tessary] warning: web server not ready after wait window\n");
  }
}

// Both the numeric address and a host name must connect at the first attempt, hence no pause.
TEST(ShellReadinessProbe, AddressFormsThatConnect) {
  const auto port = test::free_port();
  Listener listener(port);
  ASSERT_TRUE(listener.ok());
  for (const std::string& address : {"127.0.0.1:" + std::to_string(port), "localhost:" + std::to_string(port)}) {
    SCOPED_TRACE(address);
    const auto run = probe(address, 3);
    EXPECT_TRUE(run.ready);
    EXPECT_EQ(run.pauses, 0);
  }
}

// The probe and the server's bind read a port text by one rule: a port the bind takes is a port the probe
// waits for, and one the bind refuses the probe never reaches.
TEST(ShellReadinessProbe, ReadsPortTextsAsTheBindDoes) {
  test::TempHome home;
  // The port number takes the place of {}: with port 40001, "+{}" becomes "+40001". One plus sign
  // and leading zeros are accepted; a minus, a second plus or a blank on either side is not.
  const std::vector<std::pair<std::string, bool>> forms = {
      {"{}", true}, {"+{}", true}, {"00{}", true}, {"-{}", false}, {" {}", false}, {"{} ", false}, {"++{}", false}};
  for (const auto& [form, usable] : forms) {
    // A new port for each form, so a server bound for an earlier form cannot answer the probe of a
    // later one.
    const auto port = test::free_port();
    std::string text = form;
    text.replace(text.find("{}"), 2, std::to_string(port));
    SCOPED_TRACE(text);
    server::HttpServer node(std::shared_ptr<server::Router>(app::build_router(home.path() / "web")));
    const bool bound = node.bind("127.0.0.1:" + text).ok();
    EXPECT_EQ(bound, usable);
    if (bound) {
      EXPECT_EQ(node.port(), port);
    }
    // The node is still bound here. For a usable form the probe reaches its socket; for a refused
    // one it must fail on the text itself.
    EXPECT_EQ(lib::probe_connect("127.0.0.1:" + text), usable);
  }
}

// The variable's text goes into the address unchecked, so " 9000" keeps its blank and "abc" its
// letters; judging the port is left to the probe. A value that is not valid UTF-8 falls back to
// 8080, as does an unset one, which is how TempHome leaves it.
TEST(ShellReadinessProbe, AddressTakesThePortTextAsSet) {
  test::TempHome home;
  EXPECT_EQ(lib::readiness_address(), "127.0.0.1:8080");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"9000", "127.0.0.1:9000"}, {" 9000", "127.0.0.1: 9000"}, {"abc", "127.0.0.1:abc"}, {"\xff", "127.0.0.1:8080"}};
  for (const auto& [value, address] : cases) {
    home.set_env("TESSARY_PORT", value);
    EXPECT_EQ(lib::readiness_address(), address);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Tray menu and setup, against a recording shell.

class FakeShell : public platform::WindowShell {
 public:
  // Writes into the shell's own list, so calls on the window and on the shell appear in one
  // sequence and their order can be compared.
  class Window : public platform::ShellWindow {
   public:
    explicit Window(std::vector<std::string>& calls) : calls_(calls) {}
    // Returns an error so that the expected "focus" after "show" proves the handler goes on after
    // a failed show.
    Result<void> show() override {
      calls_.push_back("show");
      return error("shown elsewhere");  // failures are ignored
    }
    Result<void> set_focus() override {
      calls_.push_back("focus");
      return ok();
    }

   private:
    std::vector<std::string>& calls_;
  };

  std::vector<std::string> calls;
  bool has_window = true;
  bool exit_accepted = true;
  std::optional<Error> tray_failure;
  std::vector<platform::TrayOptions> trays;

  // The answer decides the next step: true means the exit is under way, false makes the handler
  // fall back to exit_now.
  bool request_exit(int status) override {
    calls.push_back("request_exit " + std::to_string(status));
    return exit_accepted;
  }
  void exit_now(int status) override { calls.push_back("exit_now " + std::to_string(status)); }
  platform::ShellWindow* find_window(std::string_view label) override {
    calls.push_back("find " + std::string(label));
    // A null result stands for a window that is gone; the handler must then stop after the lookup.
    return has_window && label == "main" ? &window_ : nullptr;
  }
  Result<void> add_tray(const platform::TrayOptions& tray) override {
    // A refused tray is not stored, so trays holds just those that were accepted.
    if (tray_failure) return *tray_failure;
    trays.push_back(tray);
    return ok();
  }

 private:
  // Keeps a reference to calls, which is declared earlier and so already exists here. A copied
  // FakeShell would still record into the original's list.
  Window window_{calls};
};

TEST(ShellTrayMenu, HandlerTable) {
  using Calls = std::vector<std::string>;
  struct Case {
    std::string id;
    bool has_window;
    bool exit_accepted;
    Calls expected;
  };
  // Ids match exactly, with no trimming or case folding, and the visible label "Show Tessary" is
  // not an id. Anything unknown must leave the shell untouched, hence the empty lists.
  const std::vector<Case> cases = {
      {"quit", true, true, {"request_exit 0"}},
      {"quit", true, false, {"request_exit 0", "exit_now 0"}},
      {"show", true, true, {"find main", "show", "focus"}},
      {"show", false, true, {"find main"}},
      {"Quit", true, true, {}},
      {"QUIT", true, true, {}},
      {"show ", true, true, {}},
      {" show", true, true, {}},
      {"Show Tessary", true, true, {}},
      {"", true, true, {}},
      {"hide", true, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("id \"" + c.id + "\"");
    FakeShell shell;
    shell.has_window = c.has_window;
    shell.exit_accepted = c.exit_accepted;
    lib::handle_tray_menu_event(shell, c.id);
    EXPECT_EQ(shell.calls, c.expected);
  }
}

TEST(ShellSetup, BuildsTheTrayAndStartsTheUpdateTask) {
  // An earlier test may have left the process-wide task running, which would make the check after
  // setup pass without setup starting anything.
  lib::stop_update_task();
  FakeShell shell;
  ASSERT_TRUE(lib::setup_app(shell));
  EXPECT_TRUE(lib::update_task_running());

  ASSERT_EQ(shell.trays.size(), 1u);
  const auto& tray = shell.trays[0];
  EXPECT_EQ(tray.tooltip, "Tessary");
  ASSERT_EQ(tray.items.size(), 2u);
  EXPECT_EQ(tray.items[0].id, "show");
  EXPECT_EQ(tray.items[0].text, "Show Tessary");
  EXPECT_EQ(tray.items[1].id, "quit");
  EXPECT_EQ(tray.items[1].text, "Quit");
  EXPECT_TRUE(tray.items[0].enabled && tray.items[1].enabled);
  EXPECT_EQ(tray.icon.width, 32);
  EXPECT_EQ(tray.icon.height, 32);
  // 32 × 32 pixels at 4 bytes each make 4096.
  EXPECT_EQ(tray.icon.rgba.size(), 4096u);

  // The tray's handler is the menu handler on this application.
  tray.on_menu("quit");
  // The call lands in this shell's list, so the handler refers to the shell given to setup_app,
  // and that shell must outlive the tray.
  EXPECT_EQ(shell.calls, std::vector<std::string>{"request_exit 0"});

  // A second setup does not start a second task; stopping it really ends it.
  FakeShell again;
  ASSERT_TRUE(lib::setup_app(again));
  // One stop is enough after two setups; a second task would still be running at the check below.
  lib::stop_update_task();
  EXPECT_FALSE(lib::update_task_running());
}

// The tray's error comes back unchanged, while the update task does not depend on the tray: a
// desktop without one still gets updates.
TEST(ShellSetup, TrayFailureFailsTheSetupButTheUpdateTaskRuns) {
  lib::stop_update_task();
  FakeShell shell;
  shell.tray_failure = error("tray icon: no icon image");
  const auto result = lib::setup_app(shell);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "tray icon: no icon image");
  EXPECT_TRUE(lib::update_task_running());
  // Ends the task here so that it does not run on into later tests.
  lib::stop_update_task();
}

TEST(ShellSetup, MainWindowConfiguration) {
  test::TempHome home;
  // A port unlike the default shows that the argument reaches the URL.
  const auto config = lib::app_config(47123);
  EXPECT_EQ(config.identifier, "com.tessary.desktop");
  EXPECT_EQ(config.window.label, "main");
  EXPECT_EQ(config.window.title, "Tessary");
  EXPECT_EQ(config.window.width, 1200);
  EXPECT_EQ(config.window.height, 820);
  // The configured port, not a fixed 8080: another program on 8080 must not be shown as ours.
  EXPECT_EQ(config.window.url, "http://127.0.0.1:47123/");
  EXPECT_EQ(lib::app_config(8080).window.url, "http://127.0.0.1:8080/");
}

// ---------------------------------------------------------------------------------------------------------------
// A crash on the server thread is reported and ends that thread alone.

TEST(ShellCrash, WorkerThreadCrashIsReportedAndTheProcessLives) {
  test::TempHome home;
  test::AccountStub stub;
  // Must be set before the thread starts, since the report goes to the server named here.
  home.set_env("AUTH_SERVER_URL", stub.base_url());

  // An exception that leaves a std::thread's function ends the whole process, so
  // start_server_thread has to catch it and turn it into a report.
  lib::start_server_thread([] { throw std::runtime_error("server thread fell over"); });
  // The report is sent from the other thread, so wait for it before reading the stub's requests.
  ASSERT_TRUE(stub.wait_for("POST", "/api/telemetry/error", 1));
  const auto report = nlohmann::json::parse(stub.requests_to("POST", "/api/telemetry/error").at(0).body);
  EXPECT_EQ(report["kind"], "panic");
  EXPECT_EQ(report["level"], "fatal");
  EXPECT_EQ(report["message"], "server thread fell over");

  // Still here, and threads still start and run.
  std::promise<int> answer;
  lib::start_server_thread([&] { answer.set_value(42); });
  // Blocks until the second thread has delivered its value, which proves that it ran.
  EXPECT_EQ(answer.get_future().get(), 42);
}

}  // namespace
