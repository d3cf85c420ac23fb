/*
 * Turns a bind text into a listening transport and serves a router on it. bind splits the text,
 * resolves the host and offers each address to the transport until one is accepted, then records
 * the port and passes it to the router. serve and stop go straight to the transport, and the
 * destructor calls stop too.
 */
#include "server/http_server.h"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/log.h"
#include "util/text.h"

namespace tessary::server {

struct HttpServer::Impl {
  explicit Impl(std::shared_ptr<Router> router, TransportOptions options)
      : transport(std::move(router), std::move(options)) {}
  Transport transport;
};

// impl_ is declared before router_, so it is built first, from a copy of router; only then is the
// pointer moved into router_.
HttpServer::HttpServer(std::shared_ptr<Router> router, TransportOptions options)
    : impl_(std::make_unique<Impl>(router, std::move(options))), router_(std::move(router)) {}

HttpServer::HttpServer(std::shared_ptr<Router> router) : HttpServer(std::move(router), TransportOptions{}) {}

HttpServer::~HttpServer() { stop(); }

Result<void> HttpServer::bind(const std::string& bind_text) {
  // "host:port" or "[v6]:port"; the port by the one port rule of the settings and the readiness probe.
  std::string host, port_text;
  // "[::1]:8080" has "]:" at index 4, giving host "::1" and port text "8080". Without brackets the
  // last colon splits the text.
  if (bind_text.starts_with('[')) {
    const auto close = bind_text.find("]:");
    if (close == std::string::npos) return error("invalid socket address");
    host = bind_text.substr(1, close - 1);
    port_text = bind_text.substr(close + 2);
  } else {
    const auto colon = bind_text.rfind(':');
    if (colon == std::string::npos) return error("invalid socket address");
    host = bind_text.substr(0, colon);
    port_text = bind_text.substr(colon + 1);
  }
  const auto parsed_port = util::parse_port(port_text);
  if (!parsed_port) return error("invalid port value");
  port_text = std::to_string(*parsed_port);

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), port_text.c_str(), &hints, &found); rc != 0)
    return error(::gai_strerror(rc));
  // The addresses are copied as numeric text, so the resolver's list can be freed before the first
  // listen.
  std::vector<std::string> addresses;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[NI_MAXHOST] = {0};
    if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0)
      addresses.emplace_back(text);
  }
  ::freeaddrinfo(found);
  if (addresses.empty()) return error("could not resolve to any address");

  std::string last_error;
  for (const auto& address : addresses) {
    auto bound = impl_->transport.listen(address, port_text);
    if (!bound) {
      last_error = bound.error();
      continue;
    }
    port_ = bound.value();
    router_->set_server_port(port_);
    return ok();
  }
  // Reached only when every listen failed; addresses is not empty here, so last_error has been
  // set.
  return error(last_error);
}

bool HttpServer::serve() { return impl_->transport.serve(); }

void HttpServer::stop() {
  if (impl_) impl_->transport.stop();
}

}  // namespace tessary::server
