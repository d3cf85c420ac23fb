/*
 * Makes throwaway Ed25519 keys and writes keys and signatures in minisign's text layout. A key
 * pair and its random id come from generate(), and the same id goes into the public key line and
 * each signature, which ties the two together.
 */
#include "minisign_fixture.h"

#include <sodium.h>

#include <cstring>

namespace tessary::test {

std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // The length libsodium gives counts the closing NUL, which must not stay in the string: 42 bytes
  // need 57, of which 56 are text.
  out.resize(std::strlen(out.c_str()));
  return out;
}

MinisignKeys MinisignKeys::generate() {
  // A repeated call returns 1, so only a negative result is a failure.
  if (sodium_init() < 0) std::abort();
  MinisignKeys k;
  randombytes_buf(k.key_id.data(), k.key_id.size());
  crypto_sign_keypair(k.public_key.data(), k.secret_key.data());
  return k;
}

std::string MinisignKeys::public_key_line() const {
  // Two bytes of tag, eight of id and 32 of key make 42, which encode without padding.
  std::string raw = "Ed";
  raw.append(reinterpret_cast<const char*>(key_id.data()), 8);
  raw.append(reinterpret_cast<const char*>(public_key.data()), 32);
  return base64(raw);
}

std::string MinisignKeys::public_key_file() const {
  return "untrusted comment: minisign public key\n" + public_key_line() + "\n";
}

std::string MinisignKeys::sign(const std::string& data, const std::string& trusted_comment, bool prehashed) const {
  unsigned char sig[64];
  if (prehashed) {
    unsigned char digest[64];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr,
                       0);
    crypto_sign_detached(sig, nullptr, digest, sizeof digest, secret_key.data());
  } else {
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                         secret_key.data());
  }
  // The tag tells a verifier whether the signature covers the BLAKE2b digest or the data itself,
  // so it must follow the branch taken above.
  std::string line = prehashed ? "ED" : "Ed";
  line.append(reinterpret_cast<const char*>(key_id.data()), 8);
  line.append(reinterpret_cast<const char*>(sig), 64);
  // The second signature covers the first one's 64 raw bytes followed by the comment, so changing
  // the trusted comment or moving it to another signature breaks verification.
  std::string global_input(reinterpret_cast<const char*>(sig), 64);
  global_input += trusted_comment;
  unsigned char global[64];
  crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_input.data()),
                       global_input.size(), secret_key.data());
  return "untrusted comment: signature from a test key\n" + base64(line) + "\ntrusted comment: " + trusted_comment +
         "\n" + base64(std::string(reinterpret_cast<const char*>(global), 64)) + "\n";
}

}  // namespace tessary::test
