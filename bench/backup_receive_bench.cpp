// Driver for bench/backup_receive.sh: times one apply of a delta archive on the receiving side.
//   tessary-backup-receive-bench archive <archive> <delta>   merge into an existing archive
//   tessary-backup-receive-bench folder <folder> <delta>     extract into a folder
// Prints "<files applied> <seconds> <peak RSS KiB>". Uses the data folder of $HOME (the script points it at a
// scratch folder).

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "backup/received.h"

using namespace tessary;

namespace {

// VmHWM: unlike the rusage figure it starts afresh at exec, so it does not count the process that started us.
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || (std::string(argv[1]) != "archive" && std::string(argv[1]) != "folder")) {
    std::fprintf(stderr, "usage: %s archive|folder <target> <delta>\n", argv[0]);
    return 2;
  }
  const bool archive_form = std::string(argv[1]) == "archive";
  const auto start = std::chrono::steady_clock::now();
  const auto applied = backup::apply_backup_delta(argv[2], argv[3], {}, archive_form, std::nullopt);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!applied) {
    std::fprintf(stderr, "apply failed: %s\n", applied.error().text.c_str());
    return 1;
  }
  std::printf("%llu %.3f %ld\n", static_cast<unsigned long long>(applied->applied), seconds, peak_rss_kib());
  return 0;
}
