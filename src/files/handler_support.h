#pragma once
// The opening shared by the handlers that serve only this device's own user.

#include <string>

#include "access/callers.h"
#include "auth/account_session.h"
#include "files/folder_paths.h"
#include "server/error_response.h"
#include "server/route_context.h"

namespace tessary::files {

// The caller must be this device's own UI or hold a live session ("Local access only", 403), and an account
// must be signed in ("Not logged in", 401); the account key otherwise.
inline OrRefusal<std::string> open_owner_request(const server::RequestContext& ctx) {
  if (auto refusal = access::require_local_or_session(ctx.request, ctx.server_port, "Local access only"))
    return std::move(*refusal);
  auto key = auth::account_key();
  if (!key) return server::error_response(401, "Not logged in");
  return std::move(*key);
}

}  // namespace tessary::files
