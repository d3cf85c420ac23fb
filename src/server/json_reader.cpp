/*
 * Reads JSON text by recursive descent, filling either a caller's record through a table of field
 * readers or a nlohmann::json tree, and explains a refusal with a path, line and column. The
 * document functions at the end create a JsonReader per body; its methods share the cursor `i_`,
 * the `path_` stack and the `remaining_depth_` budget. A reader returns false on failure, the
 * first failure is kept in `failure_`, and failure() turns it into text. Helpers rely on the
 * caller having peeked or consumed the opening byte, so the order of peek, eat and call matters.
 * Values under unknown record keys go through the skip_ methods, which check syntax without
 * storing the value.
 */
#include "server/json_reader.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "util/text.h"

namespace tessary::server::json_records {

namespace {

constexpr std::string_view EOF_VALUE = "EOF while parsing a value";
constexpr std::string_view EOF_LIST = "EOF while parsing a list";
constexpr std::string_view EOF_OBJECT = "EOF while parsing an object";
constexpr std::string_view EOF_STRING = "EOF while parsing a string";
constexpr std::string_view EXPECTED_COLON = "expected `:`";
constexpr std::string_view EXPECTED_LIST_COMMA_OR_END = "expected `,` or `]`";
constexpr std::string_view EXPECTED_OBJECT_COMMA_OR_END = "expected `,` or `}`";
constexpr std::string_view EXPECTED_IDENT = "expected ident";
constexpr std::string_view EXPECTED_VALUE = "expected value";
constexpr std::string_view KEY_MUST_BE_STRING = "key must be a string";
constexpr std::string_view INVALID_ESCAPE = "invalid escape";
constexpr std::string_view INVALID_NUMBER = "invalid number";
constexpr std::string_view NUMBER_OUT_OF_RANGE = "number out of range";
constexpr std::string_view INVALID_CODE_POINT = "invalid unicode code point";
constexpr std::string_view CONTROL_CHARACTER = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view LONE_LEADING_SURROGATE = "lone leading surrogate in hex escape";
constexpr std::string_view UNEXPECTED_END_OF_HEX_ESCAPE = "unexpected end of hex escape";
constexpr std::string_view TRAILING_COMMA = "trailing comma";
constexpr std::string_view TRAILING_CHARACTERS = "trailing characters";
constexpr std::string_view RECURSION_LIMIT = "recursion limit exceeded";

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Whether `a * 10 + digit` would not fit.
bool overflows_u64(std::uint64_t a, std::uint64_t digit) {
  // Tested by division, since the multiplication itself would wrap. max / 10 is
  // 1844674407370955161 and max % 10 is 5, so that prefix still accepts the digit 5 but not 6.
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  return a >= max / 10 && (a > max / 10 || digit > max % 10);
}
// Same test for decimal exponents: 214748364 may be followed by 7 but not by 8.
bool overflows_i32(std::int32_t a, std::int32_t digit) {
  constexpr auto max = std::numeric_limits<std::int32_t>::max();
  return a >= max / 10 && (a > max / 10 || digit > max % 10);
}

// The sum is formed in 64 bits, where two 32-bit values cannot overflow, and then clamped. An
// extreme exponent thus stays extreme instead of wrapping to the other sign.
std::int32_t saturating_add(std::int32_t a, std::int32_t b) {
  std::int64_t r = std::int64_t{a} + b;
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(r, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}
std::int32_t saturating_sub(std::int32_t a, std::int32_t b) {
  std::int64_t r = std::int64_t{a} - b;
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(r, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// 1e0 .. 1e308, each correctly rounded.
const std::array<double, 309>& powers_of_ten() {
  // Built once, on the first call. Going through strtod avoids the rounding error that repeated
  // multiplication by ten would pile up, and "1e{k}" has no decimal point, so the locale's
  // separator plays no part. The last index is 308 because 1e309 exceeds the double range.
  static const std::array<double, 309> table = [] {
    std::array<double, 309> t{};
    for (std::size_t k = 0; k < t.size(); ++k) t[k] = std::strtod(fmt::format("1e{}", k).c_str(), nullptr);
    return t;
  }();
  return table;
}

// Gives -1 for a byte that is not a hex digit, which parse_hex4 tests for.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Characters that failure texts show as \u{..} rather than as themselves.
bool needs_unicode_escape(char32_t c) {
  // Combining marks would visually attach to the character or quote before them, so they are
  // escaped whatever their general category.
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND)) return true;
  // The plain space is itself a U_SPACE_SEPARATOR and has to be let through before the switch;
  // other separators such as U+00A0 are escaped.
  if (c == U' ') return false;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR: return true;
    default: return false;
  }
}

}  // namespace

// Splits the scientific form into digits and exponent, then places the point by hand. `value` must
// be finite, because "inf" has no exponent part to split on; f64_from_parts refuses infinities
// before they can get here.
std::string describe_float(double value) {
  // Shortest digits that read back to the same double, written out in full (no exponent), with ".0"
  // added to whole numbers.
  char buf[64];
  // The shortest form needs at most 24 characters (sign, 17 digits, point and a three-digit
  // exponent), so the buffer cannot run out.
  auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(result.ptr - buf));
  std::string out;
  if (!s.empty() && s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  const auto e = s.find('e');
  std::string digits;
  for (char ch : s.substr(0, e))
    if (ch != '.') digits += ch;
  int exponent = 0;
  const auto exp_text = s.substr(e + 1);
  // from_chars does not accept a leading '+', which to_chars writes for exponents of zero and
  // above, so it is stepped over.
  std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0), exp_text.data() + exp_text.size(), exponent);
  if (exponent >= 0) {
    const auto whole = static_cast<std::size_t>(exponent) + 1;
    // 1500 arrives as "1.5e+03": digits "15", whole 4, so two zeros are added to give "1500.0".
    // 12.5 arrives as "1.25e+01": whole 2 splits "125" into "12.5".
    if (digits.size() <= whole) {
      out += digits;
      out.append(whole - digits.size(), '0');
      out += ".0";
    } else {
      out += digits.substr(0, whole);
      out += '.';
      out += digits.substr(whole);
    }
  } else {
    // 0.0025 arrives as "2.5e-03": two zeros go between "0." and "25".
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  }
  return out;
}

std::string describe_string(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    // The loop has no other step that moves `pos`, so it ends because decode_utf8 advances it past
    // the character.
    const char32_t c = util::decode_utf8(text, pos);
    switch (c) {
      case U'\0': out += "\\0"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\\': out += "\\\\"; continue;
      case U'"': out += "\\\""; continue;
      default: break;
    }
    if (needs_unicode_escape(c))
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    else
      util::append_utf8(out, c);
  }
  out += '"';
  return out;
}

// ---- cursor and failures ----

std::optional<unsigned char> JsonReader::peek() const {
  // The cast keeps bytes of 0x80 and above positive, so comparisons such as c < 0x20 do not
  // mistake UTF-8 bytes for control characters.
  if (i_ < in_.size()) return static_cast<unsigned char>(in_[i_]);
  return std::nullopt;
}

// End of input and a real NUL byte look the same here. That suits tests for digits and
// punctuation; code that must tell the two apart uses peek().
unsigned char JsonReader::peek_or_null() const { return i_ < in_.size() ? static_cast<unsigned char>(in_[i_]) : 0; }

std::optional<unsigned char> JsonReader::next_char() {
  if (i_ < in_.size()) return static_cast<unsigned char>(in_[i_++]);
  return std::nullopt;
}

// Skips the four blanks JSON allows and returns the byte after them without consuming it, or
// nullopt at the end.
std::optional<unsigned char> JsonReader::skip_blanks() {
  while (i_ < in_.size()) {
    const char c = in_[i_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
    ++i_;
  }
  return peek();
}

// The first failure wins, so callers may go on to look for closing brackets without overwriting
// the cause. The path is turned into text now because callers pop their segments while unwinding.
// The false result lets a caller write `return fail(...)`.
bool JsonReader::fail(bool data, std::string message, std::optional<std::size_t> at) {
  if (!failure_) failure_ = Failure{data, std::move(message), at, path_text()};
  return false;
}

// Places the failure as if the peeked byte had been consumed, capped at the end of input. In `[1
// 2]` the cursor is at offset 3 when the comma is missed, so the position is 4, which failure()
// prints as column 4.
bool JsonReader::syntax_peek(std::string_view message) {
  return fail(false, std::string(message), std::min(in_.size(), i_ + 1));
}

std::string JsonReader::path_text() const {
  // An empty path, or one made just of "?" segments, tells the reader nothing and gives no prefix.
  const bool only_unknown =
      std::all_of(path_.begin(), path_.end(), [](const Segment& s) { return s.kind == Segment::Kind::unknown; });
  if (only_unknown) return {};
  std::string out;
  std::string_view separator;
  // Index segments attach directly and the others are joined by a dot: key items, index 2, key
  // name gives "items[2].name: ".
  for (const auto& segment : path_) {
    switch (segment.kind) {
      case Segment::Kind::index: out += fmt::format("[{}]", segment.index); break;
      case Segment::Kind::key:
        out += separator;
        out += segment.key;
        break;
      case Segment::Kind::unknown:
        out += separator;
        out += '?';
        break;
    }
    separator = ".";
  }
  return out + ": ";
}

JsonFailure JsonReader::failure() const {
  // Call this only after a reader has returned false; without a recorded failure there is nothing
  // to dereference.
  const Failure& f = *failure_;
  const std::size_t at = std::min(f.at.value_or(i_), in_.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  // `at` counts the bytes before the position, so the column is the number of bytes since the last
  // newline, not characters. It is 0 when the last counted byte is itself a newline.
  for (std::size_t k = 0; k < at; ++k) {
    if (in_[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  return {f.data, fmt::format("{}{} at line {} column {}", f.path, f.message, line, at - line_start)};
}

// ---- tokens ----

bool JsonReader::parse_ident(std::string_view rest) {
  // The caller has already consumed the first letter, so `rest` is "ull", "rue" or "alse". A byte
  // that does not match is consumed before the failure is recorded.
  for (char expected : rest) {
    const auto c = next_char();
    if (!c) return syntax_here(EOF_VALUE);
    if (*c != static_cast<unsigned char>(expected)) return syntax_here(EXPECTED_IDENT);
  }
  return true;
}

// Starts just after the opening quote and consumes the closing one. `start` marks the first byte
// not yet copied, so unescaped runs are appended in one piece.
bool JsonReader::parse_string_body(std::string& out) {
  out.clear();
  std::size_t start = i_;
  for (;;) {
    while (i_ < in_.size()) {
      const auto c = static_cast<unsigned char>(in_[i_]);
      // Scanning by bytes cannot split a character, because the bytes of a multi-byte UTF-8
      // sequence are all 0x80 or above and so match none of these stops.
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++i_;
    }
    if (i_ == in_.size()) return syntax_here(EOF_STRING);
    const auto c = static_cast<unsigned char>(in_[i_]);
    if (c == '"') {
      out.append(in_.substr(start, i_ - start));
      ++i_;
      // Checked once over the whole decoded string. Escapes add complete code points only, so a
      // failure here comes from raw bytes in the input.
      if (!util::is_valid_utf8(out)) return syntax_here(INVALID_CODE_POINT);
      return true;
    }
    if (c == '\\') {
      out.append(in_.substr(start, i_ - start));
      ++i_;
      if (!parse_escape(out)) return false;
      // Without this reset the escape's source text would be copied again with the next run. For
      // `a\nb` the output grows by "a", then a newline, then "b".
      start = i_;
      continue;
    }
    ++i_;
    return syntax_here(CONTROL_CHARACTER);
  }
}

bool JsonReader::parse_hex4(std::uint16_t& out) {
  // A cut-off escape counts as the end of the string, so the cursor jumps to the end of input and
  // the failure is placed there.
  if (in_.size() - i_ < 4) {
    i_ = in_.size();
    return syntax_here(EOF_STRING);
  }
  std::uint16_t value = 0;
  for (int k = 0; k < 4; ++k) {
    const int h = hex_value(static_cast<unsigned char>(in_[i_]));
    ++i_;
    if (h < 0) return syntax_here(INVALID_ESCAPE);
    // Four hex digits fill exactly 16 bits, so nothing overflows: 00e9 builds up as 0, 0, 14, 233.
    value = static_cast<std::uint16_t>(value * 16 + h);
  }
  out = value;
  return true;
}

// Decodes one escape whose backslash is already consumed and appends the result as UTF-8.
// Surrogate halves are not written on their own, which keeps `out` encodable.
bool JsonReader::parse_escape(std::string& out) {
  const auto c = next_char();
  if (!c) return syntax_here(EOF_STRING);
  switch (*c) {
    case '"': out += '"'; return true;
    case '\\': out += '\\'; return true;
    case '/': out += '/'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'u': break;
    default: return syntax_here(INVALID_ESCAPE);
  }
  std::uint16_t n1 = 0;
  if (!parse_hex4(n1)) return false;
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return syntax_here(LONE_LEADING_SURROGATE);
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    util::append_utf8(out, n1);
    return true;
  }
  // A leading surrogate must be followed at once by a trailing one, as another \u escape.
  for (unsigned char expected : {'\\', 'u'}) {
    const auto p = peek();
    if (!p) return syntax_here(EOF_STRING);
    eat();
    if (*p != expected) return syntax_here(UNEXPECTED_END_OF_HEX_ESCAPE);
  }
  std::uint16_t n2 = 0;
  if (!parse_hex4(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return syntax_here(LONE_LEADING_SURROGATE);
  util::append_utf8(out, ((static_cast<char32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return true;
}

// Numbers: integers that fit stay integers (u64, or i64 when negative); everything else becomes a double
// built from the leading 19-20 significant digits and a power of ten.

bool JsonReader::parse_integer(bool positive, Number& out) {
  // A minus sign has already been consumed and arrives as `positive`. The digits are gathered
  // here, and parse_number decides what kind of number they form.
  const auto c = next_char();
  if (!c) return syntax_here(EOF_VALUE);
  if (*c == '0') {
    // JSON forbids leading zeros, so `01` is refused while `0`, `0.5` and `0e3` continue.
    if (is_digit(peek_or_null())) return syntax_peek(INVALID_NUMBER);
    return parse_number(positive, 0, out);
  }
  if (*c < '1' || *c > '9') return syntax_here(INVALID_NUMBER);
  std::uint64_t significand = *c - '0';
  for (;;) {
    const unsigned char p = peek_or_null();
    if (!is_digit(p)) return parse_number(positive, significand, out);
    const std::uint64_t digit = p - '0';
    // The digit is left unread so that parse_long_integer counts it. For 18446744073709551616 the
    // significand stays 1844674407370955161 and the final 6 becomes exponent 1.
    if (overflows_u64(significand, digit)) {
      out.kind = Number::Kind::f64;
      return parse_long_integer(positive, significand, out.f);
    }
    eat();
    significand = significand * 10 + digit;
  }
}

bool JsonReader::parse_number(bool positive, std::uint64_t significand, Number& out) {
  const unsigned char p = peek_or_null();
  if (p == '.') {
    out.kind = Number::Kind::f64;
    return parse_decimal(positive, significand, 0, out.f);
  }
  if (p == 'e' || p == 'E') {
    out.kind = Number::Kind::f64;
    return parse_exponent(positive, significand, 0, out.f);
  }
  if (positive) {
    out.kind = Number::Kind::u64;
    out.u = significand;
    return true;
  }
  // Negation is done modulo 2^64 and the sign of the result shows whether it fits. 5 becomes -5;
  // 9223372036854775808 becomes the smallest i64 and still counts as an integer;
  // 9223372036854775809 wraps to a positive value and falls back to a double.
  const auto negated = static_cast<std::int64_t>(std::uint64_t{0} - significand);
  if (negated >= 0) {  // below the i64 range, or -0
    out.kind = Number::Kind::f64;
    // Zero lands here as well, so `-0` becomes the double -0.0 and keeps its sign.
    out.f = -static_cast<double>(significand);
  } else {
    out.kind = Number::Kind::i64;
    out.i = negated;
  }
  return true;
}

// The significand is full, so further integer digits are dropped, not rounded in, and each one
// raises the power of ten by one.
bool JsonReader::parse_long_integer(bool positive, std::uint64_t significand, double& out) {
  std::int32_t exponent = 0;
  for (;;) {
    const unsigned char p = peek_or_null();
    if (is_digit(p)) {
      eat();
      ++exponent;
    } else if (p == '.') {
      return parse_decimal(positive, significand, exponent, out);
    } else if (p == 'e' || p == 'E') {
      return parse_exponent(positive, significand, exponent, out);
    } else {
      return f64_from_parts(positive, significand, exponent, out);
    }
  }
}

// Fraction digits join the significand and each lowers the exponent: 12.75 goes 12, 127, 1275 with
// exponent -2, and f64_from_parts then divides 1275 by 100.
bool JsonReader::parse_decimal(bool positive, std::uint64_t significand, std::int32_t exponent_before, double& out) {
  eat();  // '.'
  std::int32_t exponent_after = 0;
  for (;;) {
    const unsigned char p = peek_or_null();
    if (!is_digit(p)) break;
    const std::uint64_t digit = p - '0';
    if (overflows_u64(significand, digit))
      return parse_decimal_overflow(positive, significand, exponent_before + exponent_after, out);
    eat();
    significand = significand * 10 + digit;
    --exponent_after;
  }
  // Zero means that no digit followed the point, since an overflow on the first digit has already
  // returned. peek() separates `1.` at the end of input from `1.x`.
  if (exponent_after == 0) return syntax_peek(peek() ? INVALID_NUMBER : EOF_VALUE);
  const std::int32_t exponent = exponent_before + exponent_after;
  const unsigned char p = peek_or_null();
  if (p == 'e' || p == 'E') return parse_exponent(positive, significand, exponent, out);
  return f64_from_parts(positive, significand, exponent, out);
}

// Fraction digits beyond the significand's capacity are consumed and ignored. Unlike dropped
// integer digits they do not change the exponent, since they lie to the right of the digits
// already kept.
bool JsonReader::parse_decimal_overflow(bool positive, std::uint64_t significand, std::int32_t exponent, double& out) {
  while (is_digit(peek_or_null())) eat();
  const unsigned char p = peek_or_null();
  if (p == 'e' || p == 'E') return parse_exponent(positive, significand, exponent, out);
  return f64_from_parts(positive, significand, exponent, out);
}

bool JsonReader::parse_exponent(bool positive, std::uint64_t significand, std::int32_t starting_exp, double& out) {
  eat();  // 'e' or 'E'
  bool positive_exp = true;
  if (peek_or_null() == '+') {
    eat();
  } else if (peek_or_null() == '-') {
    eat();
    positive_exp = false;
  }
  // At least one exponent digit is required, so `1e` and `1e+` are refused.
  const auto c = next_char();
  if (!c) return syntax_here(EOF_VALUE);
  if (!is_digit(*c)) return syntax_here(INVALID_NUMBER);
  std::int32_t exp = *c - '0';
  while (is_digit(peek_or_null())) {
    const std::int32_t digit = peek_or_null() - '0';
    eat();
    if (overflows_i32(exp, digit)) return parse_exponent_overflow(positive, significand == 0, positive_exp, out);
    exp = exp * 10 + digit;
  }
  // 0.25e-2147483647 starts at -2 and would reach -2147483649; it is clamped to -2147483648, which
  // still ends as zero.
  const std::int32_t final_exp = positive_exp ? saturating_add(starting_exp, exp) : saturating_sub(starting_exp, exp);
  return f64_from_parts(positive, significand, final_exp, out);
}

// Handles exponents too large for 32 bits. A non-zero significand with a positive exponent is out
// of range; `0e99999999999` and `1e-99999999999` both give zero with the number's sign, once the
// remaining digits are consumed.
bool JsonReader::parse_exponent_overflow(bool positive, bool zero_significand, bool positive_exp, double& out) {
  if (!zero_significand && positive_exp) return syntax_here(NUMBER_OUT_OF_RANGE);
  while (is_digit(peek_or_null())) eat();
  out = positive ? 0.0 : -0.0;
  return true;
}

bool JsonReader::f64_from_parts(bool positive, std::uint64_t significand, std::int32_t exponent_in, double& out) {
  const auto& pow10 = powers_of_ten();
  double f = static_cast<double>(significand);
  // Widened to 64 bits so that the smallest 32-bit exponent can be negated.
  std::int64_t exponent = exponent_in;
  for (;;) {
    const std::uint64_t magnitude = static_cast<std::uint64_t>(exponent < 0 ? -exponent : exponent);
    // Magnitudes up to 308 are a single table step. For exponent -310 the loop first divides by
    // 1e308, leaving -2, and the next turn divides by 100.
    if (magnitude < pow10.size()) {
      if (exponent >= 0) {
        f *= pow10[magnitude];
        if (std::isinf(f)) return syntax_here(NUMBER_OUT_OF_RANGE);
      } else {
        f /= pow10[magnitude];
      }
      break;
    }
    // Zero cannot change under scaling. This also ends the loop early when repeated division
    // underflows, rather than stepping through a huge negative exponent 308 at a time.
    if (f == 0.0) break;
    // The significand is at least 1 here and the exponent at least 309, which is beyond the
    // largest double.
    if (exponent >= 0) return syntax_here(NUMBER_OUT_OF_RANGE);
    f /= 1e308;
    exponent += 308;
  }
  out = positive ? f : -f;
  return true;
}

namespace {
std::string describe_number_kind(std::uint64_t u) { return fmt::format("integer `{}`", u); }
std::string describe_number_kind(std::int64_t i) { return fmt::format("integer `{}`", i); }
}  // namespace

// Reads the offending scalar in full before complaining, so a malformed one is reported as a
// syntax failure and a well-formed one is quoted in the type message. Arrays and objects are just
// named and stay unread. Blanks must already be skipped.
bool JsonReader::invalid_type_here(std::string_view expected) {
  std::string found;
  const unsigned char c = peek_or_null();
  switch (c) {
    case 'n':
      eat();
      if (!parse_ident("ull")) return false;
      found = "null";
      break;
    case 't':
      eat();
      if (!parse_ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      eat();
      if (!parse_ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '"': {
      eat();
      std::string text;
      if (!parse_string_body(text)) return false;
      found = "string " + describe_string(text);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default: {
      if (c != '-' && !is_digit(c)) return syntax_peek(EXPECTED_VALUE);
      if (c == '-') eat();
      Number n;
      // `c` is a copy taken before eat(), so it still tells whether a minus sign was there.
      if (!parse_integer(c != '-', n)) return false;
      switch (n.kind) {
        case Number::Kind::u64: found = describe_number_kind(n.u); break;
        case Number::Kind::i64: found = describe_number_kind(n.i); break;
        case Number::Kind::f64: found = "floating point `" + describe_float(n.f) + "`"; break;
      }
    }
  }
  return data_here(fmt::format("invalid type: {}, expected {}", found, expected));
}

// Accepts a number of whatever kind and leaves range and kind checks to the caller; `expected` is
// used when the value is not a number.
bool JsonReader::read_number(std::string_view expected, Number& out) {
  const auto c = skip_blanks();
  if (!c) return syntax_peek(EOF_VALUE);
  if (*c == '-') {
    eat();
    return parse_integer(false, out);
  }
  if (is_digit(*c)) return parse_integer(true, out);
  return invalid_type_here(expected);
}

// ---- value readers ----

bool JsonReader::read_string(std::string& out) {
  const auto c = skip_blanks();
  if (!c) return syntax_peek(EOF_VALUE);
  if (*c != '"') return invalid_type_here("a string");
  eat();
  return parse_string_body(out);
}

bool JsonReader::read_bool(bool& out) {
  const auto c = skip_blanks();
  if (!c) return syntax_peek(EOF_VALUE);
  if (*c == 't') {
    eat();
    // `out` is set before the rest of the word is checked, so its value means nothing when the
    // method returns false.
    out = true;
    return parse_ident("rue");
  }
  if (*c == 'f') {
    eat();
    out = false;
    return parse_ident("alse");
  }
  return invalid_type_here("a boolean");
}

bool JsonReader::read_i64(std::int64_t& out) {
  Number n;
  // The kind decides the wording: 9223372036854775808 is an invalid value, while 1.0 is an invalid
  // type although it is whole. `-0` is also refused as floating point, because parse_number makes
  // it a double.
  if (!read_number("i64", n)) return false;
  switch (n.kind) {
    case Number::Kind::u64:
      if (n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return data_here(fmt::format("invalid value: integer `{}`, expected i64", n.u));
      out = static_cast<std::int64_t>(n.u);
      return true;
    case Number::Kind::i64: out = n.i; return true;
    case Number::Kind::f64: break;
  }
  return data_here(fmt::format("invalid type: floating point `{}`, expected i64", describe_float(n.f)));
}

bool JsonReader::read_u8(std::uint8_t& out) {
  Number n;
  if (!read_number("u8", n)) return false;
  switch (n.kind) {
    case Number::Kind::u64:
      if (n.u > 255) return data_here(fmt::format("invalid value: integer `{}`, expected u8", n.u));
      out = static_cast<std::uint8_t>(n.u);
      return true;
    case Number::Kind::i64:  // always negative
      return data_here(fmt::format("invalid value: integer `{}`, expected u8", n.i));
    case Number::Kind::f64: break;
  }
  return data_here(fmt::format("invalid type: floating point `{}`, expected u8", describe_float(n.f)));
}

// Consumes a null if one is next. Otherwise, even at the end of input, it succeeds with `was_null`
// false and leaves the value, or the complaint about its absence, to the next reader.
bool JsonReader::take_null(bool& was_null) {
  was_null = false;
  const auto c = skip_blanks();
  if (!c || *c != 'n') return true;
  eat();
  if (!parse_ident("ull")) return false;
  was_null = true;
  return true;
}

// Runs `read_item` once per element, with the element's index on the path so that a failure inside
// names it. The caller must have seen '[' but not consumed it.
template <class ReadItem>
bool JsonReader::read_elements(ReadItem&& read_item) {
  if (!enter_level()) return false;
  eat();
  bool ok = true;
  bool first = true;
  for (std::size_t k = 0;; ++k) {
    bool has = false;
    if (!next_element(first, has)) {
      ok = false;
      break;
    }
    if (!has) break;
    path_.push_back({Segment::Kind::index, {}, k});
    ok = read_item();
    path_.pop_back();
    if (!ok) break;
  }
  // In the normal case next_element has left ']' unread for this call. After a failure it may
  // still move the cursor, but it cannot replace the recorded cause.
  const bool closed = end_array();
  leave_level();
  return ok && closed;
}

bool JsonReader::read_string_list(std::vector<std::string>& out) {
  const auto c = skip_blanks();
  if (!c) return syntax_peek(EOF_VALUE);
  if (*c != '[') return invalid_type_here("a sequence");
  // Cleared once the value is known to be an array, so a type mismatch leaves the old contents
  // alone. A later failure leaves the elements read so far.
  out.clear();
  return read_elements([&] {
    std::string item;
    if (!read_string(item)) return false;
    out.push_back(std::move(item));
    return true;
  });
}

// Builds a tree by calling itself for items and members; enter_level bounds that recursion. On
// failure `out` may hold a partial value.
bool JsonReader::read_value(nlohmann::json& out) {
  const auto c = skip_blanks();
  if (!c) return syntax_peek(EOF_VALUE);
  switch (*c) {
    case 'n':
      eat();
      out = nullptr;
      return parse_ident("ull");
    case 't':
      eat();
      out = true;
      return parse_ident("rue");
    case 'f':
      eat();
      out = false;
      return parse_ident("alse");
    case '"': {
      eat();
      std::string text;
      if (!parse_string_body(text)) return false;
      out = std::move(text);
      return true;
    }
    case '[':
      out = nlohmann::json::array();
      return read_elements([&] {
        nlohmann::json item;
        if (!read_value(item)) return false;
        out.push_back(std::move(item));
        return true;
      });
    case '{': {
      if (!enter_level()) return false;
      eat();
      out = nlohmann::json::object();
      bool ok = true;
      bool first = true;
      for (;;) {
        bool has = false;
        std::string key;
        if (!next_key(first, has, key) || (has && !object_colon())) {
          ok = false;
          break;
        }
        if (!has) break;
        path_.push_back({Segment::Kind::key, key, 0});
        nlohmann::json item;
        ok = read_value(item);
        path_.pop_back();
        if (!ok) break;
        // A repeated key overwrites the earlier value, whereas read_record_object refuses a
        // repeated known field.
        out[key] = std::move(item);
      }
      const bool closed = end_object();
      leave_level();
      return ok && closed;
    }
    default: break;
  }
  if (*c != '-' && !is_digit(*c)) return syntax_peek(EXPECTED_VALUE);
  if (*c == '-') eat();
  Number n;
  if (!parse_integer(*c != '-', n)) return false;
  switch (n.kind) {
    case Number::Kind::u64: out = n.u; break;
    case Number::Kind::i64: out = n.i; break;
    case Number::Kind::f64: out = n.f; break;
  }
  return true;
}

// ---- containers ----

bool JsonReader::enter_level() {
  // Stops while one level is still left: starting from 3, two nested containers are accepted and
  // the third is refused. A refusal leaves the count unchanged, so leave_level must be called only
  // after success.
  if (remaining_depth_ <= 1) return syntax_peek(RECURSION_LIMIT);
  --remaining_depth_;
  return true;
}

// False means failure; a normal end is true with `has` false and ']' left unread. Asking again at
// that point gives the same answer, which read_record_array relies on for short arrays.
bool JsonReader::next_element(bool& first, bool& has) {
  has = false;
  auto c = skip_blanks();
  if (!c) return syntax_peek(EOF_LIST);
  if (*c == ']') return true;
  // A comma before the first element is not consumed here: `[,1]` reports an element, and the
  // item's reader then refuses the comma.
  if (*c == ',' && !first) {
    eat();
    c = skip_blanks();
  } else if (first) {
    first = false;
  } else {
    return syntax_peek(EXPECTED_LIST_COMMA_OR_END);
  }
  if (!c) return syntax_peek(EOF_VALUE);
  // Reached with ']' only after a comma, because a direct ']' has already returned above.
  if (*c == ']') return syntax_peek(TRAILING_COMMA);
  has = true;
  return true;
}

bool JsonReader::next_key(bool& first, bool& has, std::string& key) {
  has = false;
  // Failures while looking for a key are reported at "?" below the object.
  path_.push_back({Segment::Kind::unknown, {}, 0});
  // The lambda gathers the many exits into one place, so the "?" segment is popped whichever of
  // them is taken.
  const bool ok = [&] {
    auto c = skip_blanks();
    if (!c) return syntax_peek(EOF_OBJECT);
    if (*c == '}') return true;
    if (*c == ',' && !first) {
      eat();
      c = skip_blanks();
    } else if (first) {
      first = false;
    } else {
      return syntax_peek(EXPECTED_OBJECT_COMMA_OR_END);
    }
    if (!c) return syntax_peek(EOF_VALUE);
    if (*c == '"') {
      eat();
      has = true;
      return parse_string_body(key);
    }
    if (*c == '}') return syntax_peek(TRAILING_COMMA);
    return syntax_peek(KEY_MUST_BE_STRING);
  }();
  path_.pop_back();
  return ok;
}

// Runs after next_key has popped its "?" and before the key is pushed, so a missing colon is
// reported against the enclosing object.
bool JsonReader::object_colon() {
  const auto c = skip_blanks();
  if (!c) return syntax_peek(EOF_OBJECT);
  if (*c != ':') return syntax_peek(EXPECTED_COLON);
  eat();
  return true;
}

bool JsonReader::end_array() {
  const auto c = skip_blanks();
  if (!c) return syntax_peek(EOF_LIST);
  if (*c == ']') {
    eat();
    return true;
  }
  if (*c == ',') {
    eat();
    const auto after = skip_blanks();
    // A record array stops after its declared fields, so surplus elements surface here. With two
    // fields, `[1,2,3]` gives trailing characters and `[1,2,]` a trailing comma.
    return syntax_peek(after && *after == ']' ? TRAILING_COMMA : TRAILING_CHARACTERS);
  }
  return syntax_peek(TRAILING_CHARACTERS);
}

bool JsonReader::end_object() {
  const auto c = skip_blanks();
  if (!c) return syntax_peek(EOF_OBJECT);
  if (*c == '}') {
    eat();
    return true;
  }
  return syntax_peek(*c == ',' ? TRAILING_COMMA : TRAILING_CHARACTERS);
}

// Accepts a record as an object or as an array of fields in declared order. `record` is handed
// untyped to the field readers, so it must be the type that `shape` describes.
bool JsonReader::read_record(const RecordShape& shape, void* record) {
  const auto c = skip_blanks();
  if (!c) return syntax_peek(EOF_VALUE);
  if (*c != '[' && *c != '{') return invalid_type_here(fmt::format("struct {}", shape.name));
  const bool array_form = *c == '[';
  if (!enter_level()) return false;
  eat();
  const bool ok = array_form ? read_record_array(shape, record) : read_record_object(shape, record);
  // The closing bracket is looked for even after a failure: record-level failures are placed after it.
  const bool closed = array_form ? end_array() : end_object();
  leave_level();
  // Must follow the search for the closing bracket. With nested records the innermost one fills in
  // the position, and the outer ones then find it set.
  if (failure_ && !failure_->at) failure_->at = i_;
  return ok && closed;
}

bool JsonReader::read_record_array(const RecordShape& shape, void* record) {
  bool first = true;
  const std::size_t count = shape.fields.size();
  for (std::size_t k = 0; k < count; ++k) {
    const FieldDecl& field = shape.fields[k];
    bool has = false;
    if (!next_element(first, has)) return false;
    if (has) {
      path_.push_back({Segment::Kind::index, {}, k});
      const bool ok = field.read(*this, record);
      path_.pop_back();
      if (!ok) return false;
    } else if (field.absence != Absence::defaulted) {
      return data_unplaced(fmt::format("invalid length {}, expected struct {} with {} element{}", k, shape.name, count,
                                       count == 1 ? "" : "s"));
    }
  }
  return true;
}

bool JsonReader::read_record_object(const RecordShape& shape, void* record) {
  // Parallel to `shape.fields`; marks the known keys whose values have been read.
  std::vector<bool> seen(shape.fields.size(), false);
  bool first = true;
  for (;;) {
    bool has = false;
    std::string key;
    if (!next_key(first, has, key)) return false;
    if (!has) break;
    const auto it =
        std::find_if(shape.fields.begin(), shape.fields.end(), [&](const FieldDecl& f) { return f.key == key; });
    const auto index = static_cast<std::size_t>(it - shape.fields.begin());
    const bool known = it != shape.fields.end();
    // Refused before the colon and value are looked at. Unknown keys are not tracked, so repeating
    // them is accepted.
    if (known && seen[index]) return data_unplaced(fmt::format("duplicate field `{}`", it->key));
    if (!object_colon()) return false;
    path_.push_back({Segment::Kind::key, key, 0});
    const bool ok = known ? it->read(*this, record) : skip_value();
    path_.pop_back();
    if (!ok) return false;
    if (known) seen[index] = true;
  }
  for (std::size_t k = 0; k < shape.fields.size(); ++k) {
    // Object form insists on `required` fields alone, a looser test than in array form. The first
    // one missing in declared order is reported.
    if (!seen[k] && shape.fields[k].absence == Absence::required)
      return data_unplaced(fmt::format("missing field `{}`", shape.fields[k].key));
  }
  return true;
}

// ---- skipping ----

// Scans one well-formed value of any shape without building it and without recursion: `open` holds one byte
// per open bracket.
bool JsonReader::skip_value() {
  // `enclosing` is the innermost container and `open` holds the ones outside it. In `[1,{"a":2}]`,
  // meeting '{' moves '[' into `open`; after 2, '}' closes the object, '[' is popped back, and ']'
  // finds `open` empty and finishes.
  std::string open;
  std::optional<char> enclosing;
  for (;;) {
    const auto peeked = skip_blanks();
    if (!peeked) return syntax_peek(EOF_VALUE);
    std::optional<char> frame;
    switch (*peeked) {
      case 'n':
        eat();
        if (!parse_ident("ull")) return false;
        break;
      case 't':
        eat();
        if (!parse_ident("rue")) return false;
        break;
      case 'f':
        eat();
        if (!parse_ident("alse")) return false;
        break;
      case '-':
        eat();
        if (!skip_integer()) return false;
        break;
      case '"':
        eat();
        if (!skip_string_body()) return false;
        break;
      case '[':
      case '{':
        if (enclosing) open += *enclosing;
        enclosing.reset();
        eat();
        frame = static_cast<char>(*peeked);
        break;
      default:
        if (!is_digit(*peeked)) return syntax_peek(EXPECTED_VALUE);
        if (!skip_integer()) return false;
    }

    // False only when a container was opened this turn: it may then close at once or start its
    // first item, but a comma is not yet allowed.
    bool accept_comma = false;
    char current = 0;
    if (frame) {
      current = *frame;
    } else if (enclosing) {
      accept_comma = true;
      current = *enclosing;
      enclosing.reset();
    } else if (!open.empty()) {
      accept_comma = true;
      current = open.back();
      open.pop_back();
    } else {
      return true;
    }

    for (;;) {
      const auto c = skip_blanks();
      if (!c) return syntax_peek(current == '[' ? EOF_LIST : EOF_OBJECT);
      if (*c == ',' && accept_comma) {
        eat();
        break;
      }
      const bool closes = (*c == ']' && current == '[') || (*c == '}' && current == '{');
      if (!closes) {
        // With no finished item before it, this byte begins the first element or key, so it is
        // left for the code below.
        if (accept_comma)
          return syntax_peek(current == '[' ? EXPECTED_LIST_COMMA_OR_END : EXPECTED_OBJECT_COMMA_OR_END);
        break;
      }
      eat();
      if (open.empty()) return true;
      current = open.back();
      open.pop_back();
      accept_comma = true;
    }

    // An object member needs its key and colon consumed before the outer loop can scan the value.
    // After a comma, '}' fails here as a key that is not a string, rather than as a trailing
    // comma.
    if (current == '{') {
      const auto c = skip_blanks();
      if (!c) return syntax_peek(EOF_OBJECT);
      if (*c != '"') return syntax_peek(KEY_MUST_BE_STRING);
      eat();
      if (!skip_string_body()) return false;
      const auto colon = skip_blanks();
      if (!colon) return syntax_peek(EOF_OBJECT);
      if (*colon != ':') return syntax_peek(EXPECTED_COLON);
      eat();
    }
    enclosing = current;
  }
}

// Follows the same scan as parse_string_body but keeps no text, so it neither checks UTF-8 nor
// pairs surrogate escapes.
bool JsonReader::skip_string_body() {
  for (;;) {
    while (i_ < in_.size()) {
      const auto c = static_cast<unsigned char>(in_[i_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++i_;
    }
    if (i_ == in_.size()) return syntax_here(EOF_STRING);
    const auto c = static_cast<unsigned char>(in_[i_]);
    if (c == '"') {
      ++i_;
      return true;
    }
    if (c != '\\') return syntax_here(CONTROL_CHARACTER);
    ++i_;
    if (!skip_escape()) return false;
  }
}

bool JsonReader::skip_escape() {
  const auto c = next_char();
  if (!c) return syntax_here(EOF_STRING);
  switch (*c) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't': return true;
    case 'u': {
      std::uint16_t ignored = 0;
      return parse_hex4(ignored);
    }
    default: return syntax_here(INVALID_ESCAPE);
  }
}

// Checks number grammar without computing a value, so magnitude does not matter: `1e999` passes
// here but is out of range for f64_from_parts. At the end of input the substituted 0 byte fails as
// an invalid number.
bool JsonReader::skip_integer() {
  const unsigned char c = next_char().value_or(0);
  if (c == '0') {
    if (is_digit(peek_or_null())) return syntax_peek(INVALID_NUMBER);
  } else if (c >= '1' && c <= '9') {
    while (is_digit(peek_or_null())) eat();
  } else {
    return syntax_here(INVALID_NUMBER);
  }
  const unsigned char p = peek_or_null();
  if (p == '.') return skip_decimal();
  if (p == 'e' || p == 'E') return skip_exponent();
  return true;
}

bool JsonReader::skip_decimal() {
  eat();
  // Remembers whether a digit followed the point, since `1.` is not a JSON number.
  bool any_digit = false;
  while (is_digit(peek_or_null())) {
    eat();
    any_digit = true;
  }
  if (!any_digit) return syntax_peek(INVALID_NUMBER);
  const unsigned char p = peek_or_null();
  if (p == 'e' || p == 'E') return skip_exponent();
  return true;
}

bool JsonReader::skip_exponent() {
  eat();
  if (peek_or_null() == '+' || peek_or_null() == '-') eat();
  // The first exponent digit is mandatory; the loop after it takes the optional rest.
  if (!is_digit(next_char().value_or(0))) return syntax_here(INVALID_NUMBER);
  while (is_digit(peek_or_null())) eat();
  return true;
}

// ---- documents ----

std::optional<JsonFailure> read_record_document(std::string_view body, const RecordShape& shape, void* record) {
  // nullopt means success. After a failure the record may be partly filled, because fields are
  // written as they are read.
  JsonReader reader(body);
  if (reader.read_record(shape, record)) return std::nullopt;
  return reader.failure();
}

std::optional<JsonFailure> read_value_document(std::string_view body, nlohmann::json& out) {
  // Same contract for a free-form value: use `out` only when nullopt comes back.
  JsonReader reader(body);
  if (reader.read_value(out)) return std::nullopt;
  return reader.failure();
}

}  // namespace tessary::server::json_records
