#pragma once

#include "server/route_context.h"

namespace tessary::access {

// GET /api/auth/verify-token: {"valid": whether the token was issued by device login}. Open to every caller.
server::HttpResponse handle_verify_token(server::RequestContext& ctx);

}  // namespace tessary::access
