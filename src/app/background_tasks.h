#pragma once
// The node's background tasks, started by the server start in this order and stopped with it.

#include <stop_token>
#include <thread>
#include <vector>

namespace tessary::app {

class BackgroundTasks {
 public:
  // account sync, capability-key loader, backup scheduler, outbox sender.
  void start_all();
  void stop_all();
  ~BackgroundTasks() { stop_all(); }

 private:
  std::vector<std::jthread> tasks_;
};

}  // namespace tessary::app
