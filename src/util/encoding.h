#pragma once
// Base64 (standard and URL-safe), percent-encoding and random identifiers.

#include <optional>
#include <string>
#include <string_view>

namespace tessary::util {

enum class Base64 { standard, standard_unpadded, url, url_unpadded };

std::string base64_encode(std::string_view bytes, Base64 variant = Base64::standard);
// Strict: the alphabet and padding of the variant, nothing else (no blanks).
std::optional<std::string> base64_decode(std::string_view text, Base64 variant = Base64::standard);

// Decodes %XX sequences; '+' stays '+'. Malformed escapes are kept as they stand.
std::string percent_decode(std::string_view s);
// Decodes a form-urlencoded component: '+' is a blank, then %XX.
std::string form_decode(std::string_view s);
// Encodes everything but ASCII letters, digits and "-._~".
std::string percent_encode(std::string_view s);
// A path for a URL: each '/'-separated component percent-encoded as above, the slashes kept.
std::string percent_encode_path(std::string_view path);
// One path segment sent to another server: letters, digits, "-._~", the sub-delimiters and ':' '@' stay, so
// '/', '?', '#' and '%' can neither change the path nor start a query. A segment of dots alone is escaped
// too: HTTP clients remove "." and ".." segments, which would send the request to another path.
std::string percent_encode_segment(std::string_view s);

// `s` with each byte for which `escape(byte)` holds written as %XX (upper-case digits), the rest as it stands.
template <class Escape>
std::string percent_escape(std::string_view s, Escape escape) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    if (escape(b)) {
      out += '%';
      out += HEX[b >> 4];
      out += HEX[b & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// UUID version 4 in its 36-character lower-case form, from a secure random source.
std::string uuid_v4();
// `n` random bytes from a secure source, as lower-case hex.
std::string random_hex(std::size_t n);

std::string hex_lower(std::string_view bytes);

}  // namespace tessary::util
