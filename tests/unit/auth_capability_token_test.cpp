/*
 * Tests the tokens that let a caller reach this device remotely: a base64url payload with the
 * claims aud and exp, a dot, and an Ed25519 signature over the payload's text. The first fixture
 * signs tokens with a fresh key pair and checks them against a fixed clock and audience. The
 * second builds on it and goes through the process-wide check, with a stored key, the device's own
 * id, the real clock and the request's headers. The stored key is shared by the whole process, so
 * that fixture clears it before and after each test.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <nlohmann/json.hpp>

#include "access/callers.h"
#include "access/capability_token.h"
#include "config/data_folders.h"
#include "util/encoding.h"

using namespace tessary;
using access::Ed25519PublicKey;
using nlohmann::json;

namespace {

// A fixed clock makes the limits exact: exp can be put one second to either side of it.
constexpr std::uint64_t NOW = 1'750'000'000;
const std::string AUDIENCE = "studio_02:00:00:00:00:01";

// The token's own alphabet, with - and _ and no padding; other forms are built separately where a
// test needs them.
std::string b64(std::string_view bytes) { return util::base64_encode(bytes, util::Base64::url_unpadded); }
std::string raw(const unsigned char* p, std::size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// The group order L, little-endian.
const unsigned char ORDER[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                 0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                 0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

// Makes a new key pair for each test, so signatures differ from run to run and no expectation may
// depend on their exact bytes.
class CapabilityToken : public ::testing::Test {
 protected:
  void SetUp() override {
    // sodium_init returns 1 when the library is already set up, so just a negative result is a
    // failure.
    ASSERT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk_.data(), sk_);
  }

  std::string signature_of(const std::string& text) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(), sk_);
    return raw(sig, sizeof sig);
  }
  // "<payload>.<signature>" over exactly the payload text given.
  std::string signed_payload(const std::string& payload_text) const {
    // The signature covers the base64 text, not the JSON inside it. A signed text can therefore be
    // malformed on purpose, and the refusal then comes from the parsing and not from the
    // signature.
    return payload_text + "." + b64(signature_of(payload_text));
  }
  std::string token(const std::string& claims_text) const { return signed_payload(b64(claims_text)); }
  // exp is inserted as raw JSON, so a case can pass -1, 1e12 or a quoted string as well as a plain
  // number.
  std::string claims(const std::string& aud, const std::string& exp) const {
    return R"({"aud":")" + aud + R"(","exp":)" + exp + R"(,"scope":"read"})";
  }
  bool valid(const std::string& t, std::uint64_t now = NOW) const {
    return access::capability_token_valid(t, pk_, AUDIENCE, now);
  }

  Ed25519PublicKey pk_{};
  unsigned char sk_[crypto_sign_SECRETKEYBYTES]{};
};

TEST_F(CapabilityToken, VerificationTable) {
  const std::string good = token(claims(AUDIENCE, std::to_string(NOW + 300)));
  const auto dot = good.find('.');
  const std::string payload = good.substr(0, dot);
  const std::string sig = good.substr(dot + 1);
  const std::string sig_bytes = *util::base64_decode(sig, util::Base64::url_unpadded);

  // S + L: the same signature written with a non-canonical scalar.
  std::string non_canonical = sig_bytes;
  // Adds L to S, the second half of the signature, byte by byte from the lowest: 0x20 + 0xed =
  // 0x10d stores 0x0d and carries 1. S is below L and L is below 2^253, so the sum fits in 32
  // bytes and no carry is left over. Since L times the base point is zero, the signature equation
  // still holds for S + L, and the verifier has to refuse it by its range.
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    const unsigned sum = static_cast<unsigned char>(non_canonical[32 + i]) + ORDER[i] + carry;
    non_canonical[32 + i] = static_cast<char>(sum & 0xFF);
    carry = sum >> 8;
  }

  struct Case {
    std::string name;
    std::string token;
    bool valid;
  };
  // Where possible a case breaks one rule and keeps the rest valid: the padded payload, for one,
  // is signed with its padding. The standard-alphabet case is valid exactly when the signature
  // happens to contain neither - nor _, as both alphabets then give the same text. Exp NOW + 301
  // has as many digits as NOW + 300, so cutting that token at dot yields its whole payload. exp
  // must be an integer later than now that fits a signed 64-bit number; 1e12 is whole but is read
  // as a float.
  const std::vector<Case> cases = {
      {"valid", good, true},
      {"no dot", payload + sig, false},
      {"empty", "", false},
      {"three parts", good + ".x", false},
      {"three parts, the last signing the first two", signed_payload(payload + ".abc"), false},
      {"padding on the payload", payload + "=." + b64(signature_of(payload + "=")), false},
      {"padding on the signature", payload + "." + sig + "==", false},
      {"standard alphabet signature", payload + "." + util::base64_encode(sig_bytes, util::Base64::standard_unpadded),
       sig.find_first_of("-_") == std::string::npos},
      {"63-byte signature", payload + "." + b64(sig_bytes.substr(0, 63)), false},
      {"65-byte signature", payload + "." + b64(sig_bytes + "x"), false},
      {"non-canonical S", payload + "." + b64(non_canonical), false},
      {"signature of another payload", token(claims(AUDIENCE, std::to_string(NOW + 301))).substr(0, dot) + "." + sig,
       false},
      {"padding added to the signed payload", payload + "=." + sig, false},
      {"JSON with other spacing",
       b64(R"({"aud": ")" + AUDIENCE + R"(", "exp": )" + std::to_string(NOW + 300) + "}") + "." + sig, false},
      {"other spacing, signed",
       token(R"({ "aud" : ")" + AUDIENCE + R"(" , "exp" : )" + std::to_string(NOW + 300) + " }"), true},
      {"exp = now", token(claims(AUDIENCE, std::to_string(NOW))), false},
      {"exp = now + 1", token(claims(AUDIENCE, std::to_string(NOW + 1))), true},
      {"exp in the past", token(claims(AUDIENCE, std::to_string(NOW - 1))), false},
      {"exp negative", token(claims(AUDIENCE, "-1")), false},
      {"exp as a fraction", token(claims(AUDIENCE, std::to_string(NOW + 300) + ".5")), false},
      {"exp 1.5", token(claims(AUDIENCE, "1.5")), false},
      {"exp as a string", token(claims(AUDIENCE, "\"" + std::to_string(NOW + 300) + "\"")), false},
      {"exp 2^63-1", token(claims(AUDIENCE, "9223372036854775807")), true},
      {"exp 2^64-1", token(claims(AUDIENCE, "18446744073709551615")), false},
      {"exp 1e12", token(claims(AUDIENCE, "1e12")), false},
      {"exp missing", token(R"({"aud":")" + AUDIENCE + R"("})"), false},
      {"aud in other case", token(claims("STUDIO_02:00:00:00:00:01", std::to_string(NOW + 300))), false},
      {"aud of another device", token(claims("laptop_02:00:00:00:00:02", std::to_string(NOW + 300))), false},
      {"aud with a trailing space", token(claims(AUDIENCE + " ", std::to_string(NOW + 300))), false},
      {"aud missing", token(R"({"exp":)" + std::to_string(NOW + 300) + "}"), false},
      {"aud as a number", token(R"({"aud":5,"exp":)" + std::to_string(NOW + 300) + "}"), false},
      {"array payload", token(R"([")" + AUDIENCE + R"(",)" + std::to_string(NOW + 300) + "]"), false},
      {"payload not JSON", token("aud=" + AUDIENCE), false},
      {"payload with trailing text", token(claims(AUDIENCE, std::to_string(NOW + 300)) + " x"), false},
      {"extra claims ignored",
       token(R"({"aud":")" + AUDIENCE + R"(","exp":)" + std::to_string(NOW + 300) +
             R"(,"sub":"u","nested":{"a":[1]}})"),
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(valid(c.token), c.valid) << c.name << ": " << c.token;
}

TEST_F(CapabilityToken, PayloadWithNonZeroTrailingBitsIsRefused) {
  // The last character of a text whose length is not a multiple of 3 carries unused low bits; they must be zero.
  std::string claims_text = R"({"aud":")" + AUDIENCE + R"(","exp":)" + std::to_string(NOW + 300) + "}";
  // A multiple of 3 leaves no unused bits to spoil. The text here has 51 characters, so a space,
  // harmless in JSON, makes it 52, and the last character then carries 2 data bits and 4 unused
  // ones.
  if (claims_text.size() % 3 == 0) claims_text += " ";
  std::string payload = b64(claims_text);
  ASSERT_TRUE(valid(signed_payload(payload)));
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // Unused zero bits put the last character at a multiple of 4 in the alphabet, so the next one
  // exists and differs in the lowest bit alone. Here the final A becomes B, and a lax decoder
  // would read the same bytes from both.
  payload.back() = alphabet[alphabet.find(payload.back()) + 1];
  // The changed text is signed again, so the signature is right and the decoding alone can refuse
  // it.
  EXPECT_FALSE(valid(signed_payload(payload)));
}

TEST_F(CapabilityToken, SmallOrderKeyIsRefusedEvenForAnEquationThatHolds) {
  // The neutral point as key: [S]B = R + [k]·0 holds for R = [S]B whatever the message, so only the strict
  // check tells this forgery apart.
  Ed25519PublicKey identity{};
  // A point is stored as its y coordinate, little-endian; the neutral point has y = 1.
  identity[0] = 1;
  const auto decoded = access::decode_capability_public_key(b64(raw(identity.data(), 32)));
  ASSERT_TRUE(decoded) << "a small-order point still decodes";

  unsigned char s[32]{};
  // 42 is below L, so this S is canonical and the range check has no reason to refuse it.
  s[0] = 42;
  unsigned char r[32];
  // The variant without clamping is needed: clamping would change bits of s, and R would no longer
  // be [S]B.
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(r, s), 0);
  const std::string payload = b64(claims(AUDIENCE, std::to_string(NOW + 300)));
  const std::string forged = payload + "." + b64(raw(r, 32) + raw(s, 32));
  EXPECT_FALSE(access::capability_token_valid(forged, *decoded, AUDIENCE, NOW));
}

TEST_F(CapabilityToken, PublicKeyDecoding) {
  const std::string good = b64(raw(pk_.data(), 32));
  EXPECT_EQ(access::decode_capability_public_key(good), pk_);
  EXPECT_FALSE(access::decode_capability_public_key(good + "="));
  // 32 bytes take 43 characters plus one "=" in the padded form, so this text is refused whichever
  // characters the key produces.
  EXPECT_FALSE(access::decode_capability_public_key(util::base64_encode(raw(pk_.data(), 32), util::Base64::standard)));
  EXPECT_FALSE(access::decode_capability_public_key(b64(raw(pk_.data(), 31))));
  EXPECT_FALSE(access::decode_capability_public_key(b64(raw(pk_.data(), 32) + "x")));
  EXPECT_FALSE(access::decode_capability_public_key(""));
  EXPECT_FALSE(access::decode_capability_public_key(" " + good));

  // y = p (2^255 - 19) is not below p; y = 1 with the sign bit set would need x = 0 to be negative.
  std::string p_bytes(32, '\xff');
  p_bytes[0] = '\xed';
  p_bytes[31] = '\x7f';
  EXPECT_FALSE(access::decode_capability_public_key(b64(p_bytes)));
  std::string negative_zero(32, '\0');
  negative_zero[0] = 1;
  // The top bit of the last byte holds the sign of x.
  negative_zero[31] = '\x80';
  EXPECT_FALSE(access::decode_capability_public_key(b64(negative_zero)));

  // Compared with libsodium on small y: every encoding it calls a valid point decodes, and the first few it
  // refuses (not small-order ones, which it also refuses) do not.
  int refused = 0, accepted = 0;
  // Starts at 2 because y = 1 is the neutral point and y = 0 has small order too.
  for (unsigned y = 2; y < 256; ++y) {
    unsigned char bytes[32]{};
    bytes[0] = static_cast<unsigned char>(y);
    const bool sodium_valid = crypto_core_ed25519_is_valid_point(bytes) == 1;
    const bool decodes = access::decode_capability_public_key(b64(raw(bytes, 32))).has_value();
    // libsodium also refuses points outside the main subgroup. One that it refuses but that
    // decodes here is no contradiction and is counted on neither side.
    if (sodium_valid) {
      EXPECT_TRUE(decodes) << y;
      ++accepted;
    } else if (!decodes) {
      ++refused;
    }
  }
  // Without these counts the loop would also pass if one of the two outcomes never occurred.
  EXPECT_GT(accepted, 5);
  EXPECT_GT(refused, 5);
}

TEST_F(CapabilityToken, ClaimsReading) {
  // An array is good JSON and passes here; a token with such a payload is turned down later for
  // lack of aud and exp.
  EXPECT_EQ(access::parse_token_claims("[1]"), json::array({1}));
  EXPECT_FALSE(access::parse_token_claims("{} {}"));
  // nlohmann's parser skips a UTF-8 byte order mark by itself, so refusing one takes a check of
  // its own.
  EXPECT_FALSE(access::parse_token_claims("\xEF\xBB\xBF{}"));
  EXPECT_FALSE(access::parse_token_claims(""));
  const auto c = access::read_capability_claims(json::parse(R"({"aud":"x","exp":9223372036854775807})"));
  EXPECT_EQ(c.aud, "x");
  EXPECT_EQ(c.exp, INT64_MAX);
  // The claims are read independently: an aud of the wrong type reads as empty and exp still comes
  // through, negative values included. An empty aud then fails the comparison with the device's
  // id.
  EXPECT_EQ(access::read_capability_claims(json::parse(R"({"aud":null,"exp":-7})")).exp, -7);
  EXPECT_EQ(access::read_capability_claims(json::parse(R"({"aud":null,"exp":-7})")).aud, "");
}

// The process-wide check: the key the loader stored, this device's id, the clock, and the header before `cap`.
class CapabilityTokenPresented : public CapabilityToken {
 protected:
  void SetUp() override {
    CapabilityToken::SetUp();
    // The key can be stored once per process, so without this reset a key from an earlier test
    // would block the one set here.
    access::reset_capability_public_key_for_tests();
  }
  void TearDown() override { access::reset_capability_public_key_for_tests(); }
  // This path reads the system clock, so the fixed NOW is of no use; an hour ahead leaves ample
  // room for a slow run.
  std::string live_token() const {
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return token(claims(config::local_device_id(), std::to_string(now + 3600)));
  }
  bool accepted(std::vector<std::pair<std::string, std::string>> headers, std::optional<std::string> cap) {
    server::Headers h;
    for (auto& [k, v] : headers) h.add(k, v);
    // An empty result means access is granted; otherwise it is the response to send. The same
    // status and body are expected for every refusal, so the caller does not learn which check
    // failed.
    const auto refusal = access::verify_capability_token(h, cap);
    if (refusal) {
      EXPECT_EQ(refusal->status, 401);
      EXPECT_EQ(refusal->body, R"({"error":"Access token required to reach this device remotely"})");
    }
    return !refusal;
  }
};

TEST_F(CapabilityTokenPresented, RefusedUntilTheKeyIsLoaded) {
  const std::string t = live_token();
  // With no key stored the check refuses even a well-signed token; it must not let callers through
  // because it is unconfigured.
  EXPECT_FALSE(accepted({}, t));
  ASSERT_TRUE(access::set_capability_public_key(pk_));
  EXPECT_TRUE(accepted({}, t));
  // Set once: a second key does not replace the first.
  Ed25519PublicKey other{};
  other[0] = 9;
  EXPECT_FALSE(access::set_capability_public_key(other));
  // The token was signed with the first key, so its acceptance shows that the refused call left
  // that key in place.
  EXPECT_TRUE(accepted({}, t));
}

TEST_F(CapabilityTokenPresented, HeaderBeforeQuery) {
  ASSERT_TRUE(access::set_capability_public_key(pk_));
  const std::string t = live_token();
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> cap;
    bool accepted;
  };
  // A header with the scheme "Bearer " or "bearer " decides alone, even if its token is empty or
  // bad; a valid cap does not rescue it. With another spelling, another scheme, no space or
  // non-ASCII bytes the header counts as absent and cap decides. Blanks around a header's token
  // are trimmed, those around cap are not. Of two Authorization headers the first counts.
  const std::vector<Case> cases = {
      {"cap alone", {}, t, true},
      {"nothing", {}, std::nullopt, false},
      {"cap with a leading space", {}, " " + t, false},
      {"cap with a trailing space", {}, t + " ", false},
      {"header alone", {{"Authorization", "Bearer " + t}}, std::nullopt, true},
      {"lower-case scheme", {{"authorization", "bearer " + t}}, std::nullopt, true},
      {"blanks around the token", {{"Authorization", "Bearer   " + t + " \t "}}, std::nullopt, true},
      {"valid header, bad cap", {{"Authorization", "Bearer " + t}}, "junk", true},
      {"bad header, valid cap", {{"Authorization", "Bearer junk"}}, t, false},
      {"empty bearer, valid cap", {{"Authorization", "Bearer "}}, t, false},
      {"capitals scheme: header ignored", {{"Authorization", "BEARER " + t}}, std::nullopt, false},
      {"capitals scheme: cap decides", {{"Authorization", "BEARER junk"}}, t, true},
      {"other scheme: cap decides", {{"Authorization", "Token junk"}}, t, true},
      {"no space after the scheme", {{"Authorization", "Bearer"}}, t, true},
      {"non-ASCII header: cap decides", {{"Authorization", "Bearer junk\x80"}}, t, true},
      {"first header counts",
       {{"Authorization", "Bearer junk"}, {"Authorization", "Bearer " + t}},
       std::nullopt,
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(accepted(c.headers, c.cap), c.accepted) << c.name;
}

}  // namespace
