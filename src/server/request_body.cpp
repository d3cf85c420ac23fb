/*
 * Turns raw request bytes into a record or a JSON value, and decides from the content-type text
 * whether a body counts as JSON at all. The two decoders hand the parsing to json_records and
 * translate its failure into a BodyDecodeError, whose kind picks the status the caller answers
 * with. The content-type check is separate: it screens the bytes, splits the text with a small
 * hand-written media type parser, then compares type and subtype without regard to case. No state
 * is kept between calls.
 */
#include "server/request_body.h"

#include "server/json_reader.h"
#include "util/text.h"

namespace tessary::server {

namespace {

// RFC 7230 token characters.
bool is_token(unsigned char c) {
  // The ranges are plain ASCII, so the answer does not depend on the locale, and bytes from 0x80
  // up are refused.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // Separators such as '/', ';', '=', the double quote and the blank fall to the default, which is
  // what makes the parser's token loops stop at them.
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~': return true;
    default: return false;
  }
}

// Holds both parts in the case they were written; comparing without regard to case is left to the
// caller. Parameters are checked for form but not kept.
struct MediaType {
  std::string type;
  std::string subtype;  // including any +suffix
};

// Reads `type "/" subtype *( ";" [" "...] name "=" value )`, value a token or a quoted string; blanks are
// allowed only before a parameter name and after a quoted value.
std::optional<MediaType> parse_media_type(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && is_token(static_cast<unsigned char>(s[i]))) ++i;
  // Refuses an empty type, a text that ends without a slash, and a type followed by some other
  // byte, such as "text html".
  if (i == 0 || i == s.size() || s[i] != '/') return std::nullopt;
  MediaType media{std::string(s.substr(0, i)), {}};
  const std::size_t sub_start = ++i;
  // A blank is no token character, so "application/json ;a=b" is refused here.
  while (i < s.size() && s[i] != ';') {
    if (!is_token(static_cast<unsigned char>(s[i]))) return std::nullopt;
    ++i;
  }
  media.subtype = std::string(s.substr(sub_start, i - sub_start));
  if (i == s.size()) return media;
  // Reached when a ';' follows, as in "application/;a=b". Without one, an empty subtype is
  // returned above and matches nothing in is_json_content_type.
  if (media.subtype.empty()) return std::nullopt;
  ++i;  // ';'
  // For "application/json; charset=utf-8" the first pass skips the blank, the second reads the
  // name up to '=' and the value up to the end. A lone trailing ';' never enters the loop and is
  // accepted.
  while (i < s.size()) {
    // name
    const std::size_t name_start = i;
    // Going back to the loop condition after each blank means that blanks at the very end, as in
    // "application/json; ", finish the parse instead of failing as an empty name.
    if (s[i] == ' ') {
      ++i;
      continue;
    }
    while (i < s.size() && is_token(static_cast<unsigned char>(s[i]))) ++i;
    if (i == s.size() || s[i] != '=' || i == name_start) return std::nullopt;
    ++i;  // '='
    // value
    if (i < s.size() && s[i] == '"') {
      const std::size_t value_start = ++i;
      for (;;) {
        // The text ran out before a closing quote.
        if (i == s.size()) return std::nullopt;
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '"' && i > value_start) break;
        // Control bytes are refused even inside quotes. This also catches a tab, which the byte
        // check in is_json_content_type lets through.
        if (c <= 31 || c == 127) return std::nullopt;
        ++i;
      }
      ++i;  // closing quote
      while (i < s.size() && s[i] == ' ') ++i;
      // After a quoted value comes either the end or the ';' that opens the next parameter; other
      // text there is refused.
      if (i < s.size()) {
        if (s[i] != ';') return std::nullopt;
        ++i;
      }
    } else {
      const std::size_t value_start = i;
      while (i < s.size() && s[i] != ';') {
        if (!is_token(static_cast<unsigned char>(s[i]))) return std::nullopt;
        ++i;
      }
      if (i < s.size()) {
        if (i == value_start) return std::nullopt;  // "name=;"
        ++i;
      }
    }
  }
  return media;
}

// The data flag separates well-formed JSON that does not fit (422) from text that is not JSON
// (400). The detail text passes through unchanged, without the caller's prefix.
BodyDecodeError to_decode_error(const json_records::JsonFailure& failure) {
  return {failure.data ? BodyDecodeError::Kind::data : BodyDecodeError::Kind::syntax, failure.text};
}

}  // namespace

// The record pointer carries no type, so it must point to an object of exactly the type that shape
// describes; decode_request_body ensures this by taking both from the same T. An empty result
// means success.
std::optional<BodyDecodeError> decode_record_body(std::string_view body, const json_records::RecordShape& shape,
                                                  void* record) {
  if (auto failure = json_records::read_record_document(body, shape, record)) return to_decode_error(*failure);
  return std::nullopt;
}

DecodeResult<nlohmann::json> decode_json_value(std::string_view body) {
  nlohmann::json value;
  if (auto failure = json_records::read_value_document(body, value)) return to_decode_error(*failure);
  return value;
}

// The byte check runs first and reads each char as unsigned, so bytes from 0x80 up compare as
// large numbers and are refused instead of turning negative.
bool is_json_content_type(const std::optional<std::string>& content_type) {
  if (!content_type) return false;
  for (unsigned char c : *content_type)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  const auto media = parse_media_type(*content_type);
  if (!media || !util::iequals_ascii(media->type, "application")) return false;
  const std::string subtype = util::ascii_lower(media->subtype);
  // The length test demands something before the suffix: "problem+json" passes, a bare "+json" has
  // just five characters and does not.
  return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

}  // namespace tessary::server
