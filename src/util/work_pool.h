#pragma once
// One process-wide set of threads for work that keeps a core busy (compressing archives). Its size follows the
// cores, capped, and every archive build shares it, so concurrent builds never add threads. Callers bound what
// they hand it: each keeps a fixed window of tasks in flight.

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tessary::util {

inline constexpr unsigned WORK_POOL_MAX_THREADS = 16;

class WorkPool {
 public:
  explicit WorkPool(unsigned threads);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // The pool of the process: one thread per core (at most WORK_POOL_MAX_THREADS), started on first use.
  static WorkPool& shared();

  unsigned size() const { return static_cast<unsigned>(threads_.size()); }
  // Runs `task` on one of the threads, in the order tasks were handed in. A task must not wait for another.
  // In a child forked from the process that started the threads (it has none of them) the task runs at once.
  void post(std::function<void()> task);
  // The tasks in order, handed in at once (one lock, one wake-up for each thread that is needed).
  void post(std::vector<std::function<void()>>& tasks);
  // Calls part(i) for every i below `count`, side by side: this thread takes parts, and so does each pool thread
  // that comes free meanwhile, each the next part nobody has taken. Returns once every part is done, having
  // waited only for parts already begun: a pool task that starts after the last part was taken does nothing.
  // `part` must not throw.
  void run_parts(std::size_t count, const std::function<void(std::size_t)>& part);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  pid_t owner_;
  bool run_here() const;
  std::vector<std::thread> threads_;
};

}  // namespace tessary::util
