#pragma once
// The node's background tasks, started by the server start once its listener is up, in this order, and stopped
// with it.

#include <stop_token>
#include <thread>
#include <vector>

namespace tessary::app {

class BackgroundTasks {
 public:
  // What the handlers take from the device list and the device facts; installed before the first request.
  static void install_hooks();
  // account sync, capability-key loader, backup scheduler, outbox sender.
  void start_all();
  void stop_all();
  ~BackgroundTasks() { stop_all(); }

 private:
  std::vector<std::jthread> tasks_;
};

}  // namespace tessary::app
