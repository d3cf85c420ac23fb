/*
 * Checks Ed25519-signed tokens of the form payload.signature, both parts unpadded base64url, and
 * holds the process-wide public key for them. The signature is verified first; after that the
 * payload is decoded and its audience and expiry are compared with the caller's values. Key text
 * is decoded separately and must also be a curve point. The stored key is set once and read
 * without a lock through an atomic pointer.
 */
#include "access/capability_token.h"

#include <openssl/bn.h>
#include <sodium.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "util/encoding.h"
#include "util/json_store.h"

namespace tessary::access {

namespace {

using BigNum = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
// BN_new gives null when allocation fails, so the results must be tested before use.
BigNum big() { return BigNum(BN_new(), BN_free); }

void ensure_sodium() {
  // The static initialiser runs sodium_init once, even when several threads arrive together.
  static const bool ready = sodium_init() >= 0;
  (void)ready;
}

// RFC 8032 section 5.1.3: y below p, and (y² − 1)/(d·y² + 1) a square, with x = 0 only for a clear sign bit.
bool decodes_as_edwards_point(const Ed25519PublicKey& bytes) {
  std::array<unsigned char, 32> y_bytes = bytes;
  // The encoding is little-endian, so the top bit of the last byte is the sign of x; it must be
  // cleared before the rest is read as y.
  const bool x_sign = (y_bytes[31] & 0x80) != 0;
  y_bytes[31] &= 0x7F;

  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  BigNum p = big(), y = big(), d = big(), t = big(), u = big(), v = big(), w = big(), e = big(), one = big();
  if (!ctx || !p || !y || !d || !t || !u || !v || !w || !e || !one) return false;

  // p = 2^255 − 19
  BN_one(one.get());
  BN_lshift(p.get(), one.get(), 255);
  BN_sub_word(p.get(), 19);
  if (!BN_lebin2bn(y_bytes.data(), static_cast<int>(y_bytes.size()), y.get())) return false;
  // 255 bits can also hold p to p + 18, which would be second encodings of 0 to 18; they are
  // refused.
  if (BN_cmp(y.get(), p.get()) >= 0) return false;

  // d = −121665 / 121666 mod p
  BN_set_word(t.get(), 121666);
  if (!BN_mod_inverse(t.get(), t.get(), p.get(), ctx.get())) return false;
  // p − 121665 stands for −121665 without a negative number; t already holds the inverse of
  // 121666.
  BN_copy(d.get(), p.get());
  BN_sub_word(d.get(), 121665);
  BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get());

  BN_mod_sqr(t.get(), y.get(), p.get(), ctx.get());  // y²
  BN_mod_sub(u.get(), t.get(), one.get(), p.get(), ctx.get());
  BN_mod_mul(v.get(), d.get(), t.get(), p.get(), ctx.get());
  BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());
  // v is replaced by its own inverse, so the product below is the quotient u/v.
  if (BN_is_zero(v.get()) || !BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get())) return false;
  BN_mod_mul(w.get(), u.get(), v.get(), p.get(), ctx.get());  // x²

  // This happens for y = 1 and y = p − 1, where x is 0 and has no negative. It must come before
  // Euler's test, which yields 0 here and would refuse these points.
  if (BN_is_zero(w.get())) return !x_sign;
  // Euler's criterion: w^((p−1)/2) = 1 exactly for the non-zero squares.
  BN_copy(e.get(), p.get());
  // p is odd, so p − 1 halves exactly.
  BN_sub_word(e.get(), 1);
  BN_rshift1(e.get(), e.get());
  BN_mod_exp(t.get(), w.get(), e.get(), p.get(), ctx.get());
  return BN_is_one(t.get());
}

// Null until a key is set. The key it points to is not modified after publication, which lets
// readers use it without a lock.
std::atomic<const Ed25519PublicKey*> public_key{nullptr};

}  // namespace

std::optional<Ed25519PublicKey> decode_capability_public_key(std::string_view text) {
  const auto bytes = util::base64_decode(text, util::Base64::url_unpadded);
  // 32 bytes are 43 unpadded characters. The length must be checked before the copy, which would
  // otherwise overrun the fixed array.
  if (!bytes || bytes->size() != 32) return std::nullopt;
  Ed25519PublicKey key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  if (!decodes_as_edwards_point(key)) return std::nullopt;
  return key;
}

std::optional<nlohmann::json> parse_token_claims(std::string_view bytes) { return util::parse_json_strict(bytes); }

// A missing or wrongly typed member leaves its field at the default instead of failing the whole
// read.
CapabilityClaims read_capability_claims(const nlohmann::json& claims) {
  CapabilityClaims out;
  if (!claims.is_object()) return out;
  if (const auto aud = claims.find("aud"); aud != claims.end() && aud->is_string()) out.aud = aud->get<std::string>();
  if (const auto exp = claims.find("exp"); exp != claims.end()) {
    // is_number_integer is also true for unsigned values, hence the second test. An exp of -5
    // comes through here and 1750000000 through the next branch; a fraction or a value above
    // INT64_MAX fits neither.
    if (exp->is_number_integer() && !exp->is_number_unsigned())
      out.exp = exp->get<std::int64_t>();
    else if (exp->is_number_unsigned() && exp->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
      out.exp = static_cast<std::int64_t>(exp->get<std::uint64_t>());
  }
  return out;
}

bool capability_token_valid(std::string_view token, const Ed25519PublicKey& key, std::string_view audience,
                            std::uint64_t now) {
  ensure_sodium();
  const auto dot = token.find('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view payload_text = token.substr(0, dot);
  const std::string_view signature_text = token.substr(dot + 1);

  const auto signature = util::base64_decode(signature_text, util::Base64::url_unpadded);
  // The verification reads exactly crypto_sign_BYTES bytes from the signature, so a shorter one
  // must not reach it.
  if (!signature || signature->size() != crypto_sign_BYTES) return false;
  // libsodium's verification is the strict one: non-canonical S, and R or a key of small order, are refused.
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature->data()),
                                  reinterpret_cast<const unsigned char*>(payload_text.data()), payload_text.size(),
                                  key.data()) != 0)
    return false;

  // The signature covers the encoded text, not these decoded bytes, so decoding can wait until it
  // has verified.
  const auto payload = util::base64_decode(payload_text, util::Base64::url_unpadded);
  if (!payload) return false;
  const auto claims_json = parse_token_claims(*payload);
  if (!claims_json) return false;
  const CapabilityClaims claims = read_capability_claims(*claims_json);
  if (claims.aud != audience) return false;
  // A negative expiry is always past; the comparison is done in the signed range to keep it so.
  if (now > static_cast<std::uint64_t>(INT64_MAX)) return false;
  // The expiry second itself is already too late: with now at 1750000000, an exp of 1750000000
  // fails and 1750000001 passes.
  return claims.exp > static_cast<std::int64_t>(now);
}

// The acquire pairs with the release in set_capability_public_key, so a reader that sees the
// pointer also sees the finished key bytes.
const Ed25519PublicKey* capability_public_key() { return public_key.load(std::memory_order_acquire); }

// The first key wins: later calls return false, even with an equal key, and free their own copy,
// which no reader has seen. The winner's copy is kept on the heap because readers hold a bare
// pointer to it.
bool set_capability_public_key(const Ed25519PublicKey& key) {
  auto* fresh = new Ed25519PublicKey(key);
  const Ed25519PublicKey* expected = nullptr;
  if (public_key.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return true;
  delete fresh;
  return false;
}

#ifdef TESSARY_TEST_SEAMS
void reset_capability_public_key_for_tests() {
  // The old key stays allocated: a reader on another thread may still hold it.
  static std::mutex retired_lock;
  static std::vector<std::unique_ptr<const Ed25519PublicKey>> retired;
  // The exchange hands the old pointer to a single caller, so two concurrent resets cannot both
  // take ownership of it. With null back in place, a new key can be set.
  const Ed25519PublicKey* old = public_key.exchange(nullptr, std::memory_order_acq_rel);
  if (old == nullptr) return;
  std::lock_guard guard(retired_lock);
  retired.emplace_back(old);
}

#endif

}  // namespace tessary::access
