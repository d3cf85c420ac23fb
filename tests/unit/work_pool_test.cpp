// The shared work pool's fan-out: every part runs once, on this thread and the pool's, and the caller never waits
// for a pool task that has not started.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "util/work_pool.h"

using namespace tessary;
using namespace std::chrono_literals;

TEST(WorkPoolParts, EveryPartRunsOnceSideBySide) {
  util::WorkPool pool(4);
  for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{1000}}) {
    SCOPED_TRACE(count);
    std::vector<std::atomic<int>> runs(count);
    std::mutex mutex;
    std::set<std::thread::id> threads;
    pool.run_parts(count, [&](std::size_t i) {
      ++runs[i];
      if (count == 1000) std::this_thread::sleep_for(100us);
      std::lock_guard lock(mutex);
      threads.insert(std::this_thread::get_id());
    });
    for (const auto& r : runs) EXPECT_EQ(r, 1);
    if (count == 1000) EXPECT_GT(threads.size(), 1u);  // the pool joined in
    if (count == 1) EXPECT_EQ(threads, std::set{std::this_thread::get_id()});
  }
}

// Every pool thread is busy with something else: the caller does every part itself and returns without waiting
// for its helpers to start; when they do start, they find nothing left and touch nothing of the call's.
TEST(WorkPoolParts, ABusyPoolNeverHoldsTheCallerUp) {
  util::WorkPool pool(2);
  std::atomic<bool> release{false};
  std::atomic<int> blocked{0};
  for (int i = 0; i < 2; ++i)
    pool.post([&] {
      ++blocked;
      while (!release) std::this_thread::sleep_for(1ms);
    });
  while (blocked < 2) std::this_thread::sleep_for(1ms);
  {
    std::vector<int> runs(50, 0);
    pool.run_parts(runs.size(), [&](std::size_t i) { ++runs[i]; });
    for (const int r : runs) EXPECT_EQ(r, 1);
  }  // the call's part function and counters are gone now
  release = true;
  std::atomic<bool> after{false};
  pool.post([&] { after = true; });
  while (!after) std::this_thread::sleep_for(1ms);
}
