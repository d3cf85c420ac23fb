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

// UUID version 4 in its 36-character lower-case form, from a secure random source.
std::string uuid_v4();
// `n` random bytes from a secure source, as lower-case hex.
std::string random_hex(std::size_t n);

std::string hex_lower(std::string_view bytes);

}  // namespace tessary::util
