#pragma once
// A small file's interpreted contents kept between reads.
//
// A file the process-wide FileWatch vouches for is not looked at again until a change notice concerns it (a
// missing file is kept then too). Any other file is checked with one stat per use: it counts as unchanged while
// its device, inode, size, modification and status-change times (with nanoseconds) stay the same. A rename over it (every state-file write) gives a new inode; an edit in place
// moves the times. File times come from a coarse clock, so two edits in one tick with the same size would look
// alike: an entry is only trusted once its file's last status change lies `settle` before the moment it was
// read (a changed file is read again on every use until then, as git does with racily clean entries).

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "util/file_watch.h"
#include "util/json_store.h"

namespace tessary::util {

// How long after its last change a file's stamp is taken as final. Two seconds cover the coarsest file times
// in use (whole seconds, and two seconds on FAT).
inline constexpr std::chrono::milliseconds DEFAULT_SETTLE{2000};

template <class Value>
class FileCache {
 public:
  struct Entry {
    FileState state = FileState::missing;
    std::string error;  // the system's words when unreadable
    Value value;        // the interpretation of what was read (of an empty read when not ok)
  };
  using Interpret = std::function<Value(const TextRead&)>;

  // `watch`: none to check every use with a stat.
  explicit FileCache(Interpret interpret, std::chrono::milliseconds settle = DEFAULT_SETTLE,
                     FileWatch* watch = &FileWatch::shared())
      : interpret_(std::move(interpret)), settle_(settle), watch_(watch) {}

  // The file at `path` as it stands: the kept entry when the file did not change, else a fresh read. An
  // unreadable file is never kept, nor a missing one that is not watched.
  std::shared_ptr<const Entry> get(const std::filesystem::path& path) {
    if (watch_ != nullptr)
      if (const std::optional<std::uint64_t> count = watch_->current(path)) return get_watched(path, *count);
    const StampRead now = stamp_of(path);
    if (now.state != FileState::ok) {
      forget();
      return std::make_shared<const Entry>(Entry{now.state, now.error, interpret_(TextRead{now.state, {}, now.error})});
    }
    {
      std::lock_guard guard(mutex_);
      if (kept_ && trusted_ && kept_path_ == path && kept_stamp_ == now.stamp) return kept_;
    }
    return read_and_keep(path, std::nullopt);
  }

  // Drops the kept entry (after this process wrote the file, so the next use reads it).
  void forget() {
    std::lock_guard guard(mutex_);
    kept_.reset();
  }

  // How many times the file was actually read (tests).
  std::size_t reads() const {
    std::lock_guard guard(mutex_);
    return reads_;
  }

 private:
  bool settled(const FileStamp& stamp, std::chrono::system_clock::time_point read_at) const {
    const auto changed =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(stamp.changed.tv_sec) + std::chrono::nanoseconds(stamp.changed.tv_nsec)));
    return changed + settle_ <= read_at;
  }

  // The kept entry stands while no notice concerned the file since `count`, whatever its stamp says.
  std::shared_ptr<const Entry> get_watched(const std::filesystem::path& path, std::uint64_t count) {
    {
      std::lock_guard guard(mutex_);
      if (kept_ && kept_count_ == count && kept_path_ == path) return kept_;
    }
    return read_and_keep(path, count);
  }

  // A fresh read, kept unless unreadable (or, when not watched, missing). `count`: the change count it stands
  // for when watched.
  std::shared_ptr<const Entry> read_and_keep(const std::filesystem::path& path, std::optional<std::uint64_t> count) {
    const auto started = std::chrono::system_clock::now();
    StampedText fresh = read_stamped_text(path);
    auto entry = std::make_shared<const Entry>(Entry{fresh.read.state, fresh.read.error, interpret_(fresh.read)});
    const bool ok = fresh.read.state == FileState::ok;
    std::lock_guard guard(mutex_);
    ++reads_;
    if (count ? fresh.read.state == FileState::unreadable : !ok) {
      kept_.reset();
      return entry;
    }
    kept_ = entry;
    kept_path_ = path;
    kept_count_ = count;
    kept_stamp_ = fresh.stamp;
    trusted_ = ok && settled(fresh.stamp, started);  // a missing file's stamp says nothing
    return entry;
  }

  Interpret interpret_;
  std::chrono::milliseconds settle_;
  FileWatch* watch_;
  mutable std::mutex mutex_;
  std::shared_ptr<const Entry> kept_;
  std::filesystem::path kept_path_;
  std::optional<std::uint64_t> kept_count_;  // the change count it was read at, when watched
  FileStamp kept_stamp_;
  bool trusted_ = false;
  std::size_t reads_ = 0;
};

}  // namespace tessary::util
