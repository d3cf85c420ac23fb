#pragma once
// The node's side of account-server calls, and the device-name override a successful rename leaves behind.

#include <chrono>
#include <optional>
#include <string>

#include "util/http_client.h"

namespace tessary::auth {

inline constexpr const char* HTTP_USER_AGENT = "Tessary/1.0";
inline constexpr std::chrono::seconds ACCOUNT_HTTP_TIMEOUT{15};

// A fresh request template for one account-server call: the user agent and the time limit of the whole
// exchange are set; the caller fills in method, URL, headers and body. Nothing is shared between calls.
util::HttpRequest account_http_client();

// EffectiveNameCache: the name the account server last accepted for this device, in memory only and empty at
// start. The status reply shows it before the settings name.
std::optional<std::string> cached_effective_name();
// Replaces the override (none, or an empty text, empties it).
void set_cached_effective_name(std::optional<std::string> name);

}  // namespace tessary::auth
