/*
 * Produces compact JSON by appending straight to a string, without building a document first. Keys
 * and values pass through before_value, which places commas and relies on a stack with one flag
 * per open bracket, so calls must come in document order with each close matching an earlier open.
 * Text goes through append_json_string, which escapes it and repairs invalid UTF-8, so arbitrary
 * bytes still give a valid JSON string.
 */
#include "util/json_writer.h"

#include <charconv>
#include <cstddef>

namespace tessary::util {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

bool plain_ascii(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

void append_escaped_ascii(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    default: break;
  }
  if (c < 0x20) {
    static constexpr char HEX[] = "0123456789abcdef";
    const char escape[6] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 0xF]};
    out.append(escape, sizeof escape);
    return;
  }
  out += static_cast<char>(c);
}

// How many continuation bytes a lead byte announces and the range its first one must fall in (this excludes
// overlong forms, surrogates and values past U+10FFFF); 0 for a byte that cannot start a sequence.
struct Lead {
  int continuation;
  unsigned char low, high;
};

Lead lead_of(unsigned char c) {
  if (c >= 0xC2 && c <= 0xDF) return {1, 0x80, 0xBF};
  // E0 and ED have narrower ranges than their neighbours. ED also lies within E1 to EF, so it has
  // to be tested before that range.
  if (c == 0xE0) return {2, 0xA0, 0xBF};
  if (c == 0xED) return {2, 0x80, 0x9F};
  if (c >= 0xE1 && c <= 0xEF) return {2, 0x80, 0xBF};
  if (c == 0xF0) return {3, 0x90, 0xBF};
  if (c >= 0xF1 && c <= 0xF3) return {3, 0x80, 0xBF};
  if (c == 0xF4) return {3, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t run = i;
    while (run < n && plain_ascii(static_cast<unsigned char>(text[run]))) ++run;
    out.append(text.data() + i, run - i);
    i = run;
    if (i == n) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      append_escaped_ascii(out, c);
      ++i;
      continue;
    }
    // A multi-byte sequence: copied when whole and valid; otherwise its valid start and the first byte that
    // breaks it become one U+FFFD, and reading goes on at that byte unless it was the lead itself.
    const Lead lead = lead_of(c);
    if (lead.continuation == 0) {
      out += REPLACEMENT;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool whole = true;
    for (int k = 0; k < lead.continuation; ++k, ++j) {
      const unsigned char low = k == 0 ? lead.low : 0x80, high = k == 0 ? lead.high : 0xBF;
      // For E2 82 followed by 'A', the loop stops with j on 'A': one U+FFFD is written and 'A' is
      // read next as ordinary text. A sequence cut off by the end of the text gives one U+FFFD
      // too. As j starts at i + 1, every round moves forward.
      if (j >= n || static_cast<unsigned char>(text[j]) < low || static_cast<unsigned char>(text[j]) > high) {
        whole = false;
        break;
      }
    }
    if (whole) {
      out.append(text.data() + i, j - i);
    } else {
      out += REPLACEMENT;
    }
    i = j;
  }
  out += '"';
}

void append_json_number(std::string& out, std::uint64_t value) {
  // The longest uint64_t has 20 digits, so to_chars cannot run out of room.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

void append_json_number(std::string& out, std::int64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

void JsonWriter::before_value() {
  // A value right after its key takes no comma, as the key has already dealt with it. For
  // {"a":1,"b":2}, key a finds the flag false and sets it, 1 only clears after_key_, and key b
  // finds the flag true and writes the comma.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_elements_.empty()) return;
  if (has_elements_.back()) out_ += ',';
  has_elements_.back() = true;
}

JsonWriter& JsonWriter::open(char bracket) {
  // This comes before the push because the comma belongs to the enclosing level; the new level
  // starts with no elements.
  before_value();
  out_ += bracket;
  has_elements_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::close(char bracket) {
  out_ += bracket;
  // The outer level's flag was set when this bracket opened, so whatever follows there gets its
  // comma.
  has_elements_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  before_value();
  append_json_string(out_, name);
  out_ += ':';
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::value(std::string_view text) {
  before_value();
  append_json_string(out_, text);
  return *this;
}

JsonWriter& JsonWriter::value(std::uint64_t number) {
  before_value();
  append_json_number(out_, number);
  return *this;
}

JsonWriter& JsonWriter::value(std::int64_t number) {
  before_value();
  append_json_number(out_, number);
  return *this;
}

JsonWriter& JsonWriter::value(bool flag) {
  before_value();
  out_ += flag ? "true" : "false";
  return *this;
}

}  // namespace tessary::util
