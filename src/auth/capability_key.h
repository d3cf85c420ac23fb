#pragma once
// The background task that fetches the account server's capability-token key once at start-up.

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>

#include "access/capability_token.h"

namespace tessary::auth {

inline constexpr int CAPABILITY_KEY_ATTEMPTS = 12;
inline constexpr std::chrono::milliseconds CAPABILITY_KEY_RETRY_DELAY{500};
// One attempt may not hang the loader: a server that accepts and never answers costs this much per attempt.
inline constexpr std::chrono::seconds CAPABILITY_KEY_ATTEMPT_TIMEOUT{10};

struct KeyLoaderOptions {
  std::string url;  // "<account server>/api/access/pubkey"
  int attempts = CAPABILITY_KEY_ATTEMPTS;
  std::chrono::milliseconds retry_delay = CAPABILITY_KEY_RETRY_DELAY;
  std::chrono::milliseconds attempt_timeout = CAPABILITY_KEY_ATTEMPT_TIMEOUT;
};

// One attempt: GET the address with a plain client (no user agent, no Authorization); any status counts when
// the body is a JSON object whose text "public_key" decodes as a key.
std::optional<access::Ed25519PublicKey> fetch_capability_public_key(const KeyLoaderOptions& options);

// The attempts, the waits and the two log lines; stores the key in CapabilityPublicKey. True when it did.
// A stop request ends the waiting at once (without the warning).
bool run_capability_key_loader(std::stop_token stop, const KeyLoaderOptions& options);

// The task the server start spawns: up to 12 attempts, 500 ms apart, then ends.
void load_capability_public_key(std::stop_token stop);

}  // namespace tessary::auth
