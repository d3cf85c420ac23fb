#pragma once
// Shared between the listener, the worker pool and the connection types of the transport.

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility> itself.
#include <utility>

#include <boost/asio.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "server/transport.h"
#include "util/unique_fd.h"

namespace tessary::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Runs blocking request work. Loopback callers may use every worker; others leave `loopback_workers` free and
// at most `per_address` busy each. A job waits (costing no thread) until it may run, but not without bound:
// one that has waited `max_wait`, or that finds `max_waiting_foreign` other computers' jobs already waiting, is
// refused instead (its `refuse` runs, on a thread of the pool's own, and must not block). No thread exists before
// the first job; workers are started as the queue outgrows the idle ones.
class WorkerPool {
 public:
  using Clock = std::chrono::steady_clock;
  struct Job {
    bool loopback = false;
    std::string address;
    std::function<void()> run;
    std::function<void()> refuse;
    Clock::time_point queued{};
  };
  struct Limits {
    std::size_t workers = 64, loopback_workers = 16, per_address = 24;
    std::chrono::milliseconds max_wait{10'000};
    std::size_t max_waiting_foreign = 1024;
  };
  explicit WorkerPool(Limits limits);
  ~WorkerPool();
  void submit(Job job);
  void stop();  // runs no more jobs; joins the workers

 private:
  void work();
  void watch();
  bool runnable(const Job& job) const;

  std::size_t workers_, loopback_workers_, per_address_;
  std::chrono::milliseconds max_wait_;
  std::size_t max_waiting_foreign_;
  std::mutex mutex_;
  std::condition_variable watched_;
  std::atomic<std::uint32_t> wake_{0};  // moves whenever a sleeping worker may find work (a futex word)
  std::size_t sleepers_ = 0;            // workers asleep on wake_
  std::deque<Job> queue_;               // in the order of arrival, so the front has waited longest
  std::size_t waiting_foreign_ = 0;
  std::size_t busy_foreign_ = 0;
  std::map<std::string, std::size_t> busy_by_address_;
  bool stopping_ = false;
  std::size_t started_ = 0;           // workers started so far (they start as jobs arrive)
  std::size_t idle_ = 0;              // started workers without a job
  std::vector<std::thread> threads_;  // the watcher first, then the workers
};

class Connection;

// One event loop, run by a thread of its own. A connection lives on one loop for its whole life: its socket,
// timer, pumps and hand-backs all use that loop, so nothing of a connection is touched by two loops.
struct EventLoop : std::enable_shared_from_this<EventLoop> {
  EventLoop();
  ~EventLoop();

  asio::io_context io;  // first: the objects below are bound to it and go before it
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};

  // What the workers hand back to the loop: a queue and an eventfd that the loop waits on. asio::post wakes the
  // loop while holding the loop's own lock, so the woken loop would often block on that lock at once (a futex
  // wait and two wakes more per request).
  util::UniqueFd returned_fd;
  asio::posix::stream_descriptor returned_wait{io};
  std::mutex returned_mutex;
  std::vector<std::function<void()>> returned;
  std::uint64_t returned_count = 0;  // what the loop's read of the eventfd took
  bool returned_ended = false;       // the loop's own: no more waiting once the transport stopped

  // Runs `work` on this loop. From any thread.
  void hand_back(std::function<void()> work);
  void wait_returned();
  void run_returned();
  // On the loop, once no worker is left: runs what was handed back last and stops waiting for more.
  void end_returned();
};

struct Transport::Impl : std::enable_shared_from_this<Transport::Impl> {
  Impl(std::shared_ptr<Router> router, TransportOptions options);

  std::shared_ptr<Router> router;
  TransportOptions options;
  // One loop per core the process may use (or as the options say); the listener is on the first and spreads
  // accepted connections over all of them in turn.
  std::vector<std::shared_ptr<EventLoop>> loops;
  std::size_t next_loop = 0;  // the listener's loop's own
  tcp::acceptor acceptor;
  asio::steady_timer accept_pause;
  WorkerPool pool;
  std::atomic<bool> stopping{false};

  // Admission: open connections, in total and per remote address.
  std::mutex mutex;
  std::size_t open = 0;
  std::map<std::string, std::size_t> open_by_address;
  std::set<Connection*> live;  // shut down on stop, so blocked workers wake
  // Memory set aside for bodies read ahead, in total and per remote address.
  std::size_t read_ahead = 0;
  std::map<std::string, std::size_t> read_ahead_by_address;

  void accept();
  bool admit(const std::string& address, bool loopback);
  void release(Connection* connection, const std::string& address);
  // Sets aside `bytes` for a body read ahead, if the budgets allow; `give_back` returns them.
  bool take_read_ahead(const std::string& address, bool loopback, std::size_t bytes);
  void give_back_read_ahead(const std::string& address, bool loopback, std::size_t bytes);
};

bool is_loopback(const asio::ip::address& address);

// Starts serving an accepted socket (HTTP/1.1, or HTTP/2 when it opens with the preface). On `loop`, whose
// context the socket is bound to.
void start_connection(const std::shared_ptr<Transport::Impl>& transport, EventLoop& loop, tcp::socket socket);
void shutdown_live_connections(Transport::Impl& transport);

}  // namespace tessary::server
