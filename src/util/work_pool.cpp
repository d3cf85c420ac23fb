#include "util/work_pool.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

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
