#pragma once
// The router: one table of method-and-path routes matched on the raw path, the web UI's files for every other
// path, and the response layers (no-cache, cross-origin) around every answer.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/api_state.h"
#include "server/http_types.h"
#include "server/route_context.h"

namespace tessary::server {

struct Route {
  std::string method;
  std::string path;  // literal segments and ":name" parameter segments
  Handler handler;
  std::vector<Extractor> extract;  // query before body, as the request is read
};

class WebRootService;

// Told about an exception that escaped a handler; the caller still gets the 500 answer.
using CrashReporter = std::function<void(const std::exception_ptr&)>;

class Router {
 public:
  Router(std::vector<Route> routes, std::filesystem::path web_root, CrashReporter report_crash = {});
  ~Router();

  // The whole road of one request: routing, extraction, handler, layers. Never throws.
  HttpResponse handle(const HttpRequest& request) const;

  ApiState& state() const { return state_; }
  // The port this node listens on; its own origins use it.
  void set_server_port(std::uint16_t port) { server_port_ = port; }
  std::uint16_t server_port() const { return server_port_; }

  // The allow header text of a path, empty when no route has that path.
  std::string allowed_methods(std::string_view raw_path) const;

 private:
  struct Entry;
  const Entry* match(std::string_view raw_path, std::vector<std::string_view>& segments) const;
  HttpResponse route(const HttpRequest& request) const;

  std::vector<Route> routes_;
  std::vector<std::unique_ptr<Entry>> entries_;
  std::unique_ptr<WebRootService> web_root_;
  mutable ApiState state_;
  std::uint16_t server_port_ = 0;
  CrashReporter report_crash_;
};

// The cap on bodies read whole into memory (JSON bodies); larger ones get 413.
inline constexpr std::size_t MAX_BUFFERED_BODY = 64u << 20;

}  // namespace tessary::server
