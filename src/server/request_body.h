#pragma once
// Decoding JSON request bodies before a handler runs.
//
// A failure is either malformed JSON (`syntax`: answer 400 "Failed to parse the request body as JSON: "
// + text) or JSON that does not fit the record (`data`: answer 422 "Failed to deserialize the JSON body
// into the target type: " + text). `text` is the detail only, e.g.
// "schedule: missing field `time` at line 1 column 80"; the caller adds the prefix.
// Reading stops after the top-level value, so bytes after it are ignored.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "server/record_shape.h"
#include "util/result.h"

namespace tessary::server {

struct BodyDecodeError {
  enum class Kind { syntax, data } kind;
  std::string text;
};

template <class T>
using DecodeResult = Result<T, BodyDecodeError>;

// Reads the body bytes into `record`, whose fields `shape` describes; the failure, if any.
std::optional<BodyDecodeError> decode_record_body(std::string_view body, const json_records::RecordShape& shape,
                                                  void* record);

// Decodes a body record (server/record_shape.h) from the body bytes, in object or array form.
template <json_records::BodyRecord T>
DecodeResult<T> decode_request_body(std::string_view body) {
  T record{};
  if (auto failure = decode_record_body(body, T::body_shape, &record)) return std::move(*failure);
  return record;
}

// Any well-formed JSON value (the body of the routes that take "any JSON value").
DecodeResult<nlohmann::json> decode_json_value(std::string_view body);

// Whether a content-type value announces JSON: application/json or application/<anything>+json, with
// parameters allowed; a missing value, a value with bytes other than tab and 0x20-0x7E, or one that is not
// a media type is not JSON.
bool is_json_content_type(const std::optional<std::string>& content_type);

}  // namespace tessary::server
