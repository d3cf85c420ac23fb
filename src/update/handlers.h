#pragma once
// The update routes: the state for the UI, and the requests for a check or an install.

#include "server/http_types.h"
#include "server/route_context.h"

namespace tessary::update {

server::HttpResponse handle_update_status(server::RequestContext& ctx);
server::HttpResponse handle_update_check(server::RequestContext& ctx);
server::HttpResponse handle_update_install(server::RequestContext& ctx);

}  // namespace tessary::update
