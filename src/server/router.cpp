/*
 * Answers each request by matching its path against a table of patterns grouped at construction,
 * then running path decoding, extractors, the caller check and the handler in that order of
 * refusal. The first step that refuses supplies the answer and the later ones are skipped. Paths
 * without a pattern go to the web root for GET and HEAD. Apart from OPTIONS answers, which set
 * their own headers, responses pass through add_layers last, so its cache and cross-origin headers
 * override what a handler set. The table does not change after construction, while the ApiState is
 * shared by all requests.
 */
#include "server/router.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "server/error_response.h"
#include "server/query_records.h"
#include "server/web_root.h"
#include "util/file_watch.h"
#include "util/text.h"

namespace tessary::server {

namespace {

// The request headers a cross-origin answer may depend on, so that caches keep such answers apart.
constexpr const char* VARY = "origin, access-control-request-method, access-control-request-headers";

// One leading slash is dropped and empty segments are kept: "/api/files" gives two segments,
// "/api/files/" gives three with the last one empty, and "/" gives a single empty one. The views
// point into the caller's text, which must outlive them.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  while (true) {
    const auto slash = path.find('/');
    // Without another slash the count is npos and substr takes the rest, so the last segment is
    // stored before the loop ends.
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Replaces any cache-control the handler chose, but extends an existing vary, because dropping the
// handler's own entries would let caches mix up its answers.
void add_layers(HttpResponse& response) {
  response.headers.set("cache-control", "no-cache");
  response.headers.set("access-control-allow-origin", "*");
  response.headers.set("access-control-expose-headers", "*");
  if (auto vary = response.headers.get("vary"); vary && !vary->empty())
    response.headers.set("vary", *vary + ", " + VARY);
  else
    response.headers.set("vary", VARY);
}

// Complete as it stands: route() returns it without add_layers, so the cross-origin headers have
// to be set here. The allow header is left out when no route has the path.
HttpResponse preflight(const std::string& allow) {
  HttpResponse r = empty_response(200);
  r.headers.set("access-control-allow-origin", "*");
  r.headers.set("vary", VARY);
  r.headers.set("access-control-allow-methods", "*");
  r.headers.set("access-control-allow-headers", "*");
  if (!allow.empty()) r.headers.set("allow", allow);
  return r;
}

HttpResponse method_not_allowed(const std::string& allow) {
  HttpResponse r = empty_response(405);
  r.headers.set("allow", allow);
  return r;
}

}  // namespace

// One path pattern with all its methods. The segments and literal vectors run in parallel, and
// methods points into Router::routes_, so that vector must not grow or be replaced once the
// entries exist.
struct Router::Entry {
  std::vector<std::string> segments;  // pattern segments; ":name" for parameters
  std::vector<bool> literal;
  std::vector<const Route*> methods;  // registration order
  std::string allow;
};

Router::Router(std::vector<Route> routes, std::filesystem::path web_root, RouterHooks hooks)
    : web_root_(std::make_unique<WebRootService>(std::move(web_root))), hooks_(std::move(hooks)) {
  // An empty std::function would otherwise throw on the first request that reached the check;
  // refusing it here makes the mistake show at startup.
  if (!hooks_.check_caller) throw std::invalid_argument("a router needs a caller check");
  // The routes must sit in their final place before the loop below takes their addresses.
  routes_ = std::move(routes);
  for (const Route& route : routes_) {
    Entry* entry = nullptr;
    for (auto& e : entries_) {
      std::string joined;
      // Rebuilds the path from its segments to find an entry with the same pattern. Parameter
      // names count, so "/a/:x" and "/a/:y" become separate entries, and a route path must begin
      // with a slash to be found again.
      for (const auto& s : e->segments) joined += "/" + s;
      if (joined == route.path) entry = e.get();
    }
    if (entry == nullptr) {
      entries_.push_back(std::make_unique<Entry>());
      entry = entries_.back().get();
      for (auto seg : split_path(route.path)) {
        entry->segments.emplace_back(seg);
        entry->literal.push_back(!seg.starts_with(':'));
      }
    }
    entry->methods.push_back(&route);
    if (!entry->allow.empty()) entry->allow += ",";
    // GET also stands for HEAD, which route() serves through the GET route. A path registered with
    // GET and then DELETE ends up with "GET,HEAD,DELETE".
    entry->allow += route.method == "GET" ? "GET,HEAD" : route.method;
  }
}

// Defined here because destroying the unique_ptr members needs the full types of Entry and
// WebRootService, which the header only declares.
Router::~Router() = default;

// Compares the path before percent-decoding, so an encoded slash inside a segment does not split
// it. A parameter needs a non-empty segment. The segments are handed back for route() to decode; a
// null result means no pattern fits.
const Router::Entry* Router::match(std::string_view raw_path, std::vector<std::string_view>& segments) const {
  segments = split_path(raw_path);
  const Entry* best = nullptr;
  for (const auto& e : entries_) {
    if (e->segments.size() != segments.size()) continue;
    bool ok = true;
    for (std::size_t i = 0; ok && i < segments.size(); ++i)
      ok = e->literal[i] ? e->segments[i] == segments[i] : !segments[i].empty();
    if (!ok) continue;
    // Literal segments win over parameters at the first position where two patterns differ.
    if (best == nullptr || e->literal > best->literal) best = e.get();
  }
  return best;
}

std::string Router::allowed_methods(std::string_view raw_path) const {
  std::vector<std::string_view> segments;
  const Entry* entry = match(raw_path, segments);
  return entry ? entry->allow : std::string();
}

HttpResponse Router::route(const HttpRequest& request) const {
  std::vector<std::string_view> segments;
  const Entry* entry = match(request.path(), segments);

  // Answered before the route lookup and the caller check, since browsers send preflights without
  // credentials. An unknown path gets 200 as well.
  if (request.method == "OPTIONS") return preflight(entry ? entry->allow : std::string());

  if (entry == nullptr) {
    HttpResponse r = (request.method == "GET" || request.method == "HEAD") ? web_root_->serve(request)
                                                                           : method_not_allowed("GET,HEAD");
    add_layers(r);
    return r;
  }

  // HEAD borrows the GET route, while the context below still carries the original request, so a
  // handler can see which of the two it was.
  const std::string& method = request.method == "HEAD" ? std::string("GET") : request.method;
  const Route* target = nullptr;
  // The search does not stop at the first hit, so of two routes with the same method and path the
  // later one is used.
  for (const Route* r : entry->methods)
    if (r->method == method) target = r;
  if (target == nullptr) {
    HttpResponse r = method_not_allowed(entry->allow);
    add_layers(r);
    r.headers.set("allow", entry->allow);
    return r;
  }

  // state_ is mutable, which lets this const method give handlers a writable reference; every
  // request works on the same object.
  RequestContext ctx{request, state_, server_port_};
  HttpResponse response;
  bool refused = false;
  for (std::size_t i = 0; i < segments.size() && !refused; ++i) {
    if (entry->literal[i]) continue;
    // Drops the leading ':' so the handler asks for the bare name. RequestContext::param throws if
    // that name is not in the pattern.
    const std::string name = entry->segments[i].substr(1);
    auto decoded = decode_path_param(name, segments[i]);
    if (!decoded) {
      response = text_response(400, "Invalid URL: " + decoded.error());
      refused = true;
    } else {
      ctx.params[name] = std::move(decoded.value());
    }
  }
  // CHECK_AFTER_INPUTS is the largest size_t, so the minimum turns it, and any other position past
  // the end, into the number of extractors.
  const std::size_t check_at = std::min(target->check_at, target->extract.size());
  // Runs one pass more than there are extractors, to leave room for a check after the last one.
  // With two extractors, check_at 0 gives check, first, second; the default gives first, second,
  // check. Unless an earlier input is refused, the check therefore runs exactly once, and always
  // before the handler.
  for (std::size_t i = 0; i <= target->extract.size() && !refused; ++i) {
    std::optional<HttpResponse> refusal;
    if (i == check_at) refusal = hooks_.check_caller(*target, ctx);
    if (!refusal && i < target->extract.size()) refusal = target->extract[i](ctx);
    if (refusal) {
      response = std::move(*refusal);
      refused = true;
    }
  }
  if (!refused) {
    // Covers the handler alone. Exceptions from extractors or the caller check go up to handle(),
    // which gives the same 500 answer.
    try {
      response = target->handler(ctx);
    } catch (...) {
      if (hooks_.report_crash) hooks_.report_crash(std::current_exception());
      response = error_response(500, "Internal server error");
    }
  }
  add_layers(response);
  return response;
}

HttpResponse Router::handle(const HttpRequest& request) const {
  // The request's uses of watched state files share one look at their change notices.
  const util::FileWatch::RequestScope scope;
  // Catches what route() itself does not, such as an exception from matching, an extractor or the
  // web root, and adds the layers here because route() did not get to them.
  try {
    return route(request);
  } catch (...) {
    if (hooks_.report_crash) hooks_.report_crash(std::current_exception());
    HttpResponse r = error_response(500, "Internal server error");
    add_layers(r);
    return r;
  }
}

// Free functions, because these answers are made without routing a request; they must add the
// layers themselves.
HttpResponse malformed_request_response() {
  HttpResponse r = text_response(400, "Bad Request");
  add_layers(r);
  return r;
}

HttpResponse busy_response() {
  HttpResponse r = error_response(503, "Server busy. Try again shortly.");
  r.headers.set("Retry-After", "1");
  add_layers(r);
  return r;
}

}  // namespace tessary::server
