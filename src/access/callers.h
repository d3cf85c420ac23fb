#pragma once
// The only place that decides who a caller is.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "server/http_types.h"

namespace tessary::access {

// The TCP peer is 127.0.0.0/8 or exactly ::1 (an IPv4-mapped ::ffff:127.x address is not).
bool is_loopback_caller(const server::PeerAddress& peer);

// A loopback caller that is really this device's own UI (or the node itself): besides the loopback address,
// its Host must be a loopback name and its Origin absent or one of the node's own origins. A page in a local
// browser (or a DNS-rebinding page) reaches the loopback address too, but cannot forge these headers.
bool is_own_device_caller(const server::HttpRequest& request, std::uint16_t server_port);

// UI session tokens issued by device login; in memory only.
void add_ui_session_token(const std::string& token);
void clear_ui_session_tokens();
bool has_valid_ui_session_token(const server::Headers& headers);

// Allows this device's own UI (loopback) or a live session token; otherwise the 403 answer with `denial`.
std::optional<server::HttpResponse> require_local_or_session(const server::HttpRequest& request,
                                                             std::uint16_t server_port,
                                                             const std::string& denial = "Local access only");

// The bearer token of the first Authorization header, else `cap`.
std::optional<std::string> presented_capability_token(const server::Headers& headers,
                                                      const std::optional<std::string>& cap);

inline constexpr const char* CAPABILITY_REQUIRED = "Access token required to reach this device remotely";

// Verifies a capability token presented by another node (the Authorization bearer token, else `cap`) with the
// account server's key, this device's id as audience and the clock; the 401 answer when it fails. Every refusal
// is the same answer, whatever step failed.
std::optional<server::HttpResponse> verify_capability_token(const server::Headers& headers,
                                                            const std::optional<std::string>& cap);

// The whole check of a token's text with the process-wide key (none loaded: false), this device's id and now.
bool capability_token_valid_now(std::string_view token);

// Replaces the check of a token's text (tests of the routes other devices call); an empty function restores
// the check against the account server's key.
using CapabilityVerifier = std::function<bool(const std::string& token)>;
void set_capability_verifier(CapabilityVerifier verifier);

}  // namespace tessary::access
