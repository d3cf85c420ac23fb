#include "util/file_watch.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

namespace fs = std::filesystem;

namespace tessary::util {

namespace {

// Folders on the way: their entries coming, going or changing, and the folder itself going away. Added to what
// a folder is watched for already, as one folder can be on the way to one file and hold another.
constexpr std::uint32_t PATH_MASK = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF |
                                    IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_MASK_ADD;
// The file's own folder also reports edits in place (of a file put there since the file itself was watched).
constexpr std::uint32_t FOLDER_MASK = PATH_MASK | IN_MODIFY | IN_CLOSE_WRITE;
// The file itself, which sees edits made through another hard link too. Never opening or reading: the node's
// own reads would then count as changes.
constexpr std::uint32_t FILE_MASK =
    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW;

constexpr std::size_t READ_BUFFER = 16 * 1024;
constexpr std::size_t LARGEST_NOTICE = sizeof(inotify_event) + NAME_MAX + 1;

// File systems whose every change goes through this kernel, so that a change always raises a notice.
bool is_local(const fs::path& folder) {
  struct statfs fs {};
  if (::statfs(folder.c_str(), &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
    case 0x2fc12fc1:  // zfs
      return true;
    default: return false;
  }
}

// This thread's current request: whether, and when, it took in the notices.
struct RequestLook {
  int depth = 0;
  bool looked = false;
  std::chrono::steady_clock::time_point at{};
};
thread_local RequestLook request_look;

// A forked child shares the parent's notice queue: a notice it read would be lost to the parent.
std::atomic<bool> in_forked_child{false};

}  // namespace

FileWatch& FileWatch::shared() {
  // Never destroyed: cached files may be read while the process exits.
  static FileWatch* const watch = new FileWatch();
  return *watch;
}

FileWatch::FileWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  static const bool watching_forks = ::pthread_atfork(nullptr, nullptr, [] { in_forked_child = true; }) == 0;
  if (!watching_forks && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

FileWatch::~FileWatch() {
  if (fd_ >= 0) ::close(fd_);
}

FileWatch::RequestScope::RequestScope() {
  if (request_look.depth++ == 0) request_look.looked = false;
}

FileWatch::RequestScope::~RequestScope() { --request_look.depth; }

std::uint64_t FileWatch::looks() const {
  std::lock_guard guard(mutex_);
  return looks_;
}

std::optional<std::uint64_t> FileWatch::current(const fs::path& file) {
  if (fd_ < 0 || in_forked_child) return std::nullopt;
  take_in_if_due();
  std::lock_guard guard(mutex_);
  Watched& watched = files_[file];
  if (watched.checked_at != changes_) set_up(file, watched);
  if (!watched.watchable) return std::nullopt;
  return changes_;
}

void FileWatch::take_in_if_due() {
  RequestLook& look = request_look;
  const auto now = std::chrono::steady_clock::now();
  if (look.depth > 0 && look.looked && now - look.at < RECHECK_AFTER) return;
  take_in();
  if (look.depth > 0) {
    look.looked = true;
    look.at = now;
  }
}

// Under the lock, so that a thread that finds nothing queued knows that no other thread holds notices it has
// read but not yet counted.
void FileWatch::take_in() {
  std::lock_guard guard(mutex_);
  if (names_.empty()) return;  // nothing watched yet: the first use sets the watches up
  alignas(inotify_event) char buffer[READ_BUFFER];
  bool changed = false;
  while (true) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    ++looks_;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) changed = true;  // cannot tell: everything may have changed
      break;
    }
    for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
      const auto* notice = reinterpret_cast<const inotify_event*>(buffer + at);
      at += sizeof(inotify_event) + notice->len;
      if (notice->mask & IN_Q_OVERFLOW) {
        changed = true;
        continue;
      }
      const auto it = names_.find(notice->wd);
      if (it == names_.end()) continue;
      if (notice->mask & IN_IGNORED) {  // the watch is gone (its object deleted or unmounted)
        names_.erase(it);
        changed = true;
        continue;
      }
      // About the watched object itself, or about an entry of a folder that a watched path goes through.
      if (notice->len == 0 || it->second.count(std::string(notice->name)) > 0) changed = true;
    }
    // A read that left room took in everything queued when it started.
    if (static_cast<std::size_t>(n) + LARGEST_NOTICE <= sizeof buffer) break;
  }
  if (changed) ++changes_;
}

// Watches every folder of the path for the next component's name, then the file itself. The folder is watched
// before its entry is looked at, so a change in between raises a notice. A missing component is fine: the
// deepest folder there is reports its coming.
void FileWatch::set_up(const fs::path& file, Watched& watched) {
  watched.watchable = false;
  watched.checked_at = changes_;
  if (!file.is_absolute() || file.lexically_normal() != file || !file.has_filename()) return;
  fs::path folder = file.root_path();
  const fs::path relative = file.relative_path();
  auto part = relative.begin();
  while (part != relative.end()) {
    const std::string name = part->string();
    const bool last = std::next(part) == relative.end();
    if (!is_local(folder) || !add(folder, last ? FOLDER_MASK : PATH_MASK, name)) return;
    const fs::path entry = folder / name;
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) {
      watched.watchable = errno == ENOENT;
      return;
    }
    if (S_ISLNK(st.st_mode)) return;  // its target's changes raise no notice here
    if (!last && !S_ISDIR(st.st_mode)) {
      watched.watchable = true;  // the file cannot exist until this entry is replaced, which the folder reports
      return;
    }
    if (last) {
      watched.watchable = add(entry, FILE_MASK, {});
      return;
    }
    folder = entry;
    ++part;
  }
}

bool FileWatch::add(const fs::path& target, std::uint32_t mask, const std::string& name) {
  const int wd = ::inotify_add_watch(fd_, target.c_str(), mask);
  if (wd < 0) return false;
  auto& names = names_[wd];
  if (!name.empty()) names.insert(name);
  return true;
}

}  // namespace tessary::util
