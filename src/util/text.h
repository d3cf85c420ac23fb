#pragma once
// UTF-8 text helpers: Unicode-aware trimming, counting and cutting by scalar values.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::util {

bool is_valid_utf8(std::string_view s);

// Decodes one scalar value at `pos`; invalid bytes decode as U+FFFD and advance one byte.
char32_t decode_utf8(std::string_view s, std::size_t& pos);
void append_utf8(std::string& out, char32_t c);
// A system error number as "<the system's words> (os error <n>)".
std::string os_error_text(int err);
// A letter (any alphabetic character) or a number of any kind (digits, letter numbers like Ⅻ, others like ²).
bool is_letter_or_digit(char32_t c);

// Removes leading and trailing characters with the Unicode White_Space property.
std::string_view trim_unicode(std::string_view s);
std::string trim_unicode_copy(std::string_view s);

// Number of Unicode scalar values.
std::size_t count_chars(std::string_view s);
// The first `limit` scalar values of `s` (the whole text when it is shorter).
std::string truncate_chars(std::string_view s, std::size_t limit);

// Replaces invalid sequences with U+FFFD.
std::string to_valid_utf8(std::string_view s);

std::string ascii_lower(std::string_view s);
// The full Unicode lower-case mapping of the whole text (language-neutral, final sigma included); invalid
// sequences become U+FFFD.
std::string unicode_lower(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);

// A TCP port as the node's port settings write it: an optional "+", then one or more ASCII digits, at most
// 65535; nothing else (no blanks, no "-"). Every reader of a port text uses this one rule.
std::optional<std::uint16_t> parse_port(std::string_view text);

}  // namespace tessary::util
