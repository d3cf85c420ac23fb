#pragma once
// The router: one table of method-and-path routes matched on the raw path, the web UI's files for every other
// path, and the response layers (no-cache, cross-origin) around every answer.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/api_state.h"
#include "server/http_types.h"
#include "server/route_context.h"

namespace tessary::server {

// Who may call a route. The composition maps each policy onto the caller checks; this layer only says where the
// check stands in the request's road.
enum class CallerPolicy {
  open,                   // any caller
  own_device,             // this device's own UI or the node itself
  own_device_or_session,  // the own device, or a caller holding a live UI session token
  peer_with_token,        // the own device, or another node presenting a valid capability token
  session_or_peer,        // the own device, a live UI session, or another node with a valid capability token
  per_folder,             // decided with the folder a request names (its sharing rules), by the handler
};

// Where the caller check stands when a route does not say: after every extractor, just before the handler.
inline constexpr std::size_t CHECK_AFTER_INPUTS = static_cast<std::size_t>(-1);

struct Route {
  std::string method;
  std::string path;  // literal segments and ":name" parameter segments
  CallerPolicy policy = CallerPolicy::open;
  Handler handler;
  std::vector<Extractor> extract;  // query before body, as the request is read
  // How many extractors run before the caller check (the rest run after it): a refusal of the inputs and a
  // refusal of the caller keep their order.
  std::size_t check_at = CHECK_AFTER_INPUTS;
  std::string denial;  // the caller refusal's text when it is not the policy's usual one
};

class WebRootService;

// Told about an exception that escaped a handler; the caller still gets the 500 answer.
using CrashReporter = std::function<void(const std::exception_ptr&)>;
// Applies a route's caller policy to a request; a refusal ends the request there.
using CallerCheck = std::function<std::optional<HttpResponse>(const Route&, RequestContext&)>;

struct RouterHooks {
  CallerCheck check_caller;    // required: every row's policy goes through it
  CrashReporter report_crash;  // may be empty
};

class Router {
 public:
  Router(std::vector<Route> routes, std::filesystem::path web_root, RouterHooks hooks);
  ~Router();

  // The whole road of one request: routing, extraction, handler, layers. Never throws.
  HttpResponse handle(const HttpRequest& request) const;

  ApiState& state() const { return state_; }
  // The port this node listens on; its own origins use it.
  void set_server_port(std::uint16_t port) { server_port_ = port; }
  std::uint16_t server_port() const { return server_port_; }

  // Passes an exception that escaped request handling (a handler, a streaming answer) to the crash reporter.
  void report_crash(const std::exception_ptr& error) const {
    if (hooks_.report_crash) hooks_.report_crash(error);
  }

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
  RouterHooks hooks_;
};

// The answer to a request the transport could not read (malformed request line or header fields), with the
// response layers every answer gets.
HttpResponse malformed_request_response();
// The answer to a request no worker could take in time (503, Retry-After), with the response layers.
HttpResponse busy_response();

// The cap on bodies read whole into memory (JSON bodies); larger ones get 413.
inline constexpr std::size_t MAX_BUFFERED_BODY = 16u << 20;
// What all callers from other computers together may hold in such bodies at one time; a body that would go
// beyond it gets the same 413. This device's own callers are not counted.
inline constexpr std::size_t FOREIGN_BUFFERED_BUDGET = 64u << 20;

}  // namespace tessary::server
