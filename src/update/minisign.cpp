/*
 * Turns minisign text into fixed-size keys and signatures, then tests a file against them. Both
 * parsers decode base64 strictly and check the exact byte count and the two algorithm letters
 * before they copy fields out at fixed offsets, so verification works on arrays of known size.
 * Verification compares key ids, then the file's signature, then the signature over the trusted
 * comment, and stops at the first failure. No state is shared: the parsers and the verifier each
 * initialise libsodium themselves, so none relies on another having done it.
 */
#include "update/minisign.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "util/text.h"

namespace tessary::update {

namespace {

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Decoded base64 is shorter than its text, so the text's length is room enough; `len` receives
  // the real size.
  std::vector<std::uint8_t> out(text.size());
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at the first foreign character and still reports
  // success: "QUJD!" would decode to three bytes. Comparing `end` with the end of the text refuses
  // such input, and a line break inside it as well.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

// The results are views into `text`, which must outlive them. A final newline adds no empty line,
// while blank lines in between are kept, because the parsers address lines by position: "a\r\nb\n"
// gives "a" and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::string hex_id(const std::array<std::uint8_t, 8>& id) {
  // minisign prints the id as a little-endian 64-bit number.
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // Starts from the last byte, the most significant one: an id stored as 01 followed by seven zero
  // bytes prints as 0000000000000001.
  for (int i = 7; i >= 0; --i) {
    out.push_back(digits[id[i] >> 4]);
    out.push_back(digits[id[i] & 15]);
  }
  return out;
}

// Closes the descriptor on each return path of the verifier. Do not copy one: both copies would
// close the same descriptor.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  // A repeated initialisation returns 1, so only a negative result is a failure.
  if (sodium_init() < 0) return error("invalid public key: no crypto library");
  std::string line(util::trim_unicode(text));
  // The whole public-key file in base64: its second line is the key.
  if (auto whole = base64_decode(line); whole && whole->size() > 42) {
    // Owns the bytes that `lines` points into. The key line is therefore copied into `line` before
    // this block ends.
    const std::string file(whole->begin(), whole->end());
    const auto lines = split_lines(file);
    if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:"))
      return error("invalid public key: not a public-key file");
    line = std::string(util::trim_unicode(lines[1]));
  }
  // Both input forms end here. The 42 bytes are 2 of algorithm, 8 of key id and 32 of key, which
  // is 56 base64 characters without padding.
  const auto bytes = base64_decode(line);
  if (!bytes || bytes->size() != 42) return error("invalid public key: wrong length");
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return error("invalid public key: unsupported algorithm");
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(key.key.data(), bytes->data() + 10, 32);
  return key;
}

// Inverse of the parser for the bare key line. The fixed bytes 'E' and 'd' (0x45, 0x64) are what
// make the text begin with "RW".
std::string minisign_public_key_line(const MinisignPublicKey& key) {
  std::array<std::uint8_t, 42> raw{};
  raw[0] = 'E';
  raw[1] = 'd';
  std::memcpy(raw.data() + 2, key.key_id.data(), 8);
  std::memcpy(raw.data() + 10, key.key.data(), 32);
  // The encoded length counts the terminating NUL: 57 for 42 bytes. The resize below cuts the
  // string to the 56 visible characters.
  std::string out(sodium_base64_encoded_len(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), raw.data(), raw.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  if (sodium_init() < 0) return error("invalid signature: no crypto library");
  // Lines after the fourth are ignored. The views into `text` last only for this call; what the
  // result keeps is copied.
  const auto lines = split_lines(text);
  if (lines.size() < 4) return error("invalid signature: too few lines");
  if (!lines[0].starts_with("untrusted comment:")) return error("invalid signature: no untrusted comment");
  constexpr std::string_view trusted_prefix = "trusted comment: ";
  if (!lines[2].starts_with(trusted_prefix)) return error("invalid signature: no trusted comment");
  const auto sig = base64_decode(util::trim_unicode(lines[1]));
  if (!sig || sig->size() != 74) return error("invalid signature: wrong signature length");
  MinisignSignature out;
  // The case of the second letter alone decides whether the verifier checks a digest of the file
  // or its raw bytes.
  if ((*sig)[0] == 'E' && (*sig)[1] == 'D') {
    out.prehashed = true;
  } else if ((*sig)[0] == 'E' && (*sig)[1] == 'd') {
    out.prehashed = false;
  } else {
    return error("invalid signature: unsupported algorithm");
  }
  std::memcpy(out.key_id.data(), sig->data() + 2, 8);
  std::memcpy(out.signature.data(), sig->data() + 10, 64);
  // Kept untrimmed, unlike the base64 lines: the global signature covers this text byte for byte,
  // without the prefix, so dropping a trailing blank would make a valid signature fail.
  out.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  const auto global = base64_decode(util::trim_unicode(lines[3]));
  if (!global || global->size() != 64) return error("invalid signature: wrong global signature length");
  std::memcpy(out.global_signature.data(), global->data(), 64);
  return out;
}

Result<void> verify_minisign_file(const std::filesystem::path& path, const MinisignSignature& signature,
                                  const MinisignPublicKey& key) {
  if (sodium_init() < 0) return error("no crypto library");
  // The id only tells which key was meant and proves nothing by itself. Comparing it first gives a
  // clear message for a wrong key before the file is read.
  if (signature.key_id != key.key_id)
    return error("the signature was made with another key (" + hex_id(signature.key_id) + ", expected " +
                 hex_id(key.key_id) + ")");
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (file.fd < 0) return error("open package: " + std::string(std::strerror(errno)));
  bool good = false;
  if (signature.prehashed) {
    crypto_generichash_state state;
    // No key and the 64-byte maximum output give the BLAKE2b-512 digest that a prehashed signature
    // covers; another length would change the digest.
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<std::uint8_t> buf(1 << 16);
    for (;;) {
      const ssize_t n = ::read(file.fd, buf.data(), buf.size());
      // A read interrupted by a signal before it delivered data is repeated, not reported as a
      // failure.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return error("read package: " + std::string(std::strerror(errno)));
      if (n == 0) break;
      crypto_generichash_update(&state, buf.data(), static_cast<std::size_t>(n));
    }
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash_final(&state, digest.data(), digest.size());
    good = crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data()) == 0;
  } else {
    // The legacy form signs the bytes themselves: map the file rather than copy it into memory.
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return error("read package: " + std::string(std::strerror(errno)));
    const auto size = static_cast<std::size_t>(st.st_size);
    const unsigned char empty = 0;
    // mmap refuses a length of zero, so an empty file is checked through the one-byte `empty` with
    // size 0.
    void* map = size > 0 ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file.fd, 0) : nullptr;
    if (size > 0 && map == MAP_FAILED) return error("read package: " + std::string(std::strerror(errno)));
    good = crypto_sign_verify_detached(signature.signature.data(),
                                       size > 0 ? static_cast<const unsigned char*>(map) : &empty, size,
                                       key.key.data()) == 0;
    if (size > 0) ::munmap(map, size);
  }
  if (!good) return error("signature verification failed");
  // The signed message is the 64 signature bytes followed directly by the comment. For
  // "package:tessary version:1.2.3", 29 characters, that is 93 bytes. Without this check the
  // comment could be altered while the file's own signature still matched.
  std::vector<std::uint8_t> signed_comment(signature.signature.begin(), signature.signature.end());
  signed_comment.insert(signed_comment.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), signed_comment.data(), signed_comment.size(),
                                  key.key.data()) != 0)
    return error("trusted comment signature verification failed");
  return ok();
}

}  // namespace tessary::update
