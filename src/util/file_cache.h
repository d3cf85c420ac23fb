#pragma once
// A small file's interpreted contents kept between reads, checked against the file with one stat per use.
//
// The file counts as unchanged while its device, inode, size, modification and status-change times (with
// nanoseconds) stay the same. A rename over it (every state-file write) gives a new inode; an edit in place
// moves the times. File times come from a coarse clock, so two edits in one tick with the same size would look
// alike: an entry is only trusted once its file's last status change lies `settle` before the moment it was
// read (a changed file is read again on every use until then, as git does with racily clean entries).

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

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

  explicit FileCache(Interpret interpret, std::chrono::milliseconds settle = DEFAULT_SETTLE)
      : interpret_(std::move(interpret)), settle_(settle) {}

  // The file at `path` as it stands: the kept entry when the file did not change, else a fresh read. A missing
  // or unreadable file is never kept.
  std::shared_ptr<const Entry> get(const std::filesystem::path& path) {
    const StampRead now = stamp_of(path);
    if (now.state != FileState::ok) {
      forget();
      return std::make_shared<const Entry>(Entry{now.state, now.error, interpret_(TextRead{now.state, {}, now.error})});
    }
    {
      std::lock_guard guard(mutex_);
      if (kept_ && trusted_ && kept_path_ == path && kept_stamp_ == now.stamp) return kept_;
    }
    const auto started = std::chrono::system_clock::now();
    StampedText fresh = read_stamped_text(path);
    auto entry = std::make_shared<const Entry>(Entry{fresh.read.state, fresh.read.error, interpret_(fresh.read)});
    std::lock_guard guard(mutex_);
    ++reads_;
    if (fresh.read.state != FileState::ok) {
      kept_.reset();
      return entry;
    }
    kept_ = entry;
    kept_path_ = path;
    kept_stamp_ = fresh.stamp;
    trusted_ = settled(fresh.stamp, started);
    return entry;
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

  Interpret interpret_;
  std::chrono::milliseconds settle_;
  mutable std::mutex mutex_;
  std::shared_ptr<const Entry> kept_;
  std::filesystem::path kept_path_;
  FileStamp kept_stamp_;
  bool trusted_ = false;
  std::size_t reads_ = 0;
};

}  // namespace tessary::util
