#pragma once
// How a query record is declared, the one decoder that reads every query string into such records, and the
// decoding of path parameters. The records live next to the modules that use them.
//
// A record is a plain struct with a `query_fields` table: one entry per key, in declared order, bound to the
// member that receives it. The member's type gives the kind: std::optional<std::string> is optional text,
// std::string required text, std::optional<bool> an optional flag ("true" / "false" only).

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "util/result.h"

namespace tessary::server {

enum class QueryKind { optional_text, required_text, optional_bool };

template <class T>
struct QueryField {
  using OptionalText = std::optional<std::string> T::*;
  using RequiredText = std::string T::*;
  using OptionalBool = std::optional<bool> T::*;

  constexpr QueryField(std::string_view k, OptionalText m) : key(k), member(m) {}
  constexpr QueryField(std::string_view k, RequiredText m) : key(k), member(m) {}
  constexpr QueryField(std::string_view k, OptionalBool m) : key(k), member(m) {}

  // Alternatives in the order of QueryKind.
  std::string_view key;
  std::variant<OptionalText, RequiredText, OptionalBool> member;
};

namespace detail {

struct QueryKey {
  std::string_view key;
  QueryKind kind;
};

// Reads the pairs of `raw_query` against `keys`: one slot per key, in the same order, holding the decoded
// text of its pair or nothing when the key was absent. Flags are checked here, so a flag slot holds exactly
// "true" or "false". The error text is the detail after "Failed to deserialize query string: ".
Result<std::vector<std::optional<std::string>>> decode_query_slots(std::span<const QueryKey> keys,
                                                                   std::optional<std::string_view> raw_query);

}  // namespace detail

// Decodes the raw query (none when the target has no '?') into the record; the error text is the detail
// that follows "Failed to deserialize query string: " (the caller adds that prefix).
template <class T>
Result<T> decode_query(std::optional<std::string_view> raw_query) {
  constexpr auto& fields = T::query_fields;
  std::array<detail::QueryKey, fields.size()> keys{};
  for (std::size_t i = 0; i < fields.size(); ++i)
    keys[i] = {fields[i].key, static_cast<QueryKind>(fields[i].member.index())};

  auto slots = detail::decode_query_slots(keys, raw_query);
  if (!slots) return error(slots.error());

  T record{};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    std::optional<std::string>& slot = slots.value()[i];
    std::visit(
        [&](auto member) {
          using Member = std::remove_cvref_t<decltype(record.*member)>;
          if constexpr (std::is_same_v<Member, std::optional<std::string>>) {
            record.*member = std::move(slot);
          } else if constexpr (std::is_same_v<Member, std::string>) {
            record.*member = std::move(*slot);  // present: a missing required key is refused above
          } else {
            if (slot) record.*member = (*slot == "true");
          }
        },
        fields[i].member);
  }
  return record;
}

// One path parameter: percent-decoded; the error text is the detail after "Invalid URL: ", e.g.
// "Invalid UTF-8 in `filename`".
Result<std::string> decode_path_param(std::string_view name, std::string_view raw_segment);

}  // namespace tessary::server
