// Account status, the account's token for this device's own UI, and the account server's health.

#include <fmt/format.h>

#include <chrono>

#include "auth/account_client.h"
#include "auth/account_session.h"
#include "auth/device_credentials.h"
#include "auth/handlers.h"
#include "config/settings.h"
#include "server/error_response.h"
#include "util/http_client.h"
#include "util/json_store.h"

using nlohmann::json;
using tessary::server::error_response;
using tessary::server::HttpResponse;
using tessary::server::json_response;
using tessary::server::RequestContext;

namespace tessary::auth {

// `token_valid` repeats `is_logged_in`, and `requires_auth` repeats `has_credentials`; no separate
// check stands behind either. Credentials that load but are incomplete count as none.
HttpResponse handle_auth_status(RequestContext&) {
  const auto creds = load_device_credentials();
  const bool has_credentials = creds && creds->is_complete();
  const bool logged_in = has_account_session();
  // Without an account key the e-mail is "", not null as in the login and sign-up replies.
  const std::string email = account_key().value_or("");
  json reply;
  reply["account_auth"] = {{"email", email}, {"is_logged_in", logged_in}, {"token_valid", logged_in}};
  reply["device_auth"] = {{"has_credentials", has_credentials}, {"requires_auth", has_credentials}};
  reply["email"] = email;
  reply["is_logged_in"] = logged_in;
  reply["token_valid"] = logged_in;
  return json_response(reply);
}

HttpResponse handle_get_token(RequestContext& ctx) {
  const auto token = account_access_token();
  if (!token) return error_response(401, "Not logged in");
  return json_response(json{{"success", true}, {"token", *token}});
}

// Each outcome is sent through json_response, so a caller must read the `status` member:
// "unreachable" when no reply came, "unhealthy" for a status outside 200 to 299, otherwise
// "healthy".
HttpResponse handle_server_status(RequestContext&) {
  const std::string base = config::account_server_url();
  // A steady clock, so that setting the system time during the probe cannot distort the measured
  // time.
  const auto started = std::chrono::steady_clock::now();
  auto elapsed_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  };

  util::HttpRequest probe;
  probe.url = base + "/health";
  probe.user_agent = std::nullopt;
  probe.timeout = account_timeout(std::chrono::duration_cast<std::chrono::milliseconds>(SERVER_STATUS_TIMEOUT));
  // 1,048,576 bytes, or 1 MiB.
  probe.max_response_bytes = 1u << 20;
  probe.cut_long_bodies = true;  // the status decides; an oversized body only loses its details
  const auto reply = util::http_request(probe);
  if (!reply)
    return json_response(
        json{{"error", reply.error()}, {"response_time", elapsed_ms()}, {"status", "unreachable"}, {"url", base}});
  // Read before the body is parsed, so that parsing does not count as response time.
  const auto response_time = elapsed_ms();
  if (reply->status < 200 || reply->status > 299)
    return json_response(json{{"error", fmt::format("Health check failed with status {}", reply->status)},
                              {"response_time", response_time},
                              {"status", "unhealthy"},
                              {"url", base}});
  // A cut body would be incomplete JSON, so it is not parsed. That case and a body that fails to
  // parse both give {} as details, and the server is still reported healthy.
  json details = reply->body_cut ? json::object() : util::parse_json_strict(reply->body).value_or(json::object());
  return json_response(
      json{{"details", std::move(details)}, {"response_time", response_time}, {"status", "healthy"}, {"url", base}});
}

}  // namespace tessary::auth
