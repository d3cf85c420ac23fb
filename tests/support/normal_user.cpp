/*
 * Starts the current test executable again through setpriv under an unused uid and gathers its
 * output. The run function first checks root, the group, setpriv and its own path, and returns
 * with a reason at the first one lacking. The other two functions work on the returned text: one
 * judges it by Google Test's result markers, the other rewords it for display.
 */
#include "normal_user.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "platform/process.h"

namespace fs = std::filesystem;

namespace tessary::test {

namespace {

// The run uses one number as both uid and gid, so it must be free among users and groups alike.
bool id_is_used(uid_t id) {
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* pw_found = nullptr;
  group gr{};
  group* gr_found = nullptr;
  ::getpwuid_r(id, &pw, buffer.data(), buffer.size(), &pw_found);
  if (pw_found != nullptr) return true;
  ::getgrgid_r(id, &gr, buffer.data(), buffer.size(), &gr_found);
  return gr_found != nullptr;
}

}  // namespace

NormalUserRun run_self_as_normal_user(const std::string& group_name, const std::string& filter) {
  NormalUserRun run;
  if (::geteuid() != 0) {
    run.unavailable = "switching to another user needs root (these cases ran as this user already)";
    return run;
  }
  std::vector<char> buffer(16384);
  group gr{};
  group* found = nullptr;
  if (::getgrnam_r(group_name.c_str(), &gr, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    run.unavailable = "there is no group " + group_name;
    return run;
  }
  const gid_t gid = found->gr_gid;
  const auto setpriv = platform::find_on_path("setpriv");
  if (!setpriv) {
    run.unavailable = "setpriv (util-linux) is not installed";
    return run;
  }
  std::error_code ec;
  // Resolved here because inside the child the link would name setpriv.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    run.unavailable = "this program's path is unknown: " + ec.message();
    return run;
  }
  uid_t uid = 61000;
  while (id_is_used(uid) && uid < 65000) ++uid;
  run.uid = uid;
  const std::string id = std::to_string(uid);
  auto ran = platform::run_process(
      {*setpriv,
       {"--reuid=" + id, "--regid=" + id, "--groups=" + std::to_string(gid), "--inh-caps=-all", "--bounding-set=-all",
        "--", self.string(), "--gtest_filter=" + filter, "--gtest_color=no"},
       {},
       std::chrono::minutes(4)});
  if (!ran) {
    run.unavailable = "setpriv could not be started: " + ran.error();
    return run;
  }
  run.exit_code = ran->exit_code;
  run.output = ran->out + ran->err;
  return run;
}

// The count catches a filter that matches too little: with 3 expected, "[  PASSED  ] 2 tests"
// fails despite exit code 0.
bool all_passed(const NormalUserRun& run, int expected) {
  return run.exit_code == 0 && run.output.find("[  SKIPPED ]") == std::string::npos &&
         run.output.find("[  FAILED  ]") == std::string::npos &&
         run.output.find("[  PASSED  ] " + std::to_string(expected) + " test") != std::string::npos;
}

std::string shown_output(const NormalUserRun& run) {
  std::string out = run.output;
  const std::string marker = "[  SKIPPED ]";
  // The replacement does not contain the marker, so searching on from the same place comes to an
  // end.
  for (auto at = out.find(marker); at != std::string::npos; at = out.find(marker, at))
    out.replace(at, marker.size(), "[ (skipped) ]");
  return out;
}

}  // namespace tessary::test
