/*
 * Runs the sign-in exchange with the account server and keeps two pieces of process-wide state: a
 * time-limit override and a device name. authenticate_account starts from the account_http_client
 * template, posts the JSON, turns a failed exchange or unusable reply into an error text, and
 * stores the session only once the reply has passed its checks. The name sits behind a mutex and
 * the limit in an atomic, so threads can share both.
 */
#include "auth/account_client.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>

#include "config/settings.h"
#include "util/json_store.h"

using nlohmann::json;

namespace tessary::auth {

namespace {

std::mutex name_lock;
std::optional<std::string> effective_name;

std::atomic<long long> timeout_override_ms{0};

}  // namespace

void override_account_timeouts(std::optional<std::chrono::milliseconds> limit) {
  // A stored 0 means "no override", so a limit of 0 ms or less is raised to 1 ms instead of
  // switching the override off.
  timeout_override_ms.store(limit ? std::max<long long>(1, limit->count()) : 0);
}

std::chrono::milliseconds account_timeout(std::chrono::milliseconds normal) {
  const long long forced = timeout_override_ms.load();
  return forced > 0 ? std::chrono::milliseconds(forced) : normal;
}

util::HttpRequest account_http_client() {
  util::HttpRequest request;
  request.user_agent = HTTP_USER_AGENT;
  request.timeout = account_timeout(ACCOUNT_HTTP_TIMEOUT);
  request.max_response_bytes = ACCOUNT_REPLY_LIMIT;
  request.cut_long_bodies = true;  // an oversized reply is the server's fault, not a lost connection
  return request;
}

std::string account_error_text(const util::HttpResponse& reply, const std::string& fallback) {
  if (const auto body = util::parse_json_strict(reply.body); body && body->is_object()) {
    if (const auto detail = body->find("detail"); detail != body->end() && detail->is_string())
      return detail->get<std::string>();
  }
  return fmt::format("{} (HTTP {})", fallback, reply.status);
}

std::string token_data_problem(std::string_view body) {
  if (body.empty()) return "empty body";
  if (!util::parse_json_strict(body)) return "body is not valid JSON";
  const auto value = parse_record_text(body);
  if (!value) return "a key occurs twice in the body";
  if (!value->is_object()) return "body is not a JSON object";
  const auto token = value->find("access_token");
  if (token == value->end()) return "missing field `access_token`";
  if (!token->is_string()) return "invalid type for `access_token`";
  // These fields may be missing or null; only a value of another type is reported.
  for (const char* key : {"token_type", "user_id", "email"})
    if (const auto it = value->find(key); it != value->end() && !it->is_null() && !it->is_string())
      return fmt::format("invalid type for `{}`", key);
  // No earlier check matched, so `expires_in` is named by elimination; its value is not examined
  // here.
  return "invalid type for `expires_in`";
}

Result<AccountSummary> authenticate_account(const std::string& path, const json& body) {
  util::HttpRequest request = account_http_client();
  request.method = "POST";
  request.url = config::account_server_url() + path;
  request.headers = {{"Content-Type", "application/json"}};
  // With `replace`, invalid UTF-8 in a string becomes U+FFFD; the default handler would make dump
  // throw.
  request.body = body.dump(-1, ' ', false, json::error_handler_t::replace);

  const auto reply = util::http_request(request);
  if (!reply) return error("Could not reach auth server: " + reply.error());
  // The status goes before `body_cut`: an oversized 500 is reported as a refusal, not as too
  // large.
  if (reply->status < 200 || reply->status > 299) return error(account_error_text(*reply, "Authentication failed"));
  if (reply->body_cut) return error(std::string(OVERSIZED_REPLY));

  const auto session = parse_token_data(reply->body);
  if (!session) return error("Unexpected server response: " + token_data_problem(reply->body));
  // Checked before the save, so a reply with an empty token cannot overwrite the stored session.
  if (session->access_token.empty()) return error("Server did not return an access token");
  if (auto saved = save_account_session(*session); !saved) return error(saved.error());
  return account_summary();
}

std::optional<std::string> cached_effective_name() {
  std::lock_guard guard(name_lock);
  if (!effective_name || effective_name->empty()) return std::nullopt;
  return effective_name;
}

void set_cached_effective_name(std::optional<std::string> name) {
  std::lock_guard guard(name_lock);
  effective_name = std::move(name);
}

// The argument of value_or is evaluated first, so the settings name is read even when the override
// wins.
std::string current_device_name() { return cached_effective_name().value_or(config::effective_device_name()); }

}  // namespace tessary::auth
