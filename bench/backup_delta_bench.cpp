// Driver for bench/backup_delta.sh and bench/zip_load.sh: times the sending side's scan and delta build, and the
// folder archive a zip download serves, on a tree.
//   tessary-backup-bench delta <root>    scan, everything changed, delta archive; prints
//                                         "<files> <bytes> <seconds> <archive bytes> <peak RSS KiB>"
//   tessary-backup-bench rescan <root>   state saved from one scan, then scan + state + changed list timed;
//                                         prints "<files> <changed> <seconds> <peak RSS KiB>"
//   tessary-backup-bench zip <root> <archive>   the folder archive of a download; prints
//                                         "<seconds> <archive bytes> <peak RSS KiB>"
// delta and rescan also print the time of each phase on standard error, for a look by hand.
// Uses the data folder of $HOME (the script points it at a scratch folder).

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "backup/delta.h"
#include "files/zip_folder.h"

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

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "zip") {
    const auto start = std::chrono::steady_clock::now();
    const auto zipped = files::zip_folder(argv[2], argv[3]);
    const double seconds = since(start);
    if (!zipped) {
      std::fprintf(stderr, "zip failed: %s\n", zipped.error().c_str());
      return 1;
    }
    std::printf("%.3f %llu %ld\n", seconds, static_cast<unsigned long long>(std::filesystem::file_size(argv[3])),
                peak_rss_kib());
    return 0;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s delta|rescan <root>, or zip <root> <archive>\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const std::filesystem::path root = argv[2];
  if (mode == "delta") {
    const auto start = std::chrono::steady_clock::now();
    const auto scan = backup::scan_source_folder(root);
    const auto changed = backup::compute_changed_files(scan.files, {});
    const double scanned = since(start);
    const auto delta = backup::build_delta_zip(root, changed, "bench");
    const double seconds = since(start);
    std::fprintf(stderr, "scan %.3f s, archive %.3f s\n", scanned, seconds - scanned);
    if (!delta) {
      std::fprintf(stderr, "delta failed: %s\n", delta.error().c_str());
      return 1;
    }
    std::uint64_t bytes = 0;
    for (const auto& [key, meta] : scan.files) bytes += meta.size;
    std::printf("%zu %llu %.3f %llu %ld\n", changed.size(), static_cast<unsigned long long>(bytes), seconds,
                static_cast<unsigned long long>(std::filesystem::file_size(delta->path)), peak_rss_kib());
    std::filesystem::remove(delta->path);
    return 0;
  }
  if (mode == "rescan") {
    backup::save_backup_state("bench", "dest", backup::scan_source_folder(root).files);
    const auto start = std::chrono::steady_clock::now();
    const auto scan = backup::scan_source_folder(root);
    const double scanned = since(start);
    const auto old_state = backup::load_backup_state("bench", "dest");
    const double loaded = since(start);
    const auto changed = backup::compute_changed_files(scan.files, old_state);
    const double seconds = since(start);
    std::fprintf(stderr, "scan %.3f s, state %.3f s, changed %.3f s\n", scanned, loaded - scanned, seconds - loaded);
    std::printf("%zu %zu %.3f %ld\n", scan.files.size(), changed.size(), seconds, peak_rss_kib());
    return 0;
  }
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
