#pragma once
// Minisign keys and signatures made in the test with libsodium, in the files' own text forms.

#include <array>
#include <cstdint>
#include <string>

namespace tessary::test {

struct MinisignKeys {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 64> secret_key{};

  static MinisignKeys generate();
  // The key line ("RW…") and the whole public-key file.
  std::string public_key_line() const;
  std::string public_key_file() const;
  // The text of a signature file over `data`: prehashed (BLAKE2b-512) or legacy.
  std::string sign(const std::string& data, const std::string& trusted_comment = "timestamp:1700000000",
                   bool prehashed = true) const;
};

std::string base64(const std::string& bytes);

}  // namespace tessary::test
