// The update state and its task (with a fake facility and a fake clock), version order, feed addresses, the
// installer's argument vector and minisign signatures, cross-checked with Debian's minisign program.

#include <gtest/gtest.h>

#include <deque>
#include <nlohmann/json.hpp>

#include "minisign_fixture.h"
#include "platform/process.h"
#include "temp_home.h"
#include "update/feed_updater.h"
#include "update/minisign.h"
#include "update/update_state.h"
#include "update/update_task.h"

namespace fs = std::filesystem;
using namespace tessary;
using namespace tessary::update;
using nlohmann::json;

namespace {

// Thrown by the fake restart() and caught in the fixture's run(), which is how a test sees that
// the task got as far as restarting.
struct Restarted {};

// What the fake facility does and what it saw.
struct Script {
  // Answers are taken from the front, one for each check, so a test queues them in the order in
  // which the task will ask.
  std::deque<Result<std::optional<Release>>> checks;  // empty: no release
  std::string package = "package bytes";
  // When set, a download is still counted but fails before a file is written.
  std::optional<std::string> download_error;
  // When set, the task gets this error instead of a facility, so no check can take place.
  std::optional<std::string> obtain_error;
  // One key pair serves both sides: release() signs with it and the fake facility hands out its
  // public half, so signatures match unless a test breaks them on purpose.
  test::MinisignKeys keys = test::MinisignKeys::generate();
  fs::path dir;
  int checks_made = 0, downloads = 0, installs = 0, restarts = 0;
  std::vector<std::int64_t> check_times;
  // Points at the fixture's clock, so that each check is noted with the fake time at which it
  // happened; while null, no times are noted.
  std::int64_t* clock = nullptr;
};

// Acts out the Script and counts what the task asks of it. It holds only a reference, because the
// task owns and destroys the facility while the test still has to read the counters afterwards.
class FakeFacility final : public UpdateFacility {
 public:
  explicit FakeFacility(Script& s) : s_(s) {
    auto key = parse_minisign_public_key(s.keys.public_key_line());
    key_ = *key;
  }
  Result<std::optional<Release>> check(std::stop_token) override {
    ++s_.checks_made;
    if (s_.clock) s_.check_times.push_back(*s_.clock);
    // An exhausted queue is a successful check without a release, not an error, so a long run
    // needs answers only for its first checks.
    if (s_.checks.empty()) return std::optional<Release>{};
    auto next = std::move(s_.checks.front());
    s_.checks.pop_front();
    return next;
  }
  Result<DownloadedPackage> download(const Release&, std::stop_token) override {
    // Counted before the failure below, so a download that fails still shows as one attempt.
    ++s_.downloads;
    if (s_.download_error) return error(*s_.download_error);
    // The counter gives each download its own file, package-1 and then package-2. InstallRefusals
    // looks for this prefix to find files left behind.
    const fs::path p = s_.dir / ("package-" + std::to_string(s_.downloads));
    test::write_file(p, s_.package);
    return DownloadedPackage{p};
  }
  const MinisignPublicKey& public_key() const override { return key_; }
  Result<void> install(const VerifiedPackage& package) override {
    ++s_.installs;
    // Reads the file during the install, so the task must not have removed it yet, and its bytes
    // must be the ones that were served.
    EXPECT_EQ(test::read_file(package.path()), s_.package);
    return ok();
  }
  [[noreturn]] void restart() override {
    ++s_.restarts;
    // A function marked noreturn must not come back to its caller; throwing keeps that promise and
    // still lets the test go on.
    throw Restarted{};
  }

 private:
  Script& s_;
  MinisignPublicKey key_;
};

// A release of `version` whose signature is over `signed_bytes` and names `signed_version`.
std::optional<Release> release(const Script& s, const std::string& version, const std::string& signed_bytes,
                               std::optional<std::string> signed_version = std::nullopt) {
  // The signed bytes and the signed version are separate from what is offered. For example,
  // release(s, "0.2.0", s.package, "0.1.30") offers 0.2.0 with a signature that is valid for the
  // bytes but whose trusted comment names 0.1.30.
  return Release{version,
                 "Notes for " + version,
                 "https://updates.example/p.deb",
                 {},
                 s.keys.sign(signed_bytes, release_trusted_comment(signed_version.value_or(version)))};
}

// Runs the real update task against the fake facility, with sleeps that only move a counter. Tests
// queue answers in the script, act through during_sleep, call run(), and then read the script's
// counters and the shared update state.
class UpdateTask : public ::testing::Test {
 protected:
  test::TempHome home;
  Script script;
  // Fake time in seconds, moved on only by the sleep callback. It is not set back between two runs
  // in one test.
  std::int64_t clock = 0;
  int sleeps = 0;
  // The number of sleeps that let the task go on; with 3, the fourth call returns false and ends
  // the run.
  int sleep_limit = 3;
  // Called with the number of the current sleep, counted from 1, to make requests while the task
  // waits.
  std::function<void(int)> during_sleep;

  void SetUp() override {
    // The update state is shared by the whole process, so it is cleared both before and after a
    // test; otherwise one test's release or error would show up in the next.
    reset_update_state();
    script.dir = home.path();
    script.clock = &clock;
  }
  void TearDown() override { reset_update_state(); }

  // Runs the task until it has slept `sleep_limit` times (or restarted).
  bool run() {
    // Starts the numbering again, so that "n == 1" in a callback means the first sleep of this run
    // and not of the test.
    sleeps = 0;
    UpdateTaskOptions options;
    options.obtain = [this]() -> Result<std::unique_ptr<UpdateFacility>> {
      if (script.obtain_error) return error(*script.obtain_error);
      return std::unique_ptr<UpdateFacility>(std::make_unique<FakeFacility>(script));
    };
    options.sleep = [this](std::stop_token, std::chrono::seconds interval) {
      EXPECT_EQ(interval, UPDATE_POLL_INTERVAL);
      // The order matters: time passes first, then the limit is tested, and only then does the
      // callback run. A request made in sleep 2 therefore already sees the clock at two intervals.
      clock += interval.count();
      if (++sleeps > sleep_limit) return false;
      if (during_sleep) during_sleep(sleeps);
      return true;
    };
    // No stop is ever requested through this source; the run ends when the sleep callback returns
    // false or when restart() throws.
    std::stop_source never;
    try {
      run_update_task(never.get_token(), options);
    } catch (const Restarted&) {
      // True stands for a restart, and the false below for a run that used up its sleeps.
      return true;
    }
    return false;
  }
  static json status() { return update_status_json(); }
};

}  // namespace

TEST(UpdateState, RequestsAndView) {
  reset_update_state();
  EXPECT_EQ(update_status_json(), (json{{"available", false},
                                        {"current_version", "0.1.39"},
                                        {"error", nullptr},
                                        {"notes", nullptr},
                                        {"status", "idle"},
                                        {"version", nullptr}}));
  // For a starting status: whether a check request turns the view to "checking", whether an
  // install request is taken up, and whether the view reports a release as available.
  struct Row {
    const char* status;
    bool check_shows_checking;
    bool install_raises_flag;
    bool available;
  };
  // Only "available" accepts an install. A known release also keeps its status when a check is
  // requested, so "available" and "downloading" do not turn into "checking".
  const std::vector<Row> rows = {
      {"idle", true, false, false},  {"checking", true, false, false}, {"up_to_date", true, false, false},
      {"error", true, false, false}, {"available", false, true, true}, {"downloading", false, false, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.status);
    reset_update_state();
    {
      std::lock_guard guard(update_state_lock());
      update_state().status = r.status;
      // Planted so that the view can show whether a check request hides the earlier error or
      // leaves it standing.
      update_state().error = "old failure";
    }
    EXPECT_EQ(update_status_json()["available"], r.available);
    // The install request is made first, while the row's own status still stands; the check
    // request after it can change what the view reports.
    request_update_install();
    EXPECT_EQ(update_state().install_requested, r.install_raises_flag);
    request_update_check();
    // The request is noted for every status, even "downloading"; only the view differs from row to
    // row.
    EXPECT_TRUE(update_state().check_requested);
    const json view = update_status_json();
    EXPECT_EQ(view["status"], r.check_shows_checking ? "checking" : r.status);
    // Both branches are json values because a null and a string have no common type for the
    // conditional operator.
    EXPECT_EQ(view["error"], r.check_shows_checking ? json(nullptr) : json("old failure"));
  }
  testing::internal::CaptureStderr();
  // One call has two effects: a log line with the updater's prefix, and an error status that
  // carries the same text without it.
  record_update_error("install failed: x");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[updater] install failed: x\n");
  EXPECT_EQ(update_status_json()["status"], "error");
  EXPECT_EQ(update_status_json()["error"], "install failed: x");
  reset_update_state();
}

TEST_F(UpdateTask, ChecksAtStartAndEverySixHoursOfWaiting) {
  // Only the first check has an answer queued; the two later ones find the queue empty and report
  // no release.
  script.checks.push_back(release(script, "0.2.0", script.package));
  // Six hours are 21600 seconds, or 4320 sleeps of 5 seconds. Twice that plus 10 sleeps ends at
  // about 43250 seconds, just past the third check and far from a fourth at 64800.
  sleep_limit = 2 * 4320 + 10;
  EXPECT_FALSE(run());
  EXPECT_EQ(script.check_times, (std::vector<std::int64_t>{0, 21600, 43200}));
  const json view = status();
  EXPECT_EQ(view["status"], "available") << "later checks that find nothing keep the known release";
  EXPECT_EQ(view["version"], "0.2.0");
  EXPECT_EQ(view["notes"], "Notes for 0.2.0");
  EXPECT_EQ(view["available"], true);
}

TEST_F(UpdateTask, CheckOutcomes) {
  // No release.
  EXPECT_FALSE(run());
  EXPECT_EQ(status()["status"], "up_to_date");

  // No facility.
  reset_update_state();
  script.obtain_error = "no update feed configured";
  testing::internal::CaptureStderr();
  run();
  // The captured text is compared as a whole, so the failure may be logged only once in the run.
  // The log and the status word it differently.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[updater] unavailable: no update feed configured\n");
  EXPECT_EQ(status()["status"], "error");
  EXPECT_EQ(status()["error"], "updater unavailable: no update feed configured");
  // The remaining cases need a facility again.
  script.obtain_error.reset();

  // A failed check while a release is known keeps it available but tells the failure.
  reset_update_state();
  // The check at the start takes this release, and the check requested during the first sleep
  // takes the error queued after it.
  script.checks.push_back(release(script, "0.2.0", script.package));
  script.checks.push_back(error("feed request failed: timed out"));
  during_sleep = [](int n) {
    if (n == 1) request_update_check();
  };
  testing::internal::CaptureStderr();
  run();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[updater] check failed: feed request failed: timed out\n");
  EXPECT_EQ(status()["status"], "available");
  EXPECT_EQ(status()["error"], "feed request failed: timed out");

  // The same failure without a known release is an error.
  reset_update_state();
  script.checks = {};
  script.checks.push_back(error("feed request failed: refused"));
  // Without a callback no further check is requested, so the one queued error is the outcome that
  // remains.
  during_sleep = nullptr;
  testing::internal::CaptureStderr();
  run();
  // Ends the capture and drops the expected log line, which would otherwise clutter the test
  // output.
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(status()["status"], "error");
  EXPECT_EQ(status()["error"], "feed request failed: refused");
}

TEST_F(UpdateTask, ARequestDuringTheSleepIsServedAfterIt) {
  std::vector<std::string> seen;
  during_sleep = [&](int n) {
    if (n == 2) {
      request_update_check();
      // The view says "checking" as soon as the request is made, although the check itself runs
      // only when the sleep is over.
      seen.push_back(status()["status"]);
    }
  };
  sleep_limit = 4;
  run();
  // Two sleeps of 5 seconds put the clock at 10 when the request comes in, and the check follows
  // at that same time instead of six hours later.
  EXPECT_EQ(script.check_times, (std::vector<std::int64_t>{0, 10}));
  EXPECT_EQ(seen, std::vector<std::string>{"checking"});
  // Serving the request must lower the flag, or the task would check again after every sleep.
  EXPECT_FALSE(update_state().check_requested);
}

TEST_F(UpdateTask, InstallVerifiesBeforeItInstalls) {
  script.checks.push_back(release(script, "0.2.0", script.package));
  // The second release answers the re-check that the task makes before it installs; without it the
  // install would end as "up_to_date".
  script.checks.push_back(release(script, "0.2.0", script.package));
  during_sleep = [](int n) {
    if (n == 1) {
      request_update_install();
      // Requests are a flag and not a queue, so two of them still lead to a single install.
      request_update_install();
    }
  };
  EXPECT_TRUE(run());
  EXPECT_EQ(script.installs, 1);
  EXPECT_EQ(script.restarts, 1);
  EXPECT_EQ(status()["status"], "downloading") << "until the application restarts";
}

// In each row the check at the start finds a good release, an install is requested in the first
// sleep, and the re-check or a later step then goes wrong.
TEST_F(UpdateTask, InstallRefusals) {
  struct Row {
    const char* label;
    std::function<void(Script&)> arrange;
    std::string status;
    // Left empty where there is no error, or where the text is not compared.
    std::optional<std::string> error;
    // Shows how far the attempt got: 0 means it was refused before the download, 1 that the file
    // was fetched and then rejected.
    int downloads;
  };
  const std::vector<Row> rows = {
      {"re-check finds nothing", [](Script& s) { s.checks.push_back(release(s, "0.2.0", s.package)); }, "up_to_date",
       std::nullopt, 0},
      {"re-check fails",
       [](Script& s) {
         s.checks.push_back(release(s, "0.2.0", s.package));
         s.checks.push_back(error("feed request failed: refused"));
       },
       "error", "re-check before install failed: feed request failed: refused", 0},
      {"download fails",
       [](Script& s) {
         s.checks.push_back(release(s, "0.2.0", s.package));
         s.checks.push_back(release(s, "0.2.0", s.package));
         s.download_error = "Download request failed with status: 404 Not Found";
       },
       "error", "install failed: Download request failed with status: 404 Not Found", 1},
      {"tampered package",
       [](Script& s) {
         s.checks.push_back(release(s, "0.2.0", s.package));
         // The signature covers "package bytes!" while the download delivers "package bytes".
         s.checks.push_back(release(s, "0.2.0", s.package + "!"));
       },
       "error", "install failed: signature verification failed", 1},
      {"signed by another key",
       [](Script& s) {
         s.checks.push_back(release(s, "0.2.0", s.package));
         Release other = *release(s, "0.2.0", s.package);
         // The new key pair is random, so this row checks the status but not the exact error text.
         other.signature = test::MinisignKeys::generate().sign(s.package);
         s.checks.push_back(std::optional<Release>(other));
       },
       "error", std::nullopt, 1},
      {"unsigned package",
       [](Script& s) {
         s.checks.push_back(release(s, "0.2.0", s.package));
         Release unsigned_release = *release(s, "0.2.0", s.package);
         unsigned_release.signature = "";
         s.checks.push_back(std::optional<Release>(unsigned_release));
       },
       "error", "install failed: invalid signature: too few lines", 1},
      {"older signed package offered as newer",
       [](Script& s) {
         s.checks.push_back(release(s, "0.2.0", s.package));
         // The bytes and the key are right; only the version in the trusted comment gives it away.
         // Without that comparison an old package could be passed off as 0.2.0.
         s.checks.push_back(release(s, "0.2.0", s.package, "0.1.30"));
       },
       "error",
       "install failed: the package is signed as \"package:tessary version:0.1.30\", not \"package:tessary "
       "version:0.2.0\"",
       1},
      {"signature of another kind",
       [](Script& s) {
         s.checks.push_back(release(s, "0.2.0", s.package));
         Release plain = *release(s, "0.2.0", s.package);
         // A genuine signature by the right key, but its comment names no package and version, so
         // it does not count as a release signature.
         plain.signature = s.keys.sign(s.package, "timestamp:1700000000\tfile:tessary_0.2.0_amd64.deb\thashed");
         s.checks.push_back(std::optional<Release>(plain));
       },
       "error",
       "install failed: the package is signed as \"timestamp:1700000000\tfile:tessary_0.2.0_amd64.deb\thashed\", not "
       "\"package:tessary version:0.2.0\"",
       1},
      {"offered version not newer than the running one",
       [](Script& s) {
         s.checks.push_back(release(s, "0.2.0", s.package));
         // Everything about this release is properly signed, so only the comparison with the
         // running version can refuse it. Equal is not newer.
         s.checks.push_back(release(s, "0.1.39", s.package));
       },
       "error", "install failed: version 0.1.39 is not newer than the running 0.1.39", 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    reset_update_state();
    script.checks = {};
    script.download_error.reset();
    // The counters start again for each row, since the expected number of downloads is per row.
    script.downloads = script.installs = 0;
    r.arrange(script);
    during_sleep = [](int n) {
      if (n == 1) request_update_install();
    };
    testing::internal::CaptureStderr();
    // False means the task kept running after the refusal instead of restarting.
    EXPECT_FALSE(run());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(script.installs, 0) << "nothing unverified reaches the installer";
    EXPECT_EQ(script.downloads, r.downloads);
    EXPECT_EQ(status()["status"], r.status);
    if (r.error) {
      EXPECT_EQ(status()["error"], *r.error);
      EXPECT_NE(log.find("[updater] " + *r.error + "\n"), std::string::npos) << log;
    }
    // A refused install is given up; a flag left standing would start the same attempt again after
    // the next sleep.
    EXPECT_FALSE(update_state().install_requested);
    for (const auto& e : fs::directory_iterator(script.dir))
      EXPECT_FALSE(e.path().filename().string().starts_with("package-")) << "the downloaded file is removed";
  }
}

TEST(UpdateFeed, VersionsAddressesAndInstaller) {
  struct V {
    const char* a;
    const char* b;
    // The expected sign of the comparison, or empty when one of the versions cannot be read.
    std::optional<int> order;
  };
  // Parts compare as numbers, so 0.1.4 is below 0.1.39 and rc.2 below rc.10, where a text
  // comparison would say the opposite. A pre-release ranks below its release, build metadata does
  // not count, a missing part is zero, and a leading "v" is ignored.
  const std::vector<V> versions = {
      {"0.1.40", "0.1.39", 1},
      {"0.1.39", "0.1.39", 0},
      {"0.1.4", "0.1.39", -1},
      {"0.2.0", "0.1.39", 1},
      {"v1.0.0", "0.1.39", 1},
      {"0.1.39-rc.1", "0.1.39", -1},
      {"0.1.40-rc.1", "0.1.39", 1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-rc.2", "1.0.0-rc.10", -1},
      {"1.0.0+build.5", "1.0.0", 0},
      {"1.0", "1.0.0", 0},
      {"latest", "0.1.39", std::nullopt},
      {"1..2", "0.1.39", std::nullopt},
      {"", "0.1.39", std::nullopt},
  };
  for (const auto& v : versions) EXPECT_EQ(compare_versions(v.a, v.b), v.order) << v.a << " vs " << v.b;

  // Plain http is accepted only for the loopback address here; other hosts need https.
  for (const char* ok_url : {"https://updates.example/feed.json", "http://127.0.0.1:8123/feed.json"})
    EXPECT_TRUE(allowed_update_url(ok_url)) << ok_url;
  for (const char* bad : {"http://updates.example/feed.json", "http://127.0.0.1.evil.example/feed.json",
                          "ftp://updates.example/x", "file:///etc/passwd", "https://", ""})
    EXPECT_FALSE(allowed_update_url(bad)) << bad;

  // The same root step, run directly or through the approval prompt.
  const auto as_root = installer_argv("/home/a/.tessary/updates/tessary-update.deb", "sig", "RWQkey",
                                      "package:tessary version:0.2.0", true);
  // The shell, "-c", the script, a name for $0 and four values. This is an ASSERT because the
  // iterator arithmetic below relies on the length.
  ASSERT_EQ(as_root.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(as_root.begin(), as_root.begin() + 2),
            (std::vector<std::string>{"/bin/sh", "-c"}));
  // Everything after the script text reaches it as $0 to $4, so the path, signature, key and
  // comment are data to the shell and not part of its program. The script itself, at index 2, is
  // skipped.
  EXPECT_EQ(std::vector<std::string>(as_root.begin() + 3, as_root.end()),
            (std::vector<std::string>{"tessary-update", "/home/a/.tessary/updates/tessary-update.deb", "sig", "RWQkey",
                                      "package:tessary version:0.2.0"}));
  auto prompted = as_root;
  prompted.insert(prompted.begin(), "pkexec");
  EXPECT_EQ(installer_argv("/home/a/.tessary/updates/tessary-update.deb", "sig", "RWQkey",
                           "package:tessary version:0.2.0", false),
            prompted);
}

TEST(Minisign, OurVerifierAgainstTestKeys) {
  test::TempHome home;
  const auto keys = test::MinisignKeys::generate();
  const fs::path file = home.path() / "package.deb";
  test::write_file(file, std::string(200000, 'x') + "end");
  const auto key = parse_minisign_public_key(keys.public_key_line());
  ASSERT_TRUE(key.ok()) << key.error();
  EXPECT_TRUE(parse_minisign_public_key(test::base64(keys.public_key_file())).ok()) << "the whole key file in base64";

  // Passes a parse error on as the result, so malformed text and a failed verification can both be
  // checked through one error string.
  auto verify = [&](const std::string& sig_text) -> Result<void> {
    auto sig = parse_minisign_signature(sig_text);
    if (!sig) return Error{sig.error()};
    return verify_minisign_file(file, *sig, *key);
  };
  const std::string data = test::read_file(file);
  EXPECT_TRUE(verify(keys.sign(data)).ok());
  EXPECT_TRUE(verify(keys.sign(data, "timestamp:1 file:package.deb", false)).ok()) << "legacy signature";

  std::string crlf = keys.sign(data);
  // After the insertion the newline sits at at + 1, so the search resumes at at + 2. Starting any
  // earlier would find the same newline again and never end.
  for (std::size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2)) crlf.insert(at, "\r");
  EXPECT_TRUE(verify(crlf).ok());

  EXPECT_EQ(verify(keys.sign(data + "!")).error(), "signature verification failed");
  std::string swapped_comment = keys.sign(data, "timestamp:1");
  // Both comments are 11 characters long and the file's own signature is untouched, so only the
  // second signature, the one that covers the comment, can notice the change.
  swapped_comment.replace(swapped_comment.find("timestamp:1"), 11, "timestamp:2");
  EXPECT_EQ(verify(swapped_comment).error(), "trusted comment signature verification failed");
  EXPECT_TRUE(
      verify(test::MinisignKeys::generate().sign(data)).error().starts_with("the signature was made with another key"));
  // Same key id, other key: the id alone proves nothing.
  auto impostor = test::MinisignKeys::generate();
  // With the ids equal, the key comparison passes and the signature itself has to fail, hence a
  // different error from the one above.
  impostor.key_id = keys.key_id;
  EXPECT_EQ(verify(impostor.sign(data)).error(), "signature verification failed");
  for (const char* bad : {"", "untrusted comment: x\nAAAA\ntrusted comment: y\nAAAA\n", "garbage\n\n\n\n"})
    EXPECT_TRUE(verify(bad).error().starts_with("invalid signature: ")) << bad;
  for (const char* bad : {"", "RWQ", "not base64 at all!"})
    EXPECT_TRUE(parse_minisign_public_key(bad).error().starts_with("invalid public key: ")) << bad;
}

TEST(Minisign, CrossCheckedWithTheMinisignProgram) {
  if (!platform::find_on_path("minisign")) GTEST_SKIP() << "minisign is not installed (scripts/setup.sh --tests)";
  test::TempHome home;
  const fs::path file = home.path() / "package.deb", pub = home.path() / "key.pub", sec = home.path() / "key.sec";
  test::write_file(file, "a package\n" + std::string(70000, 'p'));
  auto run = [](std::vector<std::string> argv) {
    // A program that could not be run gives -1, which cannot be mistaken for the exit status 0 of
    // success.
    auto r = platform::run_program(argv, std::chrono::seconds(60));
    return r.ok() ? *r : -1;
  };
  // The -W option creates a key without a password, so no prompt can hold up the test.
  ASSERT_EQ(run({"minisign", "-G", "-W", "-p", pub.string(), "-s", sec.string()}), 0);
  const std::string pub_text = test::read_file(pub);
  // The key follows the comment line: 56 base64 characters hold 42 bytes, which are 2 for the
  // algorithm, 8 for the key id and 32 for the key.
  const auto key_line = pub_text.substr(pub_text.find('\n') + 1, 56);
  const auto key = parse_minisign_public_key(key_line);
  ASSERT_TRUE(key.ok()) << key.error();
  const auto key_from_file = parse_minisign_public_key(test::base64(pub_text));
  ASSERT_TRUE(key_from_file.ok());
  EXPECT_EQ(key_from_file->key, key->key);

  // Its signatures, prehashed and legacy, pass our check; a changed file does not.
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    const fs::path sig = home.path() / (legacy ? "legacy.minisig" : "pre.minisig");
    std::vector<std::string> argv = {"minisign",    "-S", "-s",         sec.string(), "-m",
                                     file.string(), "-x", sig.string(), "-t",         "release 0.2.0"};
    if (legacy) argv.push_back("-l");
    ASSERT_EQ(run(argv), 0);
    auto parsed = parse_minisign_signature(test::read_file(sig));
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(parsed->prehashed, !legacy);
    EXPECT_EQ(parsed->trusted_comment, "release 0.2.0");
    EXPECT_TRUE(verify_minisign_file(file, *parsed, *key).ok());
    const fs::path changed = home.path() / "changed.deb";
    // A single added space is enough to make the signature fail.
    test::write_file(changed, test::read_file(file) + " ");
    EXPECT_FALSE(verify_minisign_file(changed, *parsed, *key).ok());
  }

  // Our test signer's signatures pass the program's check, and a changed file fails it.
  const auto keys = test::MinisignKeys::generate();
  const fs::path ours = home.path() / "ours.minisig";
  test::write_file(ours, keys.sign(test::read_file(file)));
  EXPECT_EQ(run({"minisign", "-V", "-q", "-P", keys.public_key_line(), "-m", file.string(), "-x", ours.string()}), 0);
  // Here the file stays the same and the signature is made over different bytes, which has the
  // same effect as changing the file.
  test::write_file(ours, keys.sign(test::read_file(file) + "?"));
  EXPECT_NE(run({"minisign", "-V", "-q", "-P", keys.public_key_line(), "-m", file.string(), "-x", ours.string()}), 0);
}
