#pragma once
// What a handler gets: the request, its decoded path parameters and records, and the router state.

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "server/api_state.h"
#include "server/http_types.h"

namespace tessary::server {

struct RequestContext {
  const HttpRequest& request;
  ApiState& state;
  std::uint16_t server_port = 0;              // the port this node listens on (its own origins use it)
  std::map<std::string, std::string> params;  // path parameters, percent-decoded
  std::any query;                             // the route's query record, when it has one
  std::any body;                              // the route's body record (or nlohmann::json for any JSON value)

  template <class T>
  const T& query_as() const {
    return std::any_cast<const T&>(query);
  }
  template <class T>
  const T& body_as() const {
    return std::any_cast<const T&>(body);
  }
  const std::string& param(const std::string& name) const { return params.at(name); }
  const Headers& headers() const { return request.headers; }
  const PeerAddress& peer() const { return request.peer; }
};

using Handler = std::function<HttpResponse(RequestContext&)>;

// Reads one input of the request before the handler runs; a refusal ends the request there.
using Extractor = std::function<std::optional<HttpResponse>(RequestContext&)>;

}  // namespace tessary::server
