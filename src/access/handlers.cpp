/*
 * Looks up the token from the query among the issued device logins, holding their lock for the
 * search; an absent token counts as invalid.
 */
#include "access/handlers.h"

#include "access/records.h"

namespace tessary::access {

server::HttpResponse handle_verify_token(server::RequestContext& ctx) {
  const auto& token = ctx.query_as<VerifyTokenQuery>().token;
  bool valid = false;
  if (token) {
    auto& tokens = *ctx.state.login_tokens;
    std::lock_guard guard(tokens.lock);
    valid = tokens.items.contains(*token);
  }
  return server::json_response({{"valid", valid}});
}

}  // namespace tessary::access
