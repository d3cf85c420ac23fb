#pragma once
// The strict JSON reader behind every request body.
//
// It reads straight into typed records in one forward pass and reports the first failure with the exact
// wording clients see: the path of the failing value ("schedule.kind: "), the message ("invalid type: null,
// expected a string") and " at line {} column {}". Records are described by a field table (`RecordShape`),
// so one reader serves every record (server/record_shape.h); the any-JSON-value body is read into nlohmann::json.
//
// Rules worth knowing before changing anything here:
// - nesting is limited to 127 levels of arrays/objects that are decoded; skipped values of unknown members
//   are scanned without recursion and without that limit;
// - reading ends right after the top-level value: later bytes are never looked at;
// - record-level failures (missing, duplicate fields, short arrays) take their position after the record's
//   closing bracket has been consumed, when it stands next.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/record_shape.h"

namespace tessary::server::json_records {

struct JsonFailure {
  bool data = false;  // the JSON is well-formed but does not fit (422), else malformed (400)
  std::string text;   // path prefix + message + " at line {} column {}"
};

class JsonReader {
 public:
  explicit JsonReader(std::string_view input) : in_(input) {}

  // Value readers. Each reads one value at the current position and returns false once a failure is held.
  bool read_string(std::string& out);
  bool read_bool(bool& out);
  bool read_i64(std::int64_t& out);
  bool read_u8(std::uint8_t& out);
  bool read_string_list(std::vector<std::string>& out);
  bool read_value(nlohmann::json& out);  // any JSON value; later duplicate keys win
  // For the optional kinds: consumes a null standing here and reports whether there was one.
  bool take_null(bool& was_null);
  // A record in object or array form; `record` is the object that `shape`'s field readers expect.
  bool read_record(const RecordShape& shape, void* record);

  bool failed() const { return failure_.has_value(); }
  JsonFailure failure() const;

 private:
  struct Segment {
    enum class Kind { key, index, unknown } kind;
    std::string key;
    std::size_t index = 0;
  };
  struct Failure {
    bool data;
    std::string message;
    std::optional<std::size_t> at;  // byte offset the position is counted from; none until fixed
    std::string path;
  };
  struct Number {
    enum class Kind { u64, i64, f64 } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
  };

  // Cursor.
  std::optional<unsigned char> peek() const;
  unsigned char peek_or_null() const;
  void eat() { ++i_; }
  std::optional<unsigned char> next_char();
  std::optional<unsigned char> skip_blanks();

  // Failures: the first one is kept, later calls change nothing. All return false.
  bool fail(bool data, std::string message, std::optional<std::size_t> at);
  bool syntax_here(std::string_view message) { return fail(false, std::string(message), i_); }
  bool syntax_peek(std::string_view message);  // counts the byte under the cursor as read
  bool data_here(std::string message) { return fail(true, std::move(message), i_); }
  bool data_unplaced(std::string message) { return fail(true, std::move(message), std::nullopt); }
  std::string path_text() const;

  // Tokens.
  bool parse_ident(std::string_view rest);
  bool parse_string_body(std::string& out);  // after the opening quote; text must be valid UTF-8
  bool parse_escape(std::string& out);
  bool parse_hex4(std::uint16_t& out);
  bool parse_integer(bool positive, Number& out);
  bool parse_number(bool positive, std::uint64_t significand, Number& out);
  bool parse_long_integer(bool positive, std::uint64_t significand, double& out);
  bool parse_decimal(bool positive, std::uint64_t significand, std::int32_t exponent_before, double& out);
  bool parse_decimal_overflow(bool positive, std::uint64_t significand, std::int32_t exponent, double& out);
  bool parse_exponent(bool positive, std::uint64_t significand, std::int32_t starting_exp, double& out);
  bool parse_exponent_overflow(bool positive, bool zero_significand, bool positive_exp, double& out);
  bool f64_from_parts(bool positive, std::uint64_t significand, std::int32_t exponent, double& out);
  bool read_number(std::string_view expected, Number& out);
  // The "invalid type" failure for the value under the cursor (or the syntax failure found reading it).
  bool invalid_type_here(std::string_view expected);

  // Skipping (unknown members).
  bool skip_value();
  bool skip_string_body();
  bool skip_escape();
  bool skip_integer();
  bool skip_decimal();
  bool skip_exponent();

  // Containers.
  // The elements of the array under the cursor, each read by read_item with its index on the path.
  template <class ReadItem>
  bool read_elements(ReadItem&& read_item);
  bool enter_level();  // the nesting limit
  void leave_level() { ++remaining_depth_; }
  bool next_element(bool& first, bool& has);
  bool next_key(bool& first, bool& has, std::string& key);
  bool object_colon();
  bool end_array();
  bool end_object();
  bool read_record_array(const RecordShape& shape, void* record);
  bool read_record_object(const RecordShape& shape, void* record);

  std::string_view in_;
  std::size_t i_ = 0;
  int remaining_depth_ = 128;
  std::vector<Segment> path_;
  std::optional<Failure> failure_;
};

// How failure texts show a found number or string: the shortest digits that read back to the same double,
// written out without exponent ("100.0", "0.0001"); a string in double quotes with quotes, backslashes,
// control and invisible characters escaped ("a\"b", "\u{200b}").
std::string describe_float(double value);
std::string describe_string(std::string_view text);

// Reads a whole body as one record; later bytes are ignored. Returns the failure, if any.
std::optional<JsonFailure> read_record_document(std::string_view body, const RecordShape& shape, void* record);
// Reads a whole body as one JSON value of any shape; later bytes are ignored.
std::optional<JsonFailure> read_value_document(std::string_view body, nlohmann::json& out);

}  // namespace tessary::server::json_records
