#include "util/work_pool.h"

#include <unistd.h>

#include <algorithm>

namespace tessary::util {

WorkPool::WorkPool(unsigned threads) : owner_(::getpid()) {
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

void WorkPool::post(std::function<void()> task) {
  if (::getpid() != owner_) {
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
