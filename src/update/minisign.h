#pragma once
// Signatures in the minisign format: a public key (algorithm "Ed", key id, Ed25519 key), a signature over the
// file (prehashed "ED": Ed25519 over BLAKE2b-512 of the file; legacy "Ed": over the file itself) and a global
// signature over that signature and the trusted comment.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

namespace tessary::update {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = true;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The key line of a public-key file ("RWQ…"), or the base64 text of the whole file. Error: "invalid public
// key: <cause>".
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);

// The key line of a public-key file ("RW…"), as `minisign -P` takes it.
std::string minisign_public_key_line(const MinisignPublicKey& key);

// The text of a signature file: untrusted comment, signature, trusted comment, global signature.
// Error: "invalid signature: <cause>".
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// Checks the file at `path` (read in pieces; a legacy signature maps it) against the signature and key:
// key id, the file's signature, then the global signature. Error: the reason the file is refused.
Result<void> verify_minisign_file(const std::filesystem::path& path, const MinisignSignature& signature,
                                  const MinisignPublicKey& key);

}  // namespace tessary::update
