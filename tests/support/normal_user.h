#pragma once
// Runs cases of this very test program again as an unprivileged user: a uid that no account uses, with its own
// gid and one supplementary group (for the Samba cases, `sambashare`), every capability dropped. Needs root to
// switch users (CI is root); where it cannot be done, `unavailable` says why and the caller skips.

#include <sys/types.h>

#include <optional>
#include <string>

namespace tessary::test {

struct NormalUserRun {
  std::optional<std::string> unavailable;  // why the cases could not be run so
  uid_t uid = 0;
  int exit_code = -1;
  std::string output;  // standard output and standard error of the run
};

// Runs this program with `--gtest_filter=<filter>` as a fresh unprivileged uid in `group`.
NormalUserRun run_self_as_normal_user(const std::string& group, const std::string& filter);

// Whether the output of a run says that every selected case ran and passed: none skipped, none failed, and
// `expected` cases in all.
bool all_passed(const NormalUserRun& run, int expected);

// The run's output to show in a failure: its skip markers reworded, so that ctest does not take the failure of
// the outer case for a skip.
std::string shown_output(const NormalUserRun& run);

}  // namespace tessary::test
