// Sign-in, sign-up and sign-out.

#include <fmt/format.h>

#include <mutex>

#include "access/callers.h"
#include "auth/account_client.h"
#include "auth/account_session.h"
#include "auth/device_credentials.h"
#include "auth/handlers.h"
#include "auth/login_backoff.h"
#include "auth/password_hash.h"
#include "auth/records.h"
#include "server/error_response.h"
#include "util/encoding.h"
#include "util/text.h"

using nlohmann::json;
using tessary::server::error_response;
using tessary::server::HttpResponse;
using tessary::server::json_response;
using tessary::server::RequestContext;

namespace tessary::auth {

namespace {

// Guards `device_ids_clearer`. It is held only while the function is replaced or copied, not while
// it runs.
std::mutex clearer_lock;
std::function<void()> device_ids_clearer;

// An absent value becomes JSON null, so the key is still present in the reply.
json text_or_null(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

// 32 lower-case hexadecimal digits: a random version-4 UUID without its hyphens.
std::string new_session_token() {
  std::string token = util::uuid_v4();
  std::erase(token, '-');
  return token;
}

// The e-mail goes to the account server exactly as typed; handle_login trims it only to choose the
// route. Any failure of authenticate_account becomes a 401 carrying its error text.
HttpResponse account_login(RequestContext& ctx, const std::string& email, const std::string& password) {
  // The route is open (device login signs a UI in); an account login is for the device's own user only.
  if (auto refusal = access::require_local_or_session(ctx.request, ctx.server_port)) return *refusal;
  // Only the password needs a check here, because handle_login comes this way only with a
  // non-blank e-mail.
  if (password.empty()) return error_response(400, "Email and password are required");
  const json body = {{"client", "app"}, {"email", email}, {"password", password}};
  const auto summary = authenticate_account("/api/auth/login", body);
  if (!summary) return error_response(401, summary.error());
  json reply;
  reply["device_tied_to_account"] = true;
  reply["email"] = text_or_null(summary->email);
  reply["is_account_login"] = true;
  reply["message"] = "Account login successful";
  reply["success"] = true;
  return json_response(reply);
}

// The credentials are verified last, after the blank check, the account session, the password
// ticket and the backoff have each had the chance to refuse. The new token is registered in both
// places before the reply hands it out.
HttpResponse device_login(RequestContext& ctx, const std::string& username, const std::string& password) {
  if (username.empty() || password.empty()) return error_response(400, "Username and password are required");
  if (!has_account_session())
    return error_response(403,
                          "Account login required. Please login with your account first, then you can use device "
                          "login.");
  // Taken before the backoff is asked, so a request turned away as busy does not count as a begun
  // attempt there. The ticket stays in scope until the function returns, which covers the
  // verification.
  const auto ticket = PasswordTicket::try_admit();
  if (!ticket) return password_checks_busy();
  const std::string& address = ctx.peer().ip;
  // Strangers who rotate addresses share one budget; this computer's own user is never locked out by them.
  if (const auto wait = device_login_backoff().begin(address, !access::is_loopback_caller(ctx.peer()))) {
    // The same number goes into the text and the header: a wait of 30 gives "Try again in 30
    // seconds." and Retry-After: 30.
    auto refusal = error_response(429, fmt::format("Too many failed logins. Try again in {} seconds.", wait->count()));
    refusal.headers.set("Retry-After", std::to_string(wait->count()));
    return refusal;
  }
  // Built only once begin() has let the attempt through. A wrong password returns without reaching
  // succeeded(), and that call is what tells a good attempt from a failed one, so no early return
  // for a valid login may be put before it.
  BackoffCheck check(device_login_backoff(), address);
  if (!verify_device_credentials(username, password)) return error_response(401, "Invalid username or password");
  check.succeeded();

  const std::string token = new_session_token();
  {
    // The token is kept both here and in the access module, and handle_logout empties both. The
    // inner scope releases this lock before add_ui_session_token runs, so the lock is not held
    // across that call.
    auto& tokens = *ctx.state.login_tokens;
    std::lock_guard guard(tokens.lock);
    tokens.items.insert(token);
  }
  access::add_ui_session_token(token);

  json reply;
  reply["account_logged_in"] = true;
  reply["message"] = "Device login successful";
  reply["session_token"] = token;
  reply["status"] = "success";
  reply["username"] = username;
  return json_response(reply);
}

}  // namespace

// The delay is written twice, in the message and in Retry-After; change both together.
HttpResponse password_checks_busy() {
  auto busy = error_response(429, "Too many password checks at once. Try again in 1 seconds.");
  busy.headers.set("Retry-After", "1");
  return busy;
}

// Replaces any function set earlier. An empty one is allowed and turns the step off, as
// handle_logout tests before calling.
void set_clear_cached_device_ids(std::function<void()> clear) {
  std::lock_guard guard(clearer_lock);
  device_ids_clearer = std::move(clear);
}

HttpResponse handle_login(RequestContext& ctx) {
  const auto& body = ctx.body_as<LoginBody>();
  // Absent and empty are merged into "", so a body with no e-mail and one with an e-mail of two
  // spaces both end in device_login, and a missing password meets the same 400 as an empty one.
  const std::string email = body.email.value_or("");
  const std::string username = body.username.value_or("");
  const std::string password = body.password.value_or("");
  // A non-blank e-mail makes it an account login, whatever else the body holds.
  if (!util::trim_unicode(email).empty()) return account_login(ctx, email, password);
  return device_login(ctx, username, password);
}

// Uses the same authenticate_account as the account login, but a failure is answered with 400
// instead of 401. The length rule lets through a password of four two-byte letters, as that makes
// 8 bytes.
HttpResponse handle_signup(RequestContext& ctx) {
  const auto& body = ctx.body_as<SignupBody>();
  // Counted in bytes of the UTF-8 text.
  if (body.password.size() < 8) return error_response(400, "Password must be at least 8 characters");
  json request = {{"email", body.email}, {"password", body.password}};
  // A blank name or phone is left out of the request altogether; a non-blank one is sent
  // untrimmed.
  if (body.name && !util::trim_unicode(*body.name).empty()) request["name"] = *body.name;
  if (body.phone && !util::trim_unicode(*body.phone).empty()) request["phone"] = *body.phone;
  const auto summary = authenticate_account("/api/auth/register", request);
  if (!summary) return error_response(400, summary.error());
  json reply;
  reply["email"] = text_or_null(summary->email);
  reply["message"] = "Account created successfully";
  reply["success"] = true;
  reply["user_id"] = text_or_null(summary->user_id);
  return json_response(reply);
}

// Signs out every UI session, not just the caller's: both token stores are emptied whole. The
// account session goes too, and without one device_login answers 403 until an account login
// succeeds.
HttpResponse handle_logout(RequestContext& ctx) {
  access::clear_ui_session_tokens();
  delete_account_session();
  // Copied under the lock and called after it is released. If it ran under the lock, a function
  // that itself called set_clear_cached_device_ids would deadlock, as std::mutex is not recursive.
  std::function<void()> clear;
  {
    std::lock_guard guard(clearer_lock);
    clear = device_ids_clearer;
  }
  if (clear) clear();
  {
    auto& tokens = *ctx.state.login_tokens;
    std::lock_guard guard(tokens.lock);
    tokens.items.clear();
  }
  return json_response(json{{"message", "Logged out successfully"}, {"status", "success"}});
}

}  // namespace tessary::auth
