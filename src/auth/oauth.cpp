// OAuth sign-in: the browser signs in on the account server's pages and comes back to this node's callback;
// the UI polls for the outcome under the nonce the start route gave it.

#include <fmt/format.h>

#include <mutex>

#include "auth/account_client.h"
#include "auth/account_session.h"
#include "auth/handlers.h"
#include "auth/records.h"
#include "config/settings.h"
#include "platform/opener.h"
#include "server/error_response.h"
#include "util/encoding.h"
#include "util/json_store.h"
#include "util/text.h"

using nlohmann::json;
using tessary::server::error_response;
using tessary::server::HttpResponse;
using tessary::server::json_response;
using tessary::server::OAuthSignInState;
using tessary::server::RequestContext;

namespace tessary::auth {

namespace {

using Stage = OAuthSignInState::Stage;
using SignIns = std::unordered_map<std::string, OAuthSignInState>;

// Sign-ins nobody finished or polled within the lifetime are forgotten. Called with the map's lock held.
void discard_stale(SignIns& sign_ins) {
  const auto now = std::chrono::steady_clock::now();
  // Age is measured from the last update, so recording an outcome gives the UI a full new lifetime
  // in which to poll for it.
  std::erase_if(sign_ins, [&](const auto& item) { return now - item.second.updated > OAUTH_SIGN_IN_LIFETIME; });
}

void record_outcome(RequestContext& ctx, const std::string& nonce, OAuthSignInState state) {
  // The time is stamped here for every outcome, so callers only fill in the stage and its details.
  state.updated = std::chrono::steady_clock::now();
  auto& sign_ins = *ctx.state.oauth_sign_ins;
  std::lock_guard guard(sign_ins.lock);
  // Replaces the pending entry. It also inserts when the entry is gone, which can happen if
  // another request discarded it as stale while the token was being checked without the lock.
  sign_ins.items.insert_or_assign(nonce, std::move(state));
}

OAuthSignInState failed(std::string message) {
  OAuthSignInState state;
  state.stage = Stage::failed;
  state.message = std::move(message);
  return state;
}

bool has_control_byte(std::string_view text) {
  // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative and
  // count as control bytes.
  for (const unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

// Checks the token with the account server and stores it as the account session; the stored e-mail.
Result<std::optional<std::string>> complete_sign_in(const std::string& token) {
  // Trimming only detects a blank token; the token is sent and stored exactly as received.
  if (util::trim_unicode(token).empty()) return error("No access token");
  // A line break would let the token add headers to the request below.
  if (has_control_byte(token)) return error("Invalid access token");

  util::HttpRequest request = account_http_client();
  request.url = config::account_server_url() + "/api/user/info";
  request.headers = {{"Authorization", "Bearer " + token}};
  const auto reply = util::http_request(request);
  if (!reply) return error("Could not reach auth server: " + reply.error());
  // Nothing has been saved up to this point, so a token the account server refuses leaves the
  // existing account session alone.
  if (reply->status < 200 || reply->status > 299) return error(account_error_text(*reply, "OAuth token rejected"));
  // Checked before parsing, so that a truncated reply is reported as oversized and not as invalid
  // JSON.
  if (reply->body_cut) return error(std::string(OVERSIZED_REPLY));
  const auto info = util::parse_json_strict(reply->body);
  if (!info) return error("Unexpected server response: body is not valid JSON");

  TokenData session;
  session.access_token = token;
  session.token_type = "bearer";
  // The id and e-mail are optional extras. If either is missing or not a string, its field keeps
  // its default and the session is still saved, since the 2xx status has already accepted the
  // token.
  if (info->is_object()) {
    if (const auto it = info->find("user_id"); it != info->end() && it->is_string())
      session.user_id = it->get<std::string>();
    if (const auto it = info->find("email"); it != info->end() && it->is_string())
      session.email = it->get<std::string>();
  }
  if (auto saved = save_account_session(session); !saved) return error(saved.error());
  // The e-mail is taken from the account summary after the save, not from the reply just parsed.
  return account_summary().email;
}

std::string escape_html(std::string_view text) {
  std::string out;
  // One pass over the input means the ampersands it writes are not escaped again: "a<b&c" becomes
  // "a&lt;b&amp;c".
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

HttpResponse oauth_result_page(const std::string& message, bool success) {
  const char* colour = success ? "#46C6B4" : "#fb7185";
  const char* symbol = success ? "\u2713" : "\u26A0";
  HttpResponse page;
  page.status = 200;
  page.headers.set("Content-Type", "text/html; charset=utf-8");
  // The page loads nothing, so the callback address (with its token) is never sent on as a referrer.
  page.headers.set("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
  page.headers.set("Referrer-Policy", "no-referrer");
  // The three placeholders take the colour, the symbol and the message in that order. Only the
  // message is escaped, as the other two come from the constants above. The status is 200 for
  // failures too, and `success` changes just the colour and symbol.
  page.body = fmt::format(
      "<!DOCTYPE html>\n"
      "<html><head><meta charset=\"utf-8\"><title>Tessary</title></head>\n"
      "<body style=\"font-family:system-ui,sans-serif;background:#0B0E12;color:#F3EEE3;display:flex;"
      "align-items:center;justify-content:center;height:100vh;margin:0\">\n"
      "<div style=\"text-align:center;max-width:420px;padding:24px\">\n"
      "<div style=\"font-size:44px;margin-bottom:8px;color:{}\">{}</div>\n"
      "<h2 style=\"font-weight:600;margin:0 0 6px\">{}</h2>\n"
      "<p style=\"color:#A7AEB4;margin:0\">You can close this tab and return to Tessary.</p>\n"
      "</div>\n"
      "</body></html>\n",
      colour, symbol, escape_html(message));
  return page;
}

HttpResponse handle_oauth_start(RequestContext& ctx) {
  // Only ASCII letters lower-case into either name (full Unicode lower-casing gives the same verdict).
  const std::string provider = util::ascii_lower(ctx.body_as<OAuthStartBody>().provider);
  // Since just these two names get past, the provider can go into the address below without
  // encoding.
  if (provider != "google" && provider != "microsoft") return error_response(400, "Unknown provider");

  std::string nonce = util::uuid_v4();
  // A UUID has 36 characters, four of them dashes, which leaves a nonce of 32 hex digits that
  // needs no encoding in the callback's query.
  std::erase(nonce, '-');
  // The port this node really listens on (its configured port when that is not known yet).
  const unsigned port = ctx.server_port != 0 ? ctx.server_port : config::server_port();
  const std::string callback = fmt::format("http://127.0.0.1:{}/api/auth/oauth/callback?s={}", port, nonce);
  // The callback carries its own "?" and "=", so it is encoded whole to remain a single value of
  // the outer "return" parameter.
  const std::string start_address = fmt::format("{}/api/auth/oauth/{}/start?return={}", config::account_server_url(),
                                                provider, util::percent_encode(callback));
  {
    auto& sign_ins = *ctx.state.oauth_sign_ins;
    std::lock_guard guard(sign_ins.lock);
    discard_stale(sign_ins.items);
    // The pending entry must exist before the browser opens, because the callback turns away a
    // nonce it can't find. The lock is released first, so opening the browser doesn't hold up
    // other sign-ins.
    sign_ins.items.insert_or_assign(nonce, OAuthSignInState{});
  }
  if (auto opened = platform::open_with_default_handler(start_address); !opened) {
    auto& sign_ins = *ctx.state.oauth_sign_ins;
    {
      std::lock_guard guard(sign_ins.lock);
      // The caller gets an error and no nonce, so nobody could poll for this entry; it is removed
      // now instead of waiting to go stale.
      sign_ins.items.erase(nonce);
    }
    return error_response(500, "Could not open browser: " + opened.error());
  }
  return json_response(json{{"nonce", nonce}});
}

HttpResponse handle_oauth_callback(RequestContext& ctx) {
  const auto& query = ctx.query_as<OAuthCallbackQuery>();
  // Without a nonce there is no sign-in to attach a failure to, so the browser page is the only
  // place it shows.
  if (!query.s || query.s->empty()) return oauth_result_page("Invalid sign-in response", false);
  const std::string& nonce = *query.s;
  {
    auto& sign_ins = *ctx.state.oauth_sign_ins;
    // The lock covers this lookup only. Holding it through the account-server request below would
    // block each poll for as long as that takes, and record_outcome, which takes the same lock,
    // would deadlock.
    std::lock_guard guard(sign_ins.lock);
    discard_stale(sign_ins.items);
    if (!sign_ins.items.contains(nonce)) return oauth_result_page("This sign-in link has expired", false);
  }
  // An error wins over a token when both are given. The UI receives the error text through the
  // poll, while the page shows a fixed sentence.
  if (query.error && !query.error->empty()) {
    record_outcome(ctx, nonce, failed(*query.error));
    return oauth_result_page("Sign-in was cancelled or failed", false);
  }
  if (!query.token || query.token->empty()) {
    record_outcome(ctx, nonce, failed("no_token"));
    return oauth_result_page("Sign-in did not complete", false);
  }
  // The session is saved inside this call, before the outcome is recorded, so a UI that polls "ok"
  // can rely on the save having succeeded.
  auto completed = complete_sign_in(*query.token);
  if (!completed) {
    record_outcome(ctx, nonce, failed(completed.error()));
    return oauth_result_page("Could not complete sign-in", false);
  }
  OAuthSignInState done;
  done.stage = Stage::finished;
  done.email = std::move(*completed);
  record_outcome(ctx, nonce, std::move(done));
  return oauth_result_page("You're signed in", true);
}

HttpResponse handle_oauth_poll(RequestContext& ctx) {
  const std::string& nonce = ctx.query_as<OAuthPollQuery>().s;
  auto& sign_ins = *ctx.state.oauth_sign_ins;
  std::lock_guard guard(sign_ins.lock);
  discard_stale(sign_ins.items);
  const auto it = sign_ins.items.find(nonce);
  if (it == sign_ins.items.end()) return json_response(json{{"status", "unknown"}});
  // A copy, because the finished and failed cases erase the entry and then still read its e-mail
  // or message.
  OAuthSignInState state = it->second;
  switch (state.stage) {
    case Stage::pending: return json_response(json{{"status", "pending"}});
    case Stage::finished:
      // An outcome is handed out once. Pending entries stay for the next poll, but a second poll
      // after "ok" or "error" gets "unknown", the same answer as for a nonce that expired or never
      // existed.
      sign_ins.items.erase(it);
      return json_response(json{{"email", state.email ? json(*state.email) : json(nullptr)}, {"status", "ok"}});
    case Stage::failed:
      sign_ins.items.erase(it);
      return json_response(json{{"error", state.message}, {"status", "error"}});
  }
  return json_response(json{{"status", "unknown"}});
}

}  // namespace tessary::auth
