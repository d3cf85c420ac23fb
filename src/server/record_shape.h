#pragma once
// How a JSON request-body record declares its fields, so that the record and its table are written once,
// together, next to the module that uses them; `decode_request_body<T>` (server/request_body.h) reads any
// record declared this way.
//
// Every member is named after its JSON key. A body is either an object with these keys or an array of the
// values in the declared order. Each field states what its absence gives:
//   required  - the body is refused ("missing field"; in the array form "invalid length")
//   optional  - no value; in the array form the element must still be there (null allowed)
//   defaulted - the member's initial value, in both forms
// Optional kinds (std::optional members) treat null like absence. Unknown keys are skipped. Checking the
// values (empty texts, ids that match nothing) is the handlers' business, not decoding's.
//
//   struct NoteBody {
//     std::string text;
//     bool pinned = false;
//     TESSARY_BODY_FIELDS(NoteBody, required<&NoteBody::text>("text"), defaulted<&NoteBody::pinned>("pinned"));
//   };
//
// The member's C++ type chooses how its value is read: std::string, bool, std::int64_t, std::uint8_t,
// std::vector<std::string>, nlohmann::json (any value), another record, or std::optional of one of them.
// This header stays light: the reader itself is in server/json_reader.h.

#include <array>
#include <concepts>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessary::server::json_records {

class JsonReader;

// What a member missing from the body gives.
enum class Absence {
  required,   // object form: "missing field"; array form: the element must be there
  optional,   // object form: no value; array form: the element must be there (null allowed)
  defaulted,  // both forms: the record's default member value
};

// One field of a record: its JSON key, its absence rule and how to read its value into the record.
struct FieldDecl {
  std::string_view key;
  Absence absence;
  bool (*read)(JsonReader& reader, void* record);  // false once the reader holds a failure
};

// A record: its name (used in failure texts) and its fields in declared order.
struct RecordShape {
  std::string_view name;
  std::span<const FieldDecl> fields;
};

// A type with a field table (TESSARY_BODY_FIELDS).
template <class R>
concept BodyRecord = requires {
  { R::body_shape } -> std::convertible_to<const RecordShape&>;
};

// Value kinds, chosen by the member's C++ type. Each reads one value at the reader's position and returns
// false once the reader holds a failure.
bool read_kind(JsonReader& r, std::string& v);
bool read_kind(JsonReader& r, bool& v);
bool read_kind(JsonReader& r, std::int64_t& v);
bool read_kind(JsonReader& r, std::uint8_t& v);
bool read_kind(JsonReader& r, std::vector<std::string>& v);
bool read_kind(JsonReader& r, nlohmann::json& v);
// A nested record in object or array form.
bool read_nested(JsonReader& r, const RecordShape& shape, void* record);
// Consumes a null standing at the reader's position and reports whether there was one.
bool take_null(JsonReader& r, bool& was_null);

template <BodyRecord R>
bool read_kind(JsonReader& r, R& v) {
  return read_nested(r, R::body_shape, &v);
}

// Optional kinds: null gives no value, as absence does.
template <class T>
bool read_kind(JsonReader& r, std::optional<T>& v) {
  bool was_null = false;
  if (!take_null(r, was_null)) return false;
  if (was_null) {
    v.reset();
    return true;
  }
  T value{};
  if (!read_kind(r, value)) return false;
  v = std::move(value);
  return true;
}

template <class R, class V>
R record_of(V R::*);

template <auto Member>
bool read_member(JsonReader& r, void* record) {
  using R = decltype(record_of(Member));
  return read_kind(r, static_cast<R*>(record)->*Member);
}

template <auto Member>
constexpr FieldDecl required(std::string_view key) {
  return {key, Absence::required, &read_member<Member>};
}
template <auto Member>
constexpr FieldDecl optional(std::string_view key) {
  return {key, Absence::optional, &read_member<Member>};
}
// Absent: the member's initial value in the record.
template <auto Member>
constexpr FieldDecl defaulted(std::string_view key) {
  return {key, Absence::defaulted, &read_member<Member>};
}

}  // namespace tessary::server::json_records

// Inside a record's definition, after its members: the record's name (as failure texts show it) and its
// fields in declared order, written with `required`, `optional` and `defaulted` above.
#define TESSARY_BODY_FIELDS(Type, ...)                                                          \
  static constexpr auto body_fields = [] {                                                      \
    using ::tessary::server::json_records::required, ::tessary::server::json_records::optional, \
        ::tessary::server::json_records::defaulted;                                             \
    return std::to_array<::tessary::server::json_records::FieldDecl>({__VA_ARGS__});            \
  }();                                                                                          \
  static constexpr ::tessary::server::json_records::RecordShape body_shape { #Type, body_fields }
