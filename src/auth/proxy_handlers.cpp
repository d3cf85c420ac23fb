// The account-server proxy routes: two-factor status and elevation, the account's device list and the removal
// of a device. Each makes one call with the account's token and hands the server's JSON back.

#include <fmt/format.h>

#include "auth/account_client.h"
#include "auth/account_session.h"
#include "auth/handlers.h"
#include "auth/records.h"
#include "config/settings.h"
#include "server/error_response.h"
#include "util/encoding.h"
#include "util/json_store.h"
#include "util/text.h"

using nlohmann::json;
using tessary::server::error_response;
using tessary::server::HttpResponse;
using tessary::server::json_response;
using tessary::server::RequestContext;

namespace tessary::auth {

namespace {

// Describes one request for pass_through. `fallback` is the text handed to account_error_text when
// the server answers outside 2xx.
struct AccountCall {
  std::string method;
  std::string path;  // already encoded: a path, and a query when there is one
  std::optional<json> body;
  std::string fallback;
};

// Every failure comes back as 502, including a missing token and any refusal by the account
// server: a 401 or 404 from there reaches the UI as 502, with the cause in the text only.
HttpResponse pass_through(const AccountCall& call) {
  const auto token = account_access_token();
  if (!token) return error_response(502, "Not logged in");

  util::HttpRequest request = account_http_client();
  request.method = call.method;
  request.url = config::account_server_url() + call.path;
  request.headers = {{"Authorization", "Bearer " + *token}};
  // The content type is sent only along with a body, so GET and DELETE calls carry just the
  // authorization header.
  if (call.body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = call.body->dump(-1, ' ', false, json::error_handler_t::replace);
  }
  const auto reply = util::http_request(request);
  if (!reply) return error_response(502, "Could not reach auth server: " + reply.error());
  if (reply->status < 200 || reply->status > 299) return error_response(502, account_error_text(*reply, call.fallback));
  // A success without a body (a removal answered 204) is still a success.
  if (reply->body_cut) return error_response(502, std::string(OVERSIZED_REPLY));
  // Answered as {} so that the UI gets valid JSON; the strict parser below would turn an empty
  // text into an error.
  if (reply->body.empty()) return json_response(json::object());
  auto value = util::parse_json_strict(reply->body);
  if (!value) return error_response(502, "Unexpected server response: body is not valid JSON");
  return json_response(*value);
}

}  // namespace

HttpResponse handle_2fa_status(RequestContext& ctx) {
  return pass_through({"GET", "/api/2fa/status", std::nullopt, "Failed to check 2FA status"});
}

HttpResponse handle_2fa_elevate(RequestContext& ctx) {
  const std::string code = util::trim_unicode_copy(ctx.body_as<ElevateBody>().code);
  // Blank input is refused here, before any request goes to the account server.
  if (code.empty()) return error_response(400, "A code is required");
  return pass_through({"POST", "/api/2fa/elevate", json{{"code", code}}, "That code was not accepted."});
}

HttpResponse handle_account_devices(RequestContext& ctx) {
  return pass_through({"GET", "/api/devices", std::nullopt, "Failed to list devices"});
}

HttpResponse handle_remove_account_device(RequestContext& ctx) {
  const auto& body = ctx.body_as<RemoveDeviceBody>();
  const std::string device_id = util::trim_unicode_copy(body.device_id);
  if (device_id.empty()) return error_response(400, "device_id is required");
  // The id comes from the request, so it is encoded before joining the path; a raw "/" or "?" in
  // it would change which address the DELETE goes to.
  std::string path = "/api/devices/" + util::percent_encode_segment(device_id);
  // The code is optional, and a blank one counts as absent. Device "ab" with code " 123 " gives
  // "/api/devices/ab?code=123"; with code " " the path ends after "ab".
  if (body.code)
    if (const std::string code = util::trim_unicode_copy(*body.code); !code.empty())
      path += "?code=" + util::percent_encode(code);
  return pass_through({"DELETE", path, std::nullopt, "Failed to remove device"});
}

}  // namespace tessary::auth
