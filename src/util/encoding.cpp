/*
 * Converts between raw bytes and their base64, hex and percent-encoded text, and makes random
 * identifiers. Byte strings may hold NULs, because lengths are carried along. Base64 decoding
 * refuses malformed input, whereas percent decoding passes broken escapes through as they are.
 * Only the random functions initialise libsodium first, and they throw if that fails.
 */
#include "util/encoding.h"

#include <sodium.h>

#include <stdexcept>
#include <vector>

namespace tessary::util {

namespace {

int sodium_variant(Base64 v) {
  switch (v) {
    case Base64::standard: return sodium_base64_VARIANT_ORIGINAL;
    case Base64::standard_unpadded: return sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
    case Base64::url: return sodium_base64_VARIANT_URLSAFE;
    case Base64::url_unpadded: return sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  }
  return sodium_base64_VARIANT_ORIGINAL;
}

// The static makes initialisation run once, also with several threads. If it throws, the next call
// tries again.
void ensure_sodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
    return true;
  }();
  (void)ready;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string base64_encode(std::string_view bytes, Base64 variant) {
  const int v = sodium_variant(variant);
  std::string out(sodium_base64_encoded_len(bytes.size(), v), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), v);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::optional<std::string> base64_decode(std::string_view text, Base64 variant) {
  // Three bytes for each full group of four characters, plus three for a partial group: 11
  // unpadded characters hold 8 bytes and get room for 9. Empty text decodes to an empty string,
  // not to a failure.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_variant(variant)) != 0)
    return std::nullopt;
  // The decoder stops quietly at a foreign character; this refuses text with anything left over.
  if (end != text.data() + text.size()) return std::nullopt;
  out.resize(len);
  return out;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Two characters must follow the percent sign, so "100%" and "%4G" stay as written. Decoded
    // output is not scanned again: "%2541" becomes "%41", not "A".
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]);
      const int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::string form_decode(std::string_view s) {
  // Plus signs are replaced before decoding, so an escaped one survives: "a+b%2Bc" becomes "a
  // b+c".
  std::string plus(s);
  for (char& c : plus)
    if (c == '+') c = ' ';
  return percent_decode(plus);
}

std::string percent_encode_path(std::string_view path) {
  std::string out;
  std::size_t start = 0;
  // Slashes separate and are copied, since `percent_encode` would escape them. Allowing `start` to
  // equal the size gives a trailing slash or an empty path one last, empty segment.
  while (start <= path.size()) {
    const auto slash = path.find('/', start);
    out += percent_encode(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

std::string percent_encode(std::string_view s) {
  return percent_escape(s, [](unsigned char c) { return !is_unreserved(c); });
}

std::string percent_encode_segment(std::string_view s) {
  // Dots are unreserved and would pass unchanged, leaving a segment with a special meaning in
  // paths. Only a segment that is exactly "." or ".." is affected; "a..b" keeps its dots.
  if (s == "." || s == "..") return s == "." ? "%2E" : "%2E%2E";
  return percent_escape(s, [](unsigned char c) {
    // These characters may stand literally inside a path segment; '/', '?', '#' and '%' are not
    // among them and get escaped.
    return !is_unreserved(c) && std::string_view("!$&'()*+,;=:@").find(static_cast<char>(c)) == std::string_view::npos;
  });
}

std::string hex_lower(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The result has 2n characters: n = 16 gives 32.
std::string random_hex(std::size_t n) {
  ensure_sodium();
  std::string bytes(n, '\0');
  randombytes_buf(bytes.data(), n);
  return hex_lower(bytes);
}

std::string uuid_v4() {
  ensure_sodium();
  unsigned char b[16];
  randombytes_buf(b, sizeof b);
  // The high half of byte 6 becomes the version: 0xAB turns into 0x4B, so the third group starts
  // with 4.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  // The top two bits of byte 8 become 10: 0xFF turns into 0xBF, so the fourth group starts with 8,
  // 9, a or b.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  const std::string hex = hex_lower(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

}  // namespace tessary::util
