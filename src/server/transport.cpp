#include "server/transport.h"

#include <fmt/format.h>
#include <linux/futex.h>
#include <malloc.h>
#include <netdb.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "server/transport_internal.h"

namespace tessary::server {

// ---- worker pool ----

namespace {

// Idle workers sleep on a futex of their own rather than a condition variable: a hand-over then costs one wake
// and one wait, without the mutex's own wake that the condition variable adds when the worker takes the lock.
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t seen) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

void futex_wake(std::atomic<std::uint32_t>& word, int count) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

}  // namespace

WorkerPool::WorkerPool(Limits limits)
    : workers_(std::max<std::size_t>(limits.workers, 2)),
      loopback_workers_(std::min(limits.loopback_workers, workers_ - 1)),
      per_address_(std::max<std::size_t>(limits.per_address, 1)),
      max_wait_(limits.max_wait),
      max_waiting_foreign_(limits.max_waiting_foreign) {}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::submit(Job job) {
  std::unique_lock lock(mutex_);
  if (stopping_) return;
  if (!job.loopback && waiting_foreign_ >= max_waiting_foreign_) {
    lock.unlock();
    if (job.refuse) job.refuse();  // too many already waiting
    return;
  }
  if (!job.loopback) ++waiting_foreign_;
  job.queued = Clock::now();
  queue_.push_back(std::move(job));
  // Threads come as the work needs them: one more whenever the queue outgrows the idle ones, up to the limit.
  if (threads_.empty()) threads_.emplace_back([this] { watch(); });
  if (idle_ < queue_.size() && started_ < workers_) {
    ++started_;
    ++idle_;
    threads_.emplace_back([this] { work(); });
  }
  wake_.fetch_add(1, std::memory_order_relaxed);
  const bool sleeping = sleepers_ > 0;
  lock.unlock();
  // Whether a job may run depends on the job and the pool, never on the worker: one wake-up is enough.
  if (sleeping) futex_wake(wake_, 1);
}

// Refuses every job that has waited its time, oldest first; sleeps until the next one would. With nothing queued it
// looks again after `max_wait`: a job queued meanwhile is then seen before its time is up, and a submit never has
// to wake this thread.
void WorkerPool::watch() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    std::vector<std::function<void()>> refusals;
    const auto now = Clock::now();
    while (!queue_.empty() && now - queue_.front().queued >= max_wait_) {
      if (!queue_.front().loopback) --waiting_foreign_;
      refusals.push_back(std::move(queue_.front().refuse));
      queue_.pop_front();
    }
    if (!refusals.empty()) {
      lock.unlock();
      for (auto& refuse : refusals)
        if (refuse) refuse();
      lock.lock();
      continue;
    }
    if (queue_.empty())
      watched_.wait_for(lock, max_wait_);
    else
      watched_.wait_until(lock, queue_.front().queued + max_wait_);
  }
}

bool WorkerPool::runnable(const Job& job) const {
  if (job.loopback) return true;
  if (busy_foreign_ >= workers_ - loopback_workers_) return false;
  const auto it = busy_by_address_.find(job.address);
  return it == busy_by_address_.end() || it->second < per_address_;
}

void WorkerPool::work() {
  std::unique_lock lock(mutex_);
  while (true) {
    auto next = queue_.end();
    while (!stopping_) {
      for (next = queue_.begin(); next != queue_.end(); ++next)
        if (runnable(*next)) break;
      if (next != queue_.end()) break;
      // Read under the lock: any change after it moves the word, and the wait then returns at once.
      const std::uint32_t seen = wake_.load(std::memory_order_relaxed);
      ++sleepers_;
      lock.unlock();
      futex_wait(wake_, seen);
      lock.lock();
      --sleepers_;
    }
    if (stopping_) return;
    Job job = std::move(*next);
    queue_.erase(next);
    --idle_;
    if (!job.loopback) {
      --waiting_foreign_;
      ++busy_foreign_;
      ++busy_by_address_[job.address];
    }
    lock.unlock();
    job.run();  // never throws: the connection code catches
    job.run = nullptr;
    lock.lock();
    ++idle_;
    if (!job.loopback) {
      --busy_foreign_;
      if (--busy_by_address_[job.address] == 0) busy_by_address_.erase(job.address);
      // Room for another caller: jobs that waited for it may run now.
      if (!queue_.empty() && sleepers_ > 0) {
        wake_.fetch_add(1, std::memory_order_relaxed);
        futex_wake(wake_, INT_MAX);
      }
    }
  }
}

void WorkerPool::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
    queue_.clear();
    waiting_foreign_ = 0;
    wake_.fetch_add(1, std::memory_order_relaxed);
  }
  futex_wake(wake_, INT_MAX);
  watched_.notify_all();
  for (auto& t : threads_)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  threads_.clear();
}

// ---- limits ----

std::size_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? (1u << 20) : static_cast<std::size_t>(limit.rlim_cur);
}

bool is_loopback(const asio::ip::address& address) {
  if (address.is_loopback()) return true;
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback();
  return false;
}

namespace {

constexpr std::size_t MAX_EVENT_LOOPS = 16;

// Each loop holds four descriptors (its poller, two eventfds, a timerfd): left to itself, the transport takes one
// loop per core, but spends no more than a small part of the descriptors on them.
std::size_t loop_count(std::size_t asked, std::size_t descriptors) {
  if (asked == 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) asked = static_cast<std::size_t>(CPU_COUNT(&set));
    if (asked == 0) asked = std::thread::hardware_concurrency();
    asked = std::min(asked, descriptors / 128);
  }
  return std::clamp<std::size_t>(asked, 1, MAX_EVENT_LOOPS);
}

std::vector<std::shared_ptr<EventLoop>> make_loops(std::size_t asked) {
  std::vector<std::shared_ptr<EventLoop>> loops(loop_count(asked, raise_descriptor_limit()));
  for (auto& loop : loops) loop = std::make_shared<EventLoop>();
  return loops;
}

}  // namespace

EventLoop::EventLoop() {
  returned_fd.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (returned_fd) {
    boost::system::error_code ec;
    returned_wait.assign(returned_fd.get(), ec);
  }
}

EventLoop::~EventLoop() {
  if (returned_wait.is_open()) returned_wait.release();  // returned_fd owns it, and closes it last
}

void EventLoop::hand_back(std::function<void()> work) {
  if (!returned_wait.is_open()) return asio::post(io, std::move(work));
  bool first;
  {
    std::lock_guard lock(returned_mutex);
    first = returned.empty();
    returned.push_back(std::move(work));
  }
  // Not first: the write of the first is not yet taken in, and the loop takes the whole queue when it is.
  if (first) {
    const std::uint64_t one = 1;
    while (::write(returned_fd.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
}

// Waits again before taking the queue: work handed back after the take then finds the wait in place. A read
// (which takes the eventfd's count back to zero) rather than an async_wait, which costs an epoll_ctl each time.
void EventLoop::wait_returned() {
  returned_wait.async_read_some(asio::buffer(&returned_count, sizeof returned_count),
                                [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                                  if (ec || self->returned_ended) return;
                                  self->wait_returned();
                                  self->run_returned();
                                });
}

void EventLoop::run_returned() {
  std::vector<std::function<void()>> work;
  {
    std::lock_guard lock(returned_mutex);
    work.swap(returned);
  }
  for (auto& w : work) w();
}

void EventLoop::end_returned() {
  returned_ended = true;
  run_returned();
  boost::system::error_code ignored;
  returned_wait.cancel(ignored);
}

Transport::Impl::Impl(std::shared_ptr<Router> r, TransportOptions o)
    : router(std::move(r)),
      options(std::move(o)),
      loops(make_loops(options.event_loops)),
      acceptor(loops.front()->io),
      accept_pause(loops.front()->io),
      pool({options.workers, options.loopback_workers, options.workers_per_address, options.max_worker_wait,
            options.max_waiting_foreign}) {
  // Large request buffers go back to the system when freed; without a fixed threshold the allocator raises
  // it after the first such free and keeps later ones in its heaps for good.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  const std::size_t descriptors = raise_descriptor_limit();
  // Files, pipes and outgoing connections of the handlers need descriptors too.
  const std::size_t ceiling = descriptors > 1024 ? descriptors - descriptors / 8 - 256 : descriptors / 2;
  if (options.max_connections == 0) options.max_connections = std::min<std::size_t>(ceiling, 30'000);
  options.max_connections = std::min(options.max_connections, ceiling);
  options.loopback_reserve = std::min(options.loopback_reserve, options.max_connections / 2);
}

bool Transport::Impl::admit(const std::string& address, bool loopback) {
  std::lock_guard lock(mutex);
  if (open >= options.max_connections) return false;
  if (!loopback) {
    if (open >= options.max_connections - options.loopback_reserve) return false;
    if (open_by_address[address] >= options.max_per_address) return false;
    ++open_by_address[address];
  }
  ++open;
  return true;
}

void Transport::Impl::release(Connection* connection, const std::string& address) {
  std::lock_guard lock(mutex);
  live.erase(connection);
  --open;
  if (!address.empty())
    if (auto it = open_by_address.find(address); it != open_by_address.end() && --it->second == 0)
      open_by_address.erase(it);
}

bool Transport::Impl::take_read_ahead(const std::string& address, bool loopback, std::size_t bytes) {
  std::lock_guard lock(mutex);
  if (read_ahead + bytes > options.read_ahead_budget) return false;
  if (!loopback) {
    std::size_t& held = read_ahead_by_address[address];
    if (held + bytes > options.read_ahead_per_address) {
      if (held == 0) read_ahead_by_address.erase(address);
      return false;
    }
    held += bytes;
  }
  read_ahead += bytes;
  return true;
}

void Transport::Impl::give_back_read_ahead(const std::string& address, bool loopback, std::size_t bytes) {
  std::lock_guard lock(mutex);
  read_ahead -= bytes;
  if (!loopback)
    if (auto it = read_ahead_by_address.find(address); it != read_ahead_by_address.end() && (it->second -= bytes) == 0)
      read_ahead_by_address.erase(it);
}

void Transport::Impl::accept() {
  auto self = shared_from_this();
  auto& loop = loops[next_loop];
  next_loop = (next_loop + 1) % loops.size();
  acceptor.async_accept(loop->io, [self, loop](boost::system::error_code ec, tcp::socket socket) {
    if (self->stopping) return;
    if (!ec && self->options.accept_fault) {
      if (const std::error_code fault = self->options.accept_fault()) {
        boost::system::error_code ignored;
        socket.close(ignored);
        ec = boost::system::error_code(fault.value(), boost::system::system_category());
      }
    }
    if (ec) {
      const int code = ec.value();
      // Failures of the one connection: go on at once. Anything else (descriptors or memory exhausted, ...):
      // pause, then accept again. The listener stays open either way.
      if (code == ECONNABORTED || code == ECONNREFUSED || code == ECONNRESET || code == EINTR || code == EAGAIN ||
          code == EPROTO) {
        self->accept();
        return;
      }
      self->accept_pause.expires_after(std::chrono::seconds(1));
      self->accept_pause.async_wait([self](boost::system::error_code) {
        if (!self->stopping) self->accept();
      });
      return;
    }
    // Started on its own loop, which stays up until the listener is closed (see stop).
    asio::post(loop->io, [self, loop, socket = std::move(socket)]() mutable {
      start_connection(self, *loop, std::move(socket));
    });
    self->accept();
  });
}

// ---- the transport ----

Transport::Transport(std::shared_ptr<Router> router, TransportOptions options)
    : impl_(std::make_shared<Impl>(std::move(router), std::move(options))) {}

Transport::~Transport() { stop(); }

Result<std::uint16_t> Transport::listen(const std::string& numeric_host, const std::string& port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(numeric_host.c_str(), port.c_str(), &hints, &found); rc != 0)
    return error(::gai_strerror(rc));
  const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int err = fd < 0 ? errno : 0;
  if (fd >= 0) {
    // A restart right after a quit must bind while old connections linger in TIME_WAIT; a port another
    // process listens on still fails.
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, impl_->options.backlog) != 0) err = errno;
  }
  const int family = found->ai_family;
  ::freeaddrinfo(found);
  if (err != 0) {
    if (fd >= 0) ::close(fd);
    return error(fmt::format("{} (os error {})", std::strerror(err), err));
  }
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  const std::uint16_t chosen = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                                        : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
  boost::system::error_code ec;
  impl_->acceptor.assign(family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return error(ec.message());
  }
  return chosen;
}

bool Transport::serve() {
  if (!impl_->acceptor.is_open()) return false;
  if (impl_->stopping) return true;
  impl_->accept();
  for (auto& loop : impl_->loops)
    if (loop->returned_wait.is_open()) loop->wait_returned();
  // A thread per loop (this one runs the first): each only reads header blocks, moves HTTP/2 frames and pumps
  // file and relayed bodies; request bodies and other HTTP/1.1 answers are moved by the workers themselves.
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < impl_->loops.size(); ++i)
    threads.emplace_back([loop = impl_->loops[i]] { loop->io.run(); });
  impl_->loops.front()->io.run();
  for (auto& t : threads) t.join();
  return true;
}

void Transport::stop() {
  if (!impl_ || impl_->stopping.exchange(true)) return;
  auto& first = impl_->loops.front()->io;
  asio::post(first, [impl = impl_] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    impl->accept_pause.cancel();
  });
  // Wakes every connection: those waiting on an event loop end, workers blocked on a socket return.
  shutdown_live_connections(*impl_);
  impl_->pool.stop();
  // The workers are gone: what they handed back last is run, and the loops stop waiting for more.
  for (auto& loop : impl_->loops) asio::post(loop->io, [loop] { loop->end_returned(); });
  // Let the loops run out of work only once the listener is closed: an accept that ran before that may still
  // be handing its connection to a loop. Handlers of the first loop run in turn, so this runs after the close.
  asio::post(first, [impl = impl_] {
    for (auto& loop : impl->loops) loop->work.reset();
  });
}

}  // namespace tessary::server
