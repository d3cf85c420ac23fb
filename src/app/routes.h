#pragma once
// The composition of the API: every route with its handler, inputs and caller policy.

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "server/router.h"

namespace tessary::app {

// Every route of the API, in registration order.
std::vector<server::Route> route_table();

// Applies a route's caller policy to a request, with access/'s checks; the refusal when the caller may not.
std::optional<server::HttpResponse> check_caller(const server::Route& route, server::RequestContext& ctx);

// The router of this node: the route table, the web UI under `web_root`, crashes passed on as error reports.
std::unique_ptr<server::Router> build_router(std::filesystem::path web_root);

}  // namespace tessary::app
