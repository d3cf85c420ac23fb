#pragma once
// Capability tokens: how another device of the account proves that the account server let it call this one.
// A token is "<payload>.<signature>": the base64url text (no padding) of a JSON object of claims, and the
// base64url text of an Ed25519 signature that the account server made over the payload text itself.

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::access {

using Ed25519PublicKey = std::array<unsigned char, 32>;

// Strict base64url without padding, exactly 32 bytes, and a point that decodes on the Edwards curve (a point
// of small order decodes; verification refuses it).
std::optional<Ed25519PublicKey> decode_capability_public_key(std::string_view text);

// One well-formed JSON text, nothing before or after it; none otherwise.
std::optional<nlohmann::json> parse_token_claims(std::string_view bytes);

// The two claims the receiver reads: `aud` (a string, else "") and `exp` (an integer in the signed 64-bit
// range, else 0).
struct CapabilityClaims {
  std::string aud;
  std::int64_t exp = 0;
};
CapabilityClaims read_capability_claims(const nlohmann::json& claims);

// The whole check of a token text against a key, this device's id and the current Unix time: strict
// base64url in both parts, a 64-byte signature that verifies strictly (canonical S, no small-order R or key),
// JSON claims, `aud` equal to `audience` byte for byte, `exp` strictly after `now`.
bool capability_token_valid(std::string_view token, const Ed25519PublicKey& key, std::string_view audience,
                            std::uint64_t now);

// CapabilityPublicKey: the account server's verifying key, set once for the life of the process. Readers take
// no lock: they see no key or the whole key.
const Ed25519PublicKey* capability_public_key();
// Stores the key unless one is already set; false when one was.
bool set_capability_public_key(const Ed25519PublicKey& key);
#ifdef TESSARY_TEST_SEAMS
// Forgets the key (tests only: the shipped node never does).
void reset_capability_public_key_for_tests();
#endif

}  // namespace tessary::access
