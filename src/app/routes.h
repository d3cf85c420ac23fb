#pragma once
// The composition of the API: every route with its handler, inputs and caller policy.

#include <filesystem>
#include <memory>
#include <vector>

#include "server/router.h"

namespace tessary::app {

// Every route of the API, in registration order.
std::vector<server::Route> route_table();

// The router of this node: the route table, the web UI under `web_root`, crashes passed on as error reports.
std::unique_ptr<server::Router> build_router(std::filesystem::path web_root);

}  // namespace tessary::app
