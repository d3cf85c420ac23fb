// The streamed JSON text must equal the compact dump the replies use, byte for byte.

#include "util/json_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "server/http_types.h"

using nlohmann::json;
using namespace tessary;

namespace {

// What a reply built as a value carries.
std::string dumped(const json& value) { return server::json_response(value).body; }

// Starts from an empty string on each call because the function under test appends; the result is
// then just the one quoted literal.
std::string written(std::string_view text) {
  std::string out;
  util::append_json_string(out, text);
  return out;
}

TEST(JsonWriter, StringsMatchTheReplyDumpOnTrickyText) {
  using namespace std::string_literals;
  // The s suffix matters for the text with a nul inside: it keeps all 12 bytes, while a plain
  // literal would be cut to the 4 before the nul when converted to std::string.
  const std::vector<std::string> cases = {
      "",
      "plain name.txt",
      "quote \" and backslash \\ and slash /",
      "\b\f\n\r\t",
      "\x01\x02\x1b\x1f"s,
      "nul \0 inside"s,
      "delete \x7f stays",
      "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80",  // 2-, 3- and 4-byte sequences
      "\xEF\xBF\xBD literal replacement",
      "\xEF\xBB\xBF byte order mark",
      "\xF4\x8F\xBF\xBF last scalar",
      "lone \xFF byte",
      "lone continuation \x80\xBF",
      "cut at the end \xC3",
      "cut at the end \xF0\x9F\x98",
      "cut in the middle \xE6\x97 then text",
      "cut before a quote \xE6\"",
      "overlong \xC0\xAF and \xE0\x80\xAF and \xF0\x80\x80\xAF",
      "surrogate \xED\xA0\x80 half",
      "past the last scalar \xF4\x90\x80\x80",
      "lead bytes \xF5\xF8\xFC\xFE",
      "\xC2\x80 first two-byte, \xDF\xBF last",
      "\xE0\xA0\x80 first three-byte after the overlong range",
      "\xED\x9F\xBF just before the surrogates",
  };
  // The failure message escapes non-ASCII and replaces broken bytes, because a default dump would
  // throw on the invalid UTF-8 cases.
  for (const auto& text : cases)
    EXPECT_EQ(written(text), dumped(json(text))) << json(text).dump(-1, ' ', true, json::error_handler_t::replace);
}

TEST(JsonWriter, StringsMatchTheReplyDumpOnRandomBytes) {
  // Bytes drawn mostly from the places where UTF-8 decoding decides something.
  const std::vector<unsigned char> interesting = {0x00, 0x08, 0x0A, 0x1F, 0x20, '"',  '\\', 'a',  0x7F, 0x80, 0x8F,
                                                  0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC,
                                                  0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  // The fixed seed repeats the same byte strings on every run with the same standard library, so a
  // failure can be reproduced.
  std::mt19937 random(20240917);
  std::uniform_int_distribution<std::size_t> length(0, 12), pick(0, interesting.size() - 1);
  // The coin has four faces: about one byte in four is drawn from the full range and the rest come
  // from the table above.
  std::uniform_int_distribution<int> any_byte(0, 255), coin(0, 3);
  for (int round = 0; round < 50000; ++round) {
    std::string text(length(random), '\0');
    for (char& c : text) c = static_cast<char>(coin(random) == 0 ? any_byte(random) : interesting[pick(random)]);
    // An assertion that stops at the first mismatch, since one broken rule could otherwise print
    // thousands of failures.
    ASSERT_EQ(written(text), dumped(json(text))) << json(text).dump(-1, ' ', true, json::error_handler_t::replace);
  }
}

TEST(JsonWriter, DocumentsMatchTheReplyDump) {
  std::string text;
  util::JsonWriter out(text);
  // The keys are written in ascending order on purpose. The expected value sorts its keys when
  // dumped, so a document written as "b" before "a" would differ in bytes though equal in meaning.
  out.begin_object()
      .key("a")
      .begin_array()
      .end_array()
      .key("b")
      .begin_object()
      .end_object()
      .key("c")
      .begin_array()
      .value(std::uint64_t{0})
      .value(std::numeric_limits<std::uint64_t>::max())
      .value(std::int64_t{-1})
      .value(std::numeric_limits<std::int64_t>::min())
      .value(true)
      .value(false)
      .value("x")
      .begin_object()
      .key("k\"ey")
      .value("v\n")
      .end_object()
      .begin_array()
      .begin_array()
      .end_array()
      .end_array()
      .end_array()
      .key("d")
      .value(std::string_view("\xFF"))
      .end_object();
  // The numbers sit at both ends of the 64-bit ranges: the largest unsigned value does not fit a
  // signed integer, and the smallest signed one has no positive counterpart. The inner json::array
  // call makes sure of an array within an array.
  const json expected = {
      {"a", json::array()},
      {"b", json::object()},
      {"c",
       {0u,
        std::numeric_limits<std::uint64_t>::max(),
        -1,
        std::numeric_limits<std::int64_t>::min(),
        true,
        false,
        "x",
        {{"k\"ey", "v\n"}},
        json::array({json::array()})}},
      {"d", "\xFF"},
  };
  EXPECT_EQ(text, dumped(expected));

  std::string empty;
  // The writer is a temporary that is gone after this statement, so the finished text has to be in
  // the caller's string by then.
  util::JsonWriter(empty).begin_array().end_array();
  EXPECT_EQ(empty, "[]");
}

}  // namespace
