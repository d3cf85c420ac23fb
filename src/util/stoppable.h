#pragma once
// Sleeps that wake when a task is asked to stop.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace tessary::util {

// Waits for `duration`; false when the stop was requested first.
inline bool sleep_for(const std::stop_token& stop, std::chrono::milliseconds duration) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace tessary::util
