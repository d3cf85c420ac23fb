#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "platform/opener.h"
#include "temp_home.h"

using namespace tessary;
namespace fs = std::filesystem;

namespace {

// A stand-in xdg-open first on PATH that records its arguments, one per line, then renames the record into
// place so the test never reads half of it.
class RecordingOpener {
 public:
  explicit RecordingOpener(test::TempHome& home) : bin_(home.path() / "bin"), record_(home.path() / "opened") {
    test::write_file(bin_ / "xdg-open",
                     "#!/bin/sh\n"
                     "out=\"" + record_.string() + "\"\n"
                     "printf '%s\\n' \"$#\" > \"$out.tmp\"\n"
                     "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$out.tmp\"; done\n"
                     "mv \"$out.tmp\" \"$out\"\n");
    ::chmod((bin_ / "xdg-open").c_str(), 0755);
    home.set_env("PATH", bin_.string() + ":/usr/bin:/bin");
  }

  // What the last call received: the argument count, then each argument.
  std::string wait_for_record() {
    for (int i = 0; i < 500 && !fs::exists(record_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string got = test::read_file(record_);
    fs::remove(record_);
    return got;
  }

  const fs::path& bin() const { return bin_; }

 private:
  fs::path bin_;
  fs::path record_;
};

TEST(ShellOpener, TargetIsOneArgumentNeverAShellWord) {
  test::TempHome home;
  RecordingOpener opener(home);
  const std::string pwned = (home.path() / "pwned").string();
  const std::vector<std::string> targets = {
      "https://example.org/a?b=c&d=e#f",
      "/home/user/My Files/report (final).pdf",
      "/tmp/x; touch " + pwned,
      "$(touch " + pwned + ")",
      "`touch " + pwned + "`",
      "file:///tmp/a|b>c*",
  };
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    ASSERT_TRUE(platform::open_with_default_handler(target));
    EXPECT_EQ(opener.wait_for_record(), "1\n" + target + "\n");
  }
  EXPECT_FALSE(fs::exists(pwned));
}

TEST(ShellOpener, RefusedTargetsAndMissingHandler) {
  test::TempHome home;
  RecordingOpener opener(home);
  for (const std::string& target : {std::string(""), std::string("--help"), std::string("-x"),
                                   std::string("/tmp/a\0b", 8)}) {
    const auto result = platform::open_with_default_handler(target);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("open: ")) << result.error();
  }
  EXPECT_FALSE(fs::exists(home.path() / "opened"));

  home.set_env("PATH", (home.path() / "empty").string());
  const auto missing = platform::open_with_default_handler("/tmp");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "open: No such file or directory");
}

TEST(ShellOpener, ReplaceableSource) {
  std::vector<std::string> seen;
  platform::set_opener_source([&](const std::string& target) -> Result<void> {
    seen.push_back(target);
    return ok();
  });
  EXPECT_TRUE(platform::open_with_default_handler("https://example.org/"));
  EXPECT_FALSE(platform::open_with_default_handler("-rf"));  // refused before any source sees it
  platform::set_opener_source({});
  EXPECT_EQ(seen, std::vector<std::string>{"https://example.org/"});
}

}  // namespace
