#include "server/query_records.h"

#include "util/encoding.h"
#include "util/text.h"

namespace tessary::server {

namespace {

// Bytes to text, each maximal invalid subsequence becoming one U+FFFD (the usual lossy reading, so "%E2%82"
// is one replacement character, not two).
std::string lossy_utf8(std::string_view bytes) {
  if (util::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    if (b0 < 0x80) {
      out += static_cast<char>(b0);
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lower = 0x80, upper = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2;
      if (b0 == 0xE0) lower = 0xA0;  // overlong
      if (b0 == 0xED) upper = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3;
      if (b0 == 0xF0) lower = 0x90;  // overlong
      if (b0 == 0xF4) upper = 0x8F;  // above U+10FFFF
    } else {
      out += replacement;
      ++i;
      continue;
    }
    std::size_t n = 1;
    while (n <= need && i + n < bytes.size()) {
      const auto b = static_cast<unsigned char>(bytes[i + n]);
      if (b < lower || b > upper) break;
      lower = 0x80, upper = 0xBF;
      ++n;
    }
    if (n == need + 1) {
      out.append(bytes.substr(i, n));
    } else {
      out += replacement;  // the bytes read so far form one invalid sequence; the next starts fresh
    }
    i += n;
  }
  return out;
}

std::string decode_component(std::string_view s) { return lossy_utf8(util::form_decode(s)); }

}  // namespace

namespace detail {

Result<std::vector<std::optional<std::string>>> decode_query_slots(std::span<const QueryKey> keys,
                                                                   std::optional<std::string_view> raw_query) {
  std::vector<std::optional<std::string>> slots(keys.size());
  std::string_view rest = raw_query.value_or(std::string_view{});
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (piece.empty()) continue;

    const std::size_t eq = piece.find('=');
    const std::string key = decode_component(piece.substr(0, eq));
    std::size_t index = 0;
    while (index < keys.size() && keys[index].key != key) ++index;
    if (index == keys.size()) continue;  // not a key of the record: ignored, value unread

    if (slots[index]) return error("duplicate field `" + key + "`");
    std::string value = eq == std::string_view::npos ? std::string{} : decode_component(piece.substr(eq + 1));
    if (keys[index].kind == QueryKind::optional_bool && value != "true" && value != "false")
      return error("provided string was not `true` or `false`");
    slots[index] = std::move(value);
  }
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i].kind == QueryKind::required_text && !slots[i])
      return error("missing field `" + std::string(keys[i].key) + "`");
  return slots;
}

}  // namespace detail

Result<std::string> decode_path_param(std::string_view name, std::string_view raw_segment) {
  // '+' is literal in a path; escapes of separators stay inside the value for the handler to judge.
  std::string decoded = util::percent_decode(raw_segment);
  if (!util::is_valid_utf8(decoded)) return error("Invalid UTF-8 in `" + std::string(name) + "`");
  return decoded;
}

}  // namespace tessary::server
