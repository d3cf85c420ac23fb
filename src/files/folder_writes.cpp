#include "files/folder_writes.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <vector>

#include "util/encoding.h"
#include "util/rooted_folder.h"

namespace fs = std::filesystem;

namespace tessary::files {

namespace {

std::error_code errno_code(int err) { return {err, std::generic_category()}; }
std::error_code last_error() { return errno_code(errno); }

// The process's umask, read without changing it (umask(2) can only be read by setting it).
mode_t process_umask() {
  static const mode_t mask = [] {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    return static_cast<mode_t>(022);
  }();
  return mask;
}

std::error_code write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

std::error_code copy_contents(int from, int to) {
  // In-kernel copy first; a pair of file systems that cannot do it falls back to a plain large-buffer copy.
  while (true) {
    const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1u << 30, 0);
    if (n == 0) return {};
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return last_error();
    break;
  }
  std::vector<char> buffer(1u << 20);
  while (true) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (auto e = write_all(to, buffer.data(), static_cast<std::size_t>(n))) return e;
  }
}

// Copies `source` to a new hidden file inside `folder` (for a source on another file system); the name of the
// copy, from which the caller then renames within the folder.
std::error_code stage_copy(const fs::path& source, const FolderHandle& folder, std::string& staged) {
  const int from = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (from < 0) return last_error();
  std::error_code result;
  for (int attempt = 0; attempt < 16; ++attempt) {
    staged = ".tessary-upload-" + util::random_hex(8);
    const int to = ::openat(folder.get(), staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (to < 0) {
      result = last_error();
      if (errno == EEXIST) continue;
      break;
    }
    result = copy_contents(from, to);
    if (::close(to) != 0 && !result) result = last_error();
    if (result) ::unlinkat(folder.get(), staged.c_str(), 0);
    break;
  }
  ::close(from);
  return result;
}

// The source as (folder descriptor, name) pair for the renames: the staged copy when it had to be made.
struct Source {
  int dir = AT_FDCWD;
  std::string name;
  bool staged = false;
};

std::error_code prepare_source(const fs::path& source, const FolderHandle& folder, Source& out) {
  // A rename across file systems fails with EXDEV; find that out with a cheap device comparison first.
  struct stat src {
  }, dst{};
  if (::stat(source.c_str(), &src) != 0) return last_error();
  if (::fstat(folder.get(), &dst) != 0) return last_error();
  if (src.st_dev == dst.st_dev) {
    out = Source{AT_FDCWD, source.string(), false};
    return {};
  }
  std::string staged;
  if (auto e = stage_copy(source, folder, staged)) return e;
  out = Source{folder.get(), staged, true};
  return {};
}

void drop_source(const fs::path& source, const Source& s) {
  if (s.staged) ::unlinkat(s.dir, s.name.c_str(), 0);
  std::error_code ignored;
  fs::remove(source, ignored);
}

std::error_code set_mode(const Source& s, mode_t mode) {
  if (::fchmodat(s.dir, s.name.c_str(), mode, 0) != 0) return last_error();
  return {};
}

}  // namespace

bool is_single_component(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::error_code move_into_place(const fs::path& source, const FolderHandle& folder, const std::string& name) {
  if (!is_single_component(name)) return errno_code(EINVAL);
  mode_t mode = 0666 & ~process_umask();
  struct stat existing {};
  if (::fstatat(folder.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(existing.st_mode)) return errno_code(ELOOP);
    if (S_ISDIR(existing.st_mode)) return errno_code(EISDIR);
    if (!S_ISREG(existing.st_mode)) return errno_code(EEXIST);
    // A file that could not be overwritten in place is not replaced either.
    if (::faccessat(folder.get(), name.c_str(), W_OK, AT_EACCESS) != 0) return last_error();
    mode = existing.st_mode & 07777;
  } else if (errno != ENOENT) {
    return last_error();
  }
  Source s;
  if (auto e = prepare_source(source, folder, s)) return e;
  std::error_code result = set_mode(s, mode);
  // A link put in place after the test above is replaced, not followed: rename never follows the target.
  if (!result && ::renameat(s.dir, s.name.c_str(), folder.get(), name.c_str()) != 0) result = last_error();
  if (result) drop_source(source, s);
  return result;
}

std::error_code move_into_new_name(const fs::path& source, const FolderHandle& folder, const std::string& name) {
  if (!is_single_component(name)) return errno_code(EINVAL);
  Source s;
  if (auto e = prepare_source(source, folder, s)) return e;
  std::error_code result = set_mode(s, 0666 & ~process_umask());
  if (!result) result = util::rename_no_replace(s.dir, s.name.c_str(), folder.get(), name.c_str());
  if (result) drop_source(source, s);
  return result;
}

Result<std::string, std::error_code> move_into_free_name(const fs::path& source, const FolderHandle& folder,
                                                         const std::string& name) {
  if (!is_single_component(name)) return errno_code(EINVAL);
  Source s;
  if (auto e = prepare_source(source, folder, s)) return e;
  if (auto e = set_mode(s, 0666 & ~process_umask())) {
    drop_source(source, s);
    return e;
  }
  auto placed = util::rename_to_free_name(s.dir, s.name, folder.get(), name, true);
  if (!placed) drop_source(source, s);
  return placed;
}

}  // namespace tessary::files
