#include "tcp_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <stdexcept>
#include <vector>

namespace tessary::test {

namespace {

sockaddr_in address_of(const std::string& host, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) throw std::runtime_error("relay: bad address " + host);
  return a;
}

bool send_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

TcpRelay::TcpRelay(const std::string& netns, const std::string& listen_host, std::uint16_t listen_port,
                   const std::string& target_host, std::uint16_t target_port)
    : target_host_(target_host), target_port_(target_port) {
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("relay: pipe");
  // The serving thread enters the namespace; the sockets it and its children open live there. It tells how
  // its start went through a promise of its own: once told, this constructor may have returned, so the thread
  // touches nothing of its frame (a failure text read from there after the return was garbage at times, and
  // the relay then never served, leaving every caller waiting on a connection nobody accepted).
  std::promise<std::string> started;
  std::future<std::string> outcome = started.get_future();
  thread_ = std::thread([this, netns, listen_host, listen_port, started = std::move(started)]() mutable {
    std::string failure;
    const int ns = ::open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) failure = "cannot enter " + netns;
    if (ns >= 0) ::close(ns);
    if (failure.empty()) {
      listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int on = 1;
      ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      const sockaddr_in a = address_of(listen_host, listen_port);
      if (::bind(listener_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 16) != 0)
        failure = "cannot listen on " + listen_host + ":" + std::to_string(listen_port);
    }
    const bool serving = failure.empty();
    started.set_value(std::move(failure));
    if (serving) serve();
  });
  const std::string failure = outcome.get();
  if (!failure.empty()) {
    thread_.join();
    if (listener_ >= 0) ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
    throw std::runtime_error("relay: " + failure);
  }
}

TcpRelay::~TcpRelay() {
  ::write(wake_[1], "x", 1);
  thread_.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void TcpRelay::replace_once(std::string from, std::string to) {
  if (from.size() != to.size() || from.empty()) throw std::invalid_argument("relay: replacement of another length");
  std::lock_guard guard(lock_);
  from_ = std::move(from);
  to_ = std::move(to);
  replaced_ = false;
}

void TcpRelay::serve() {
  std::vector<std::thread> connections;
  while (true) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) break;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) connections.emplace_back([this, client] { relay(client); });
  }
  for (auto& t : connections) t.join();
}

void TcpRelay::relay(int client) {
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in target = address_of(target_host_, target_port_);
  if (::connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    ::close(server);
    ::close(client);
    return;
  }
  // Bytes towards the target wait here while they could be the start of the armed text.
  std::string held;
  std::vector<char> buffer(1 << 16);
  bool client_open = true;
  auto flush_held = [&] {
    bool ok = send_all(server, held.data(), held.size());
    held.clear();
    return ok;
  };
  while (true) {
    pollfd fds[3] = {
        {client, static_cast<short>(client_open ? POLLIN : 0), 0}, {server, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    const int n = ::poll(fds, 3, held.empty() ? -1 : 50);
    if (n < 0) continue;
    if (fds[2].revents != 0) break;
    if (n == 0) {  // the sender paused: nothing more is coming to complete the text now
      if (!flush_held()) break;
      continue;
    }
    if (client_open && fds[0].revents != 0) {
      const ssize_t r = ::recv(client, buffer.data(), buffer.size(), 0);
      if (r <= 0) {
        client_open = false;
        if (!flush_held()) break;
        ::shutdown(server, SHUT_WR);
      } else {
        held.append(buffer.data(), static_cast<std::size_t>(r));
        std::size_t keep = 0;
        {
          std::lock_guard guard(lock_);
          if (!from_.empty() && !replaced_) {
            if (const auto at = held.find(from_); at != std::string::npos) {
              held.replace(at, to_.size(), to_);
              replaced_ = true;
            } else {
              keep = std::min(held.size(), from_.size() - 1);
            }
          }
        }
        const std::string rest = held.substr(held.size() - keep);
        held.resize(held.size() - keep);
        if (!flush_held()) break;
        held = rest;
      }
    }
    if (fds[1].revents != 0) {
      const ssize_t r = ::recv(server, buffer.data(), buffer.size(), 0);
      if (r <= 0) break;  // the target hung up: so does the relay
      if (!send_all(client, buffer.data(), static_cast<std::size_t>(r))) {
        break;
      }
    }
  }
  ::close(server);
  ::close(client);
}

}  // namespace tessary::test
