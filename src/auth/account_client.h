#pragma once
// The node's side of account-server calls: the request template every call starts from, the sign-in exchange
// shared by login and sign-up, the text of a refused reply, and the device-name override a successful rename
// leaves behind.

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "auth/account_session.h"
#include "util/http_client.h"
#include "util/result.h"

namespace tessary::auth {

inline constexpr const char* HTTP_USER_AGENT = "Tessary/1.0";
inline constexpr std::chrono::seconds ACCOUNT_HTTP_TIMEOUT{15};
// Replies of the account server are small documents; anything larger is refused.
inline constexpr std::size_t ACCOUNT_REPLY_LIMIT = 4u << 20;
// What a caller that needs the body says of a reply over the cap.
inline constexpr std::string_view OVERSIZED_REPLY = "Unexpected server response: response body too large";

// A fresh request template for one account-server call: the user agent, the time limit of the whole exchange
// and the reply size cap are set (a reply over the cap comes back with `body_cut`, its status intact); the caller fills in method, URL, headers and body. Nothing is shared between
// calls.
util::HttpRequest account_http_client();

// Tests shorten the time limits of the account-server calls and the health probe; none restores them.
void override_account_timeouts(std::optional<std::chrono::milliseconds> limit);
// `normal`, or the test override when one is set.
std::chrono::milliseconds account_timeout(std::chrono::milliseconds normal);

// The text a handler shows for a refused reply: the reply's "detail" when its body is a JSON object whose
// "detail" is a string (also an empty one), else "<fallback> (HTTP <status>)".
std::string account_error_text(const util::HttpResponse& reply, const std::string& fallback);

// POSTs `body` to the account server's `path` ("/api/auth/login", "/api/auth/register"), checks the reply
// and stores it as the account session. The previous session is untouched by every failure:
// "Could not reach auth server: …", the server's detail or "Authentication failed (HTTP n)",
// "Unexpected server response: …", "Server did not return an access token", "save token: …".
Result<AccountSummary> authenticate_account(const std::string& path, const nlohmann::json& body);

// Why a reply body is not a TokenData, in words that never quote the body (it may hold a token).
std::string token_data_problem(std::string_view body);

// EffectiveNameCache: the name the account server last accepted for this device, in memory only and empty at
// start. The status reply shows it before the settings name.
std::optional<std::string> cached_effective_name();
// Replaces the override (none, or an empty text, empties it).
void set_cached_effective_name(std::optional<std::string> name);
// The name this device goes by now: the override when there is one, else the settings name. A rename takes
// effect at once in the status reply and in what this device sends to the others.
std::string current_device_name();

}  // namespace tessary::auth
