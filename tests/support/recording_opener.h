#pragma once
// A stand-in xdg-open first on PATH that records its arguments, one per line, then renames the record into
// place so the test never reads half of it. The real opener runs it, so what it records is exactly the
// argument vector the desktop's handler would get.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "temp_home.h"

namespace tessary::test {

class RecordingOpener {
 public:
  explicit RecordingOpener(TempHome& home) : bin_(home.path() / "bin"), record_(home.path() / "opened") {
    write_file(bin_ / "xdg-open",
               "#!/bin/sh\n"
               "out=\"" +
                   record_.string() +
                   "\"\n"
                   "printf '%s\\n' \"$#\" > \"$out.tmp\"\n"
                   "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$out.tmp\"; done\n"
                   "mv \"$out.tmp\" \"$out\"\n");
    ::chmod((bin_ / "xdg-open").c_str(), 0755);
    home.set_env("PATH", bin_.string() + ":/usr/bin:/bin");
  }

  // What the last call received: the argument count, then each argument; empty when nothing ran.
  std::string wait_for_record() {
    for (int i = 0; i < 500 && !std::filesystem::exists(record_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string got = read_file(record_);
    std::filesystem::remove(record_);
    return got;
  }

  // Whether the opener ran at all (no waiting: for requests refused before it).
  bool ran() const { return std::filesystem::exists(record_); }

  const std::filesystem::path& bin() const { return bin_; }

 private:
  std::filesystem::path bin_;
  std::filesystem::path record_;
};

}  // namespace tessary::test
