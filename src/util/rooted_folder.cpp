#include "util/rooted_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>

#include <fmt/format.h>

#include "util/encoding.h"

namespace fs = std::filesystem;

namespace tessary::util {

namespace {

// As path resolution allows (MAXSYMLINKS).
constexpr int MAX_LINKS = 40;

std::error_code errno_code(int err) { return {err, std::generic_category()}; }
std::error_code last_error() { return errno_code(errno); }

bool is_single_component(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::vector<std::string> components_of(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    const std::string text = part.native();
    if (text.empty() || text == ".") continue;
    out.push_back(text);
  }
  return out;
}

// O_PATH: walking through a folder needs only the right to search it, as path lookup does.
int open_dir_at(int dirfd, const char* name) {
  int fd;
  do {
    fd = ::openat(dirfd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && errno == ENOTDIR) {
    // A link refused by O_NOFOLLOW reads as "not a folder" here; say what it is.
    struct stat st {};
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      errno = ELOOP;
    else
      errno = ENOTDIR;
  }
  return fd;
}

Result<UniqueFd, std::error_code> step_into(int dirfd, const std::string& name, bool create) {
  int fd = open_dir_at(dirfd, name.c_str());
  if (fd < 0 && errno == ENOENT && create) {
    if (::mkdirat(dirfd, name.c_str(), 0777) != 0 && errno != EEXIST) return last_error();
    fd = open_dir_at(dirfd, name.c_str());
  }
  if (fd < 0) return last_error();
  return UniqueFd(fd);
}

std::optional<fs::path> proc_path(int fd) {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (ec || !p.is_absolute()) return std::nullopt;
  return p;
}

fs::path path_of_fd(int fd, const fs::path& fallback) { return proc_path(fd).value_or(fallback); }

// One name still to walk; `from_link` when it comes from a link's target.
struct Pending {
  std::string name;
  bool from_link = false;
};

void push_front_components(std::deque<Pending>& pending, std::string_view text, bool from_link) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const auto slash = text.find('/', pos);
    const auto end = slash == std::string_view::npos ? text.size() : slash;
    parts.emplace_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.push_front(Pending{std::move(*it), from_link});
}

// Removes the folder `name` in the open folder `parent` with everything beneath it, depth first, through
// descriptors and never following a link. Stops at the first failure.
int remove_tree(int parent, const std::string& name) {
  const UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return errno;
  int err = 0;
  const auto names = list_names(fd.get(), &err);
  for (const auto& entry : names) {
    if (err != 0) break;
    struct stat st {};
    if (::fstatat(fd.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) err = errno;
      continue;
    }
    if (S_ISDIR(st.st_mode))
      err = remove_tree(fd.get(), entry.name);
    else if (::unlinkat(fd.get(), entry.name.c_str(), 0) != 0 && errno != ENOENT)
      err = errno;
  }
  if (err != 0) return err;
  return ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

}  // namespace

// One walk from a rooted folder: the folders entered below the root, each with its name in the one before.
class RootedWalk {
 public:
  RootedWalk(const RootedFolder& root, std::string_view relative) : root_(root) {
    if (relative.starts_with('/')) {
      absolute_ = true;
      pending_.push_back(Pending{std::string(relative), false});
    } else {
      push_front_components(pending_, relative, false);
    }
  }

  int current() const { return levels_.empty() ? root_.fd() : levels_.back().fd.get(); }

  // Enters every folder the path names; with `stop_before_last`, the last name is left in `last` (empty when
  // the path ends on a folder: nothing, ".", "..").
  std::error_code run(bool create, bool stop_before_last, std::string& last) {
    last.clear();
    if (absolute_) {
      absolute_ = false;
      const std::string text = std::move(pending_.front().name);
      pending_.pop_front();
      if (auto e = enter_absolute(text, false)) return e;
    }
    while (!pending_.empty()) {
      std::string name = std::move(pending_.front().name);
      const bool from_link = pending_.front().from_link;
      pending_.pop_front();
      if (name.empty() || name == ".") continue;
      if (name == "..") {
        if (levels_.empty()) return errno_code(EXDEV);
        levels_.pop_back();
        continue;
      }
      if (name.find('\0') != std::string::npos) return errno_code(ENOENT);
      if (stop_before_last && pending_.empty()) {
        last = std::move(name);
        return {};
      }
      // A link whose target is missing is never made real by creating its target.
      auto next = step_into(current(), name, create && !from_link);
      if (!next && from_link && next.error() == std::errc::no_such_file_or_directory) return errno_code(ENOLINK);
      if (!next) {
        if (next.error() != std::errc::too_many_symbolic_link_levels) return next.error();
        if (auto e = follow(name)) return e;
        continue;
      }
      levels_.push_back(Level{std::move(*next), std::move(name)});
    }
    return {};
  }

  // Replaces the link `name` in the current folder by its target's components.
  std::error_code follow(const std::string& name) {
    if (++links_ > MAX_LINKS) return errno_code(ELOOP);
    std::string target(4096, '\0');
    const ssize_t n = ::readlinkat(current(), name.c_str(), target.data(), target.size());
    if (n < 0) return last_error();
    if (static_cast<std::size_t>(n) >= target.size()) return errno_code(ENAMETOOLONG);
    target.resize(static_cast<std::size_t>(n));
    if (target.empty()) return errno_code(ENOENT);
    if (target.front() == '/') return enter_absolute(target, true);
    push_front_components(pending_, target, true);
    return {};
  }

  // An absolute path counts only when it lies under the root's path: the walk starts over from the root.
  std::error_code enter_absolute(const std::string& text, bool from_link) {
    const fs::path normal = fs::path(text).lexically_normal();
    if (!path_starts_with(normal, root_.path())) return errno_code(EXDEV);
    levels_.clear();
    const fs::path rest = normal.lexically_relative(root_.path());
    std::vector<std::string> parts;
    for (const auto& part : rest) parts.push_back(part.native());
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending_.push_front(Pending{*it, from_link});
    return {};
  }

  bool at_root() const { return levels_.empty(); }
  // The folder reached, as a descriptor of its own.
  Result<UniqueFd, std::error_code> take_current() {
    if (!levels_.empty()) {
      UniqueFd fd = std::move(levels_.back().fd);
      levels_.pop_back();
      return fd;
    }
    const int fd = ::fcntl(root_.fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return last_error();
    return UniqueFd(fd);
  }
  // The folder reached, as an entry of the folder before it (never the root).
  Result<EntryPlace, std::error_code> current_as_entry() {
    if (levels_.empty()) return errno_code(EBUSY);
    std::string name = std::move(levels_.back().name);
    levels_.pop_back();
    auto parent = take_current();
    if (!parent) return parent.error();
    return EntryPlace{std::move(*parent), std::move(name)};
  }

 private:
  struct Level {
    UniqueFd fd;
    std::string name;
  };
  const RootedFolder& root_;
  std::deque<Pending> pending_;
  std::vector<Level> levels_;
  int links_ = 0;
  bool absolute_ = false;
};

std::optional<fs::path> resolve_existing_prefix(const fs::path& path) {
  std::error_code ec;
  fs::path prefix = fs::absolute(path, ec);
  if (ec) prefix = path;
  std::vector<fs::path> missing;  // innermost first
  while (true) {
    const auto status = fs::symlink_status(prefix, ec);
    if (status.type() != fs::file_type::not_found) break;  // exists (a dangling link included) or unknowable
    const fs::path parent = prefix.parent_path();
    if (parent == prefix || parent.empty()) break;
    missing.push_back(prefix.filename());
    prefix = parent;
  }
  fs::path resolved = fs::canonical(prefix, ec);
  if (ec) return std::nullopt;
  // The missing tail is appended as it stands: normalising a ".." in it could step back into the resolved part.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    if (!it->empty() && *it != ".") resolved /= *it;
  return resolved;
}

bool path_starts_with(const fs::path& path, const fs::path& root) {
  const auto p = components_of(path);
  const auto r = components_of(root);
  if (r.size() > p.size()) return false;
  for (std::size_t i = 0; i < r.size(); ++i)
    if (p[i] != r[i]) return false;
  return true;
}

std::string numbered_file_name(std::string_view name, int n) {
  if (n == 0) return std::string(name);
  std::string_view stem = name;
  std::string_view suffix;
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos && dot != 0 && name != "..") {
    stem = name.substr(0, dot);
    suffix = name.substr(dot);
  }
  return fmt::format("{} ({}){}", stem, n, suffix);
}

std::error_code rename_no_replace(int from_dir, const char* from, int to_dir, const char* to) {
  if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return last_error();
  if (::linkat(from_dir, from, to_dir, to, 0) != 0) return last_error();
  ::unlinkat(from_dir, from, 0);
  return {};
}

Result<std::string, std::error_code> rename_to_free_name(int from_dir, const std::string& from, int to_dir,
                                                         const std::string& name, bool random_fallback) {
  auto try_name = [&](const std::string& candidate) {
    if (!is_single_component(candidate)) return errno_code(EINVAL);
    return rename_no_replace(from_dir, from.c_str(), to_dir, candidate.c_str());
  };
  std::error_code result;
  for (int n = 0; n <= UNIQUE_NAME_LIMIT; ++n) {
    std::string candidate = numbered_file_name(name, n);
    result = try_name(candidate);
    if (!result) return candidate;
    if (result != std::errc::file_exists) break;
  }
  if (!random_fallback) return result;
  if (result != std::errc::file_exists && result != std::errc::filename_too_long) return result;
  for (int attempt = 0; attempt < 16; ++attempt) {
    // A number past the counted ones, drawn at random: the same pattern, and practically never taken.
    const int n = UNIQUE_NAME_LIMIT + 1 + static_cast<int>(std::stoul(random_hex(3), nullptr, 16) % 90000000u);
    std::string candidate = numbered_file_name(name, n);
    result = try_name(candidate);
    if (!result) return candidate;
    if (result != std::errc::file_exists) break;
  }
  return result;
}

std::optional<fs::path> path_of(const UniqueFd& fd) { return proc_path(fd.get()); }

Result<UniqueFd, std::error_code> open_folder_at(int dirfd, const std::string& name, bool create) {
  if (!is_single_component(name)) return errno_code(EINVAL);
  return step_into(dirfd, name, create);
}

Result<RootedFolder, std::error_code> RootedFolder::open_no_follow(const fs::path& resolved, bool create) {
  if (!resolved.is_absolute()) return errno_code(EINVAL);
  const int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return last_error();
  UniqueFd current(root);
  fs::path reached = "/";
  for (const auto& part : resolved.relative_path()) {
    const std::string name = part.native();
    if (name.empty() || name == ".") continue;
    if (name == "..") return errno_code(EINVAL);
    auto next = step_into(current.get(), name, create);
    if (!next) return next.error();
    current = std::move(*next);
    reached /= name;
  }
  return RootedFolder(std::move(current), std::move(reached));
}

Result<RootedFolder, std::error_code> RootedFolder::open(const fs::path& path, bool create) {
  const auto resolved = resolve_existing_prefix(path);
  if (!resolved) return errno_code(ENOENT);
  return open_no_follow(*resolved, create);
}

Result<RootedFolder, std::error_code> RootedFolder::folder(std::string_view relative, bool create) const {
  RootedWalk walk(*this, relative);
  std::string last;
  if (auto e = walk.run(create, false, last)) return e;
  auto fd = walk.take_current();
  if (!fd) return fd.error();
  fs::path where = path_of_fd(fd->get(), path_ / fs::path(std::string(relative)).lexically_normal());
  return RootedFolder(std::move(*fd), std::move(where));
}

namespace {

// The regular file at `relative` in one system call, where the kernel itself keeps the whole resolution below
// `dirfd` (no "..", absolute or magic link out). None for anything it refuses (an absolute link, a missing file,
// a path too long, an older kernel) and for whatever is not a regular file: the walk then answers in its own
// words.
std::optional<OpenedFile> open_file_beneath(int dirfd, std::string_view relative) {
  // A NUL would cut the path short here; the walk refuses it.
  char path[PATH_MAX];
  if (relative.size() >= sizeof path || relative.find('\0') != std::string_view::npos) return std::nullopt;
  relative.copy(path, relative.size());
  path[relative.size()] = '\0';
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  UniqueFd fd(static_cast<int>(::syscall(SYS_openat2, dirfd, path, &how, sizeof how)));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Reads block, as below; O_NONBLOCK is the only status flag it was opened with.
  ::fcntl(fd.get(), F_SETFL, 0);
  return OpenedFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace

Result<OpenedFile, std::error_code> RootedFolder::open_file(std::string_view relative) const {
  if (auto file = open_file_beneath(fd_.get(), relative)) return std::move(*file);
  RootedWalk walk(*this, relative);
  std::string last;
  while (true) {
    if (auto e = walk.run(false, true, last)) return e;
    if (last.empty()) return errno_code(EISDIR);
    const int fd = ::openat(walk.current(), last.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
      if (errno != ELOOP) return last_error();
      if (auto e = walk.follow(last)) return e;
      continue;
    }
    UniqueFd file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return last_error();
    if (S_ISDIR(st.st_mode)) return errno_code(EISDIR);
    if (!S_ISREG(st.st_mode)) return errno_code(EINVAL);
    // Opened without blocking so a FIFO could not hold the open; reads of a regular file do block.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return OpenedFile{std::move(file), static_cast<std::uint64_t>(st.st_size)};
  }
}

Result<struct stat, std::error_code> RootedFolder::stat(std::string_view relative) const {
  RootedWalk walk(*this, relative);
  std::string last;
  while (true) {
    if (auto e = walk.run(false, true, last)) return e;
    struct stat st {};
    if (last.empty()) {
      if (::fstat(walk.current(), &st) != 0) return last_error();
      return st;
    }
    if (::fstatat(walk.current(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
    if (!S_ISLNK(st.st_mode)) return st;
    if (auto e = walk.follow(last)) return e;
  }
}

Result<EntryPlace, std::error_code> RootedFolder::entry(std::string_view relative) const {
  RootedWalk walk(*this, relative);
  std::string last;
  if (auto e = walk.run(false, true, last)) return e;
  if (last.empty()) return walk.current_as_entry();
  auto folder = walk.take_current();
  if (!folder) return folder.error();
  return EntryPlace{std::move(*folder), std::move(last)};
}

std::error_code RootedFolder::remove(std::string_view relative) const {
  auto place = entry(relative);
  if (!place) return place.error();
  return remove_entry(*place);
}

std::error_code remove_entry(const EntryPlace& entry) {
  const int dir = entry.folder.get();
  const std::string& name = entry.name;
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
  if (S_ISDIR(st.st_mode)) {
    if (const int err = remove_tree(dir, name)) return errno_code(err);
    return {};
  }
  if (::unlinkat(dir, name.c_str(), 0) != 0) return last_error();
  return {};
}

Result<void, std::error_code> RootedFolder::for_each_entry(
    const std::function<void(std::string_view name, const struct stat& info)>& visit) const {
  const int fd = ::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return last_error();
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    const auto e = last_error();
    ::close(fd);
    return e;
  }
  while (const dirent* d = ::readdir(stream)) {
    if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
    struct stat info {};
    if (::fstatat(fd, d->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    visit(d->d_name, info);
  }
  ::closedir(stream);
  return {};
}

Result<std::vector<FolderEntry>, std::error_code> RootedFolder::list() const {
  std::vector<FolderEntry> out;
  auto listed = for_each_entry([&](std::string_view name, const struct stat& info) {
    out.push_back(FolderEntry{std::string(name), info});
  });
  if (!listed) return listed.error();
  return out;
}

std::vector<ListedName> list_names(int fd) { return list_names(fd, nullptr); }

std::vector<ListedName> list_names(int fd, int* error) {
  std::vector<ListedName> out;
  const auto failed = [&] {
    if (error != nullptr) *error = errno;
    return out;
  };
  const int copy = ::dup(fd);
  if (copy < 0) return failed();
  DIR* stream = ::fdopendir(copy);
  if (stream == nullptr) {
    const int err = errno;
    ::close(copy);
    errno = err;
    return failed();
  }
  ::rewinddir(stream);
  errno = 0;
  while (const dirent* d = ::readdir(stream)) {
    if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) out.push_back({d->d_name, d->d_type});
    errno = 0;
  }
  if (errno != 0 && error != nullptr) *error = errno;
  ::closedir(stream);
  return out;
}

}  // namespace tessary::util
