#include "util/work_pool.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>

namespace tessary::util {

namespace {
std::atomic<pid_t> current_pid = ::getpid();
}  // namespace

WorkPool::WorkPool(unsigned threads) : owner_(::getpid()) {
  static const bool watching_forks = ::pthread_atfork(nullptr, nullptr, [] { current_pid = ::getpid(); }) == 0;
  (void)watching_forks;
  current_pid = owner_;
  threads_.reserve(std::max(1u, threads));
  for (unsigned i = 0; i < std::max(1u, threads); ++i) threads_.emplace_back([this] { run(); });
}

WorkPool::~WorkPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& t : threads_) t.join();
}

WorkPool& WorkPool::shared() {
  // Never destroyed: threads idle at exit need no joining, and a forked child that exits has none to join.
  static WorkPool* const pool =
      new WorkPool(std::clamp(std::thread::hardware_concurrency(), 1u, WORK_POOL_MAX_THREADS));
  return *pool;
}

// In a forked child: the process id kept up to date across forks, without a system call per task.
bool WorkPool::run_here() const { return current_pid != owner_; }

void WorkPool::post(std::vector<std::function<void()>>& tasks) {
  if (tasks.empty()) return;
  if (run_here()) {
    for (auto& task : tasks) task();
    tasks.clear();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    for (auto& task : tasks) tasks_.push_back(std::move(task));
  }
  if (tasks.size() >= threads_.size())
    ready_.notify_all();
  else
    for (std::size_t i = 0; i < tasks.size(); ++i) ready_.notify_one();
  tasks.clear();
}

void WorkPool::post(std::function<void()> task) {
  if (run_here()) {
    task();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  ready_.notify_one();
}

void WorkPool::run_parts(std::size_t count, const std::function<void(std::size_t)>& part) {
  if (count == 0) return;
  // Shared with the tasks, which may start after this call has returned: `part` is only called for a part
  // taken below `count`, and every such part is waited for.
  struct Parts {
    const std::function<void(std::size_t)>* part;
    std::size_t count;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    std::mutex mutex;
    std::condition_variable finished;
  };
  const auto parts = std::make_shared<Parts>();
  parts->part = &part;
  parts->count = count;
  const auto take = [](Parts& p) {
    for (std::size_t i; (i = p.next.fetch_add(1)) < p.count;) {
      (*p.part)(i);
      if (p.done.fetch_add(1) + 1 == p.count) {
        std::lock_guard lock(p.mutex);
        p.finished.notify_all();
      }
    }
  };
  if (count > 1) {
    std::vector<std::function<void()>> helpers;
    for (std::size_t t = 0; t < std::min<std::size_t>(size(), count - 1); ++t)
      helpers.emplace_back([parts, take] { take(*parts); });
    post(helpers);
  }
  take(*parts);
  std::unique_lock lock(parts->mutex);
  parts->finished.wait(lock, [&] { return parts->done == parts->count; });
}

void WorkPool::run() {
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

}  // namespace tessary::util
