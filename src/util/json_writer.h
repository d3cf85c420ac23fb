#pragma once
// JSON text written straight into a reply, for answers too large to build as a tree first. The text is the
// same, byte for byte, as the compact dump of the replies (`server::json_response`) of the same value: strings
// keep non-ASCII as UTF-8, escape only '"', '\\' and control characters (short forms where JSON has them,
// otherwise \u00xx in lower-case hex), and an invalid UTF-8 sequence becomes one U+FFFD per maximal invalid
// part. Objects are written in the order given: callers give keys in byte order, as the tree would hold them.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::util {

// Appends `text` as a JSON string (quotes included).
void append_json_string(std::string& out, std::string_view text);
void append_json_number(std::string& out, std::uint64_t value);
void append_json_number(std::string& out, std::int64_t value);

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  JsonWriter& begin_object() { return open('{'); }
  JsonWriter& end_object() { return close('}'); }
  JsonWriter& begin_array() { return open('['); }
  JsonWriter& end_array() { return close(']'); }
  // The name of the next member of the open object.
  JsonWriter& key(std::string_view name);
  JsonWriter& value(std::string_view text);
  JsonWriter& value(const char* text) { return value(std::string_view(text)); }
  JsonWriter& value(std::uint64_t number);
  JsonWriter& value(std::int64_t number);
  JsonWriter& value(bool flag);

 private:
  JsonWriter& open(char bracket);
  JsonWriter& close(char bracket);
  // A comma before every element of a container but its first; none after a key.
  void before_value();

  std::string& out_;
  std::vector<bool> has_elements_;
  bool after_key_ = false;
};

}  // namespace tessary::util
