/*
 * Speaks HTTP/1.1 over blocking loopback sockets and splits the answer at its first blank line.
 * The raw functions build on each other, from connecting up to a whole exchange, and ServedRouter
 * runs a server on its own thread for them to call.
 */
#include "raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tessary::test {

int raw_connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The limit applies to each receive, not to the whole answer, so a peer that keeps sending
  // slowly can take longer than 10 s.
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void raw_send(int fd, const std::string& text) {
  for (std::size_t sent = 0; sent < text.size();) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. A send may take
    // part of the text, hence the loop.
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

std::string raw_receive_until(int fd, const std::function<bool(const std::string&)>& done) {
  std::string all;
  char buffer[65536];
  // The condition sees everything received so far, so a marker split between two receives is still
  // found.
  while (!done(all)) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    all.append(buffer, static_cast<std::size_t>(n));
  }
  return all;
}

std::string raw_receive_head(int fd) {
  std::string all = raw_receive_until(fd, [](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; });
  const auto end = all.find("\r\n\r\n");
  return end == std::string::npos ? all : all.substr(0, end);
}

RawResponse raw_exchange(std::uint16_t port, const std::string& request) {
  RawResponse out;
  const int fd = raw_connect(port);
  if (fd < 0) return out;
  raw_send(fd, request);
  // Reads until the close, so a request that leaves the connection open waits out the receive
  // time-out.
  const std::string all = raw_receive_until(fd, [](const std::string&) { return false; });
  ::close(fd);
  const auto end = all.find("\r\n\r\n");
  if (all.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return out;
  // "HTTP/1.1 " is 9 characters long, so "HTTP/1.1 200 OK" gives 200.
  out.status = std::stoi(all.substr(9, 3));
  out.head = all.substr(0, end);
  out.body = all.substr(end + 4);
  return out;
}

RawResponse raw_request(std::uint16_t port, const std::string& method, const std::string& target) {
  return raw_exchange(port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nConnection: close\r\n\r\n");
}

ServedRouter::ServedRouter(std::shared_ptr<server::Router> router, server::TransportOptions options,
                           const std::string& host)
    : server_(std::move(router), std::move(options)) {
  if (!server_.bind(host + ":0")) throw std::runtime_error("bind " + host + ":0");
  thread_ = std::thread([this] { server_.serve(); });
  // Until the first answer the transport may not be serving yet, and a stop then would be lost.
  raw_request(port(), "GET", "/api/status");
}

ServedRouter::~ServedRouter() {
  // The stop lets serve() return; destroying a thread still joinable would terminate the program.
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace tessary::test
