#pragma once
// The HTTP transport: binds an address and serves a router on it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "server/router.h"
#include "server/transport.h"
#include "util/result.h"

namespace tessary::server {

// Binds the bind text ("host:port", resolved like a socket address) and serves `router` on it over HTTP/1.1
// and HTTP/2.
class HttpServer {
 public:
  explicit HttpServer(std::shared_ptr<Router> router);
  HttpServer(std::shared_ptr<Router> router, TransportOptions options);
  ~HttpServer();

  // Binds to the first resolved address that accepts. Error: the resolver's or the last address's error.
  Result<void> bind(const std::string& bind_text);
  std::uint16_t port() const { return port_; }
  // Serves until stop(); false when serving ended with an error.
  bool serve();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::shared_ptr<Router> router_;
  std::uint16_t port_ = 0;
};

}  // namespace tessary::server
