#pragma once
// Streamed SHA-256 (OpenSSL EVP, which uses the processor's SHA instructions where it has them). The digest
// is fetched from the provider once per process: fetching it on every start costs more than hashing a small file.

#include <openssl/evp.h>

#include <cstddef>
#include <string>

namespace tessary::util {

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { reset(); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void reset() { EVP_DigestInit_ex(ctx_, method(), nullptr); }
  void update(const void* data, std::size_t n) { EVP_DigestUpdate(ctx_, data, n); }
  // The digest as 64 lower-case hex digits; the object must be reset before it is used again.
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_, digest, &length);
    static const char* DIGITS = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned i = 0; i < length; ++i) {
      out += DIGITS[digest[i] >> 4];
      out += DIGITS[digest[i] & 0xF];
    }
    return out;
  }

 private:
  static const EVP_MD* method() {
    static const EVP_MD* const md = [] {
      const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
      return fetched != nullptr ? fetched : EVP_sha256();
    }();
    return md;
  }

  EVP_MD_CTX* ctx_;
};

}  // namespace tessary::util
