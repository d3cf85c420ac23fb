/*
 * Decides whether a request comes from this device's own UI, carries a live UI session token, or
 * presents a capability token that verifies. The two functions that gate a route return an empty
 * optional to let the request go on, and a ready 403 or 401 response to stop it. Session tokens
 * sit in a process-wide set under a mutex. Capability tokens are checked by capability_token_valid
 * against the loaded key, the local device id and the clock.
 */
#include "access/callers.h"

#include <arpa/inet.h>
#include <sodium.h>

#include <chrono>
#include <mutex>
#include <unordered_set>

#include "access/capability_token.h"
#include "config/data_folders.h"
#include "server/error_response.h"
#include "util/text.h"

namespace tessary::access {

namespace {

// Held for the insert, the clear and the whole scan of a check, so the set cannot change under a
// reader's iteration.
std::mutex tokens_lock;
std::unordered_set<std::string> ui_session_tokens;

#ifdef TESSARY_TEST_SEAMS
std::mutex verifier_lock;
CapabilityVerifier capability_verifier;
#endif

// Header text: tab and 0x20..0x7E only.
bool is_visible_ascii(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

// The result is a view into the argument's characters, so the caller must keep that text alive
// while using it.
std::string_view trim_blanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // sodium_memcmp reads the same number of bytes from both sides, so the lengths must agree first.
  if (a.size() != b.size()) return false;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// "127.0.0.1", "localhost", "[::1]", each with or without a port.
bool is_loopback_host(std::string_view host) {
  std::string_view name = host;
  if (name.starts_with('[')) {
    const auto close = name.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = name.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return false;
    // For "[::1]:8080" the bracket closes at index 4, so three characters from index 1 give "::1".
    return name.substr(1, close - 1) == "::1";
  }
  // "localhost:8080" becomes "localhost". An unbracketed "::1" is cut to ":" and matches nothing,
  // so the IPv6 form needs its brackets.
  if (const auto colon = name.rfind(':'); colon != std::string_view::npos) name = name.substr(0, colon);
  if (util::iequals_ascii(name, "localhost")) return true;
  in_addr v4{};
  const std::string text(name);
  return inet_pton(AF_INET, text.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

}  // namespace

bool is_loopback_caller(const server::PeerAddress& peer) { return server::is_loopback_ip(peer.ip); }

bool is_own_device_caller(const server::HttpRequest& request, std::uint16_t server_port) {
  if (!is_loopback_caller(request.peer)) return false;
  const auto host = request.headers.get("host");
  if (!host || !is_loopback_host(*host)) return false;
  const auto origin = request.headers.get("origin");
  if (!origin) return true;
  const std::string port = std::to_string(server_port);
  for (const char* own : {"http://127.0.0.1:", "http://localhost:", "http://[::1]:"})
    if (*origin == own + port) return true;
  return false;
}

void add_ui_session_token(const std::string& token) {
  std::lock_guard guard(tokens_lock);
  ui_session_tokens.insert(token);
}

void clear_ui_session_tokens() {
  std::lock_guard guard(tokens_lock);
  ui_session_tokens.clear();
}

bool has_valid_ui_session_token(const server::Headers& headers) {
  const auto value = headers.get("x-session-token");
  if (!value || !is_visible_ascii(*value)) return false;
  const std::string_view token = trim_blanks(*value);
  if (token.empty()) return false;
  std::lock_guard guard(tokens_lock);
  // The comparison stands left of the || below so that it still runs after a match; with the
  // operands swapped, the scan would stop comparing at the first hit.
  bool found = false;
  // Compare against every member so the time taken does not tell which prefix matched.
  for (const auto& live : ui_session_tokens) found = constant_time_equal(live, token) || found;
  return found;
}

std::optional<server::HttpResponse> require_local_or_session(const server::HttpRequest& request,
                                                             std::uint16_t server_port, const std::string& denial) {
  if (is_own_device_caller(request, server_port)) return std::nullopt;
  if (has_valid_ui_session_token(request.headers)) return std::nullopt;
  return server::error_response(403, denial);
}

std::optional<std::string> presented_capability_token(const server::Headers& headers,
                                                      const std::optional<std::string>& cap) {
  // The scheme and its space take 7 characters, so "Bearer abc" yields "abc". A bare "Bearer "
  // yields an empty token, not cap; another scheme or spelling, such as "BEARER x", falls back to
  // cap.
  if (const auto auth = headers.get("authorization"); auth && is_visible_ascii(*auth) && auth->size() >= 7 &&
                                                      (auth->starts_with("Bearer ") || auth->starts_with("bearer ")))
    return std::string(trim_blanks(std::string_view(*auth).substr(7)));
  return cap;
}

bool capability_token_valid_now(std::string_view token) {
  const Ed25519PublicKey* key = capability_public_key();
  if (key == nullptr) return false;
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 counts as 0 instead of wrapping to a huge unsigned time.
  const std::uint64_t now = seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
  return capability_token_valid(token, *key, config::local_device_id(), now);
}

namespace {

// The check of a presented token's text; test builds can replace it.
bool token_passes(const std::string& token) {
#ifdef TESSARY_TEST_SEAMS
  // The function is copied under the lock and called after its release, so a verifier may itself
  // call set_capability_verifier without deadlock.
  CapabilityVerifier verifier;
  {
    std::lock_guard guard(verifier_lock);
    verifier = capability_verifier;
  }
  if (verifier) return verifier(token);
#endif
  return capability_token_valid_now(token);
}

}  // namespace

std::optional<server::HttpResponse> verify_capability_token(const server::Headers& headers,
                                                            const std::optional<std::string>& cap) {
  // A bearer token that fails is not followed by a second try with cap.
  const auto token = presented_capability_token(headers, cap);
  if (token && token_passes(*token)) return std::nullopt;
  return server::error_response(401, CAPABILITY_REQUIRED);
}

#ifdef TESSARY_TEST_SEAMS
void set_capability_verifier(CapabilityVerifier verifier) {
  std::lock_guard guard(verifier_lock);
  capability_verifier = std::move(verifier);
}
#endif

}  // namespace tessary::access
