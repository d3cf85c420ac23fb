// The capability-token verifier. Each input is used three ways: as a presented token, as the claims of a token
// the account server signed (where the verdict must match a direct reading of the claims), and as a key text.

#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "access/capability_token.h"
#include "util/encoding.h"

using namespace tessary;

namespace {

constexpr std::uint64_t NOW = 1'750'000'000;
constexpr std::string_view AUDIENCE = "fuzz-host_02:00:00:00:00:01";

struct Keys {
  access::Ed25519PublicKey pk{};
  unsigned char sk[crypto_sign_SECRETKEYBYTES]{};
};

const Keys& keys() {
  static const Keys k = [] {
    if (sodium_init() < 0) std::abort();
    Keys out;
    unsigned char seed[crypto_sign_SEEDBYTES] = {7};
    crypto_sign_seed_keypair(out.pk.data(), out.sk, seed);
    return out;
  }();
  return k;
}

std::string b64(std::string_view bytes) { return util::base64_encode(bytes, util::Base64::url_unpadded); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const Keys& k = keys();

  (void)access::capability_token_valid(input, k.pk, AUDIENCE, NOW);

  const std::string payload = b64(input);
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), k.sk);
  const std::string token = payload + "." + b64(std::string_view(reinterpret_cast<const char*>(sig), sizeof sig));
  const bool valid = access::capability_token_valid(token, k.pk, AUDIENCE, NOW);
  bool expected = false;
  if (const auto claims = access::parse_token_claims(input)) {
    const auto read = access::read_capability_claims(*claims);
    expected = read.aud == AUDIENCE && read.exp > static_cast<std::int64_t>(NOW);
  }
  if (valid != expected) std::abort();

  // A signed token stays valid only as it was signed: one more character anywhere breaks it.
  if (valid && access::capability_token_valid(token + "A", k.pk, AUDIENCE, NOW)) std::abort();

  (void)access::decode_capability_public_key(input);
  return 0;
}
