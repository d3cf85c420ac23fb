/*
 * Checks how a link, file path or network path reaches the desktop's opening program, and which
 * targets are refused first. A recording opener takes that program's place inside a temporary
 * home, and the tests compare its record, an argument count followed by the argument, with the
 * target. The last test swaps the opening step itself for a callback.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "platform/opener.h"
#include "recording_opener.h"
#include "temp_home.h"

using namespace tessary;
namespace fs = std::filesystem;

namespace {

using test::RecordingOpener;

TEST(ShellOpener, TargetIsOneArgumentNeverAShellWord) {
  test::TempHome home;
  RecordingOpener opener(home);
  const std::string pwned = (home.path() / "pwned").string();
  const std::vector<std::string> targets = {
      "https://example.org/a?b=c&d=e#f", "/home/user/My Files/report (final).pdf",
      "/tmp/x; touch " + pwned,          "$(touch " + pwned + ")",
      "`touch " + pwned + "`",           "file:///tmp/a|b>c*",
  };
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    ASSERT_TRUE(platform::open_with_default_handler(target));
    // The leading 1 is the argument count, so a target split at its spaces would give a different
    // record.
    EXPECT_EQ(opener.wait_for_record(), "1\n" + target + "\n");
  }
  EXPECT_FALSE(fs::exists(pwned));
}

TEST(ShellOpener, RefusedTargetsAndMissingHandler) {
  test::TempHome home;
  RecordingOpener opener(home);
  // The explicit length 8 keeps the zero byte inside the last string; without it the target would
  // be the ordinary path "/tmp/a".
  for (const std::string& target :
       {std::string(""), std::string("--help"), std::string("-x"), std::string("/tmp/a\0b", 8)}) {
    const auto result = platform::open_with_default_handler(target);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("open: ")) << result.error();
  }
  EXPECT_FALSE(fs::exists(home.path() / "opened"));

  // This directory is never created, so the lookup of the handler fails with the system's own
  // error text.
  home.set_env("PATH", (home.path() / "empty").string());
  const auto missing = platform::open_with_default_handler("/tmp");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "open: No such file or directory");
}

// A Windows network path means nothing to xdg-open; the file manager gets its smb:// address.
TEST(ShellOpener, NetworkPathsOpenAsSmbAddresses) {
  test::TempHome home;
  RecordingOpener opener(home);
  struct Case {
    std::string target, argument;
  };
  for (const auto& [target, argument] : std::vector<Case>{
           {"\\\\NAS\\Media", "smb://NAS/Media"},
           {"\\\\NAS", "smb://NAS"},
           {"\\\\192.168.1.5\\My Photos\\2024 #1\\", "smb://192.168.1.5/My%20Photos/2024%20%231"},
           {"smb://nas/media", "smb://nas/media"},
       }) {
    SCOPED_TRACE(target);
    ASSERT_TRUE(platform::open_with_default_handler(target));
    EXPECT_EQ(opener.wait_for_record(), "1\n" + argument + "\n");
  }
  // In order: no host, an empty host before a share, a user name, and a port.
  for (const std::string target : {"\\\\", "\\\\\\share", "\\\\user@nas\\share", "\\\\nas:445\\share"}) {
    SCOPED_TRACE(target);
    const auto refused = platform::open_with_default_handler(target);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("open: not a network path")) << refused.error();
  }
  EXPECT_FALSE(fs::exists(home.path() / "opened"));
}

TEST(ShellOpener, ReplaceableSource) {
  std::vector<std::string> seen;
  platform::set_opener_source([&](const std::string& target) -> Result<void> {
    seen.push_back(target);
    return ok();
  });
  EXPECT_TRUE(platform::open_with_default_handler("https://example.org/"));
  EXPECT_FALSE(platform::open_with_default_handler("-rf"));  // refused before any source sees it
  // The callback refers to the local vector, so it must be replaced before the test returns.
  platform::set_opener_source({});
  EXPECT_EQ(seen, std::vector<std::string>{"https://example.org/"});
}

}  // namespace
