#pragma once
// The node's HTTP transport: an event-driven listener and connections (no thread while a connection waits),
// a bounded pool of workers where the blocking router runs, and limits that keep this device's own callers
// served whatever other hosts do.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "server/router.h"
#include "util/result.h"

namespace tessary::server {

struct TransportOptions {
  std::chrono::milliseconds header_deadline{10'000};  // the whole header block, from its first byte
  std::chrono::milliseconds idle_timeout{30'000};     // an open connection with no request under way
  std::chrono::milliseconds io_timeout{60'000};       // a body read or response write making no progress
  std::size_t max_connections = 0;                    // 0: from the descriptor limit
  std::size_t max_per_address = 64;                   // open connections of one remote address (loopback exempt)
  std::size_t loopback_reserve = 64;                  // connections only loopback callers may take
  std::size_t workers = 64;
  std::size_t loopback_workers = 16;     // workers only loopback callers may take
  std::size_t workers_per_address = 24;  // busy workers of one remote address (loopback exempt)
  // A request waits for a worker at most this long, and at most this many other computers' requests wait at
  // once; beyond either it is answered 503 with Retry-After at once rather than left waiting.
  std::chrono::milliseconds max_worker_wait{10'000};
  std::size_t max_waiting_foreign = 1024;
  std::size_t max_header_bytes = 64 * 1024;
  // A body of known length up to `read_ahead_body` is read whole by the event loop before a worker is taken, so
  // that one sent slowly holds no worker, as long as the bodies so held stay within `read_ahead_budget` and
  // those of one remote address within `read_ahead_per_address` (loopback exempt); beyond, a worker reads it.
  std::size_t read_ahead_body = 16u << 20;
  std::size_t read_ahead_budget = 128u << 20;
  std::size_t read_ahead_per_address = 32u << 20;
  int backlog = 4096;
  // Event loops (a thread each) that connections are spread over; 0: one per core the process may use, up to 16.
  std::size_t event_loops = 0;
  // Test seam: consulted after every accept; an error is handled as if the accept had failed with it.
  std::function<std::error_code()> accept_fault;
};

// Raises the soft descriptor limit to the hard one; returns the limit now in force.
std::size_t raise_descriptor_limit();

class Transport {
 public:
  Transport(std::shared_ptr<Router> router, TransportOptions options);
  ~Transport();

  // Binds and listens on one numeric address (SO_REUSEADDR, never SO_REUSEPORT). Error: the system's text.
  Result<std::uint16_t> listen(const std::string& numeric_host, const std::string& port);
  // Serves until stop(); false when serving ended with an error.
  bool serve();
  void stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tessary::server
