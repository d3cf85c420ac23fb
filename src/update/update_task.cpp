#include "update/update_task.h"

#include <condition_variable>
#include <mutex>

namespace tessary::update {

void run_update_task(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait(lock, stop, [] { return false; });
}

}  // namespace tessary::update
