#pragma once
// Change notices (inotify) for the few state files whose contents are kept between reads, so that a kept copy
// needs no stat per use.
//
// A watched file has a watch on every folder of its path (for the next component's name) and on the file
// itself; any notice that concerns one of them moves a process-wide change count. A kept copy read at count N
// stands as long as the count is still N after the notices queued so far were taken in. The kernel queues a
// notice within the system call that changes the file, so taking them in once per request is enough for the
// request to see every edit finished before it: a request takes them in at its first use of a watched file
// (and again when it has run longer than RECHECK_AFTER).
//
// Files the notices cannot vouch for are not watched (the caller stats them as before): a relative path, a path
// with a symbolic link in it, a file system that is not known to be local (a network file system changes
// without notices), or any failure to set the watches up. Nothing is watched in a forked child, which shares the
// parent's queue of notices.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace tessary::util {

class FileWatch {
 public:
  // A request may run long: after this, a use of a watched file takes in the notices again.
  static constexpr std::chrono::milliseconds RECHECK_AFTER{100};

  // The watch of the process (set up at first use).
  static FileWatch& shared();

  FileWatch();
  ~FileWatch();
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

  // The change count that a copy of `file` read now stands for, or none when the file is not watched. Takes in
  // the queued notices first, unless this thread did so within its current request.
  std::optional<std::uint64_t> current(const std::filesystem::path& file);

  // Marks one request on this thread: its uses of watched files share one look at the notices.
  class RequestScope {
   public:
    RequestScope();
    ~RequestScope();
    RequestScope(const RequestScope&) = delete;
    RequestScope& operator=(const RequestScope&) = delete;
  };

  // How many times the notices were read (tests).
  std::uint64_t looks() const;

 private:
  struct Watched {
    bool watchable = false;
    std::uint64_t checked_at = UINT64_MAX;  // the change count when the path was last set up
  };

  void take_in_if_due();
  void take_in();
  void set_up(const std::filesystem::path& file, Watched& watched);
  bool add(const std::filesystem::path& target, std::uint32_t mask, const std::string& name);

  int fd_ = -1;
  mutable std::mutex mutex_;
  std::uint64_t changes_ = 0;
  std::uint64_t looks_ = 0;
  std::map<int, std::set<std::string>> names_;  // per watch: the entry names that concern a watched file
  std::map<std::filesystem::path, Watched> files_;
};

}  // namespace tessary::util
