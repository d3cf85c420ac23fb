/*
 * Fills numbered folders with equal small files, creating each file relative to its folder's open
 * descriptor so that the full path is not resolved again.
 */
#include "many_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace fs = std::filesystem;

namespace tessary::test {

bool write_many_files(const fs::path& root, std::size_t count, std::string_view bytes) {
  constexpr std::size_t PER_FOLDER = 1000;
  fs::create_directories(root);
  char name[32];
  // File numbers run on across folders: a count of 2500 makes d0000 to d0002, the last holding
  // f0002000 to f0002499.
  for (std::size_t folder = 0; folder * PER_FOLDER < count; ++folder) {
    std::snprintf(name, sizeof name, "d%04zu", folder);
    fs::create_directories(root / name);
    const int dir = ::open((root / name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    for (std::size_t i = folder * PER_FOLDER; i < std::min(count, (folder + 1) * PER_FOLDER); ++i) {
      std::snprintf(name, sizeof name, "f%07zu.txt", i);
      const int fd = ::openat(dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      // A short write counts as failure, while empty content succeeds because zero bytes written
      // equals the size.
      const bool written = fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
      if (fd >= 0) ::close(fd);
      if (!written) {
        ::close(dir);
        return false;
      }
    }
    ::close(dir);
  }
  return true;
}

}  // namespace tessary::test
