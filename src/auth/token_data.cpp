/*
 * Turns text into TokenData and back. Reading is layered: parse_account_session adds the non-empty
 * token rule to parse_token_data, which passes the value from parse_record_text on to
 * TokenData::from_json. A failure at any layer comes out as nullopt, without a reason. The nulls
 * that to_json writes for absent values are read back as absent.
 */
#include "auth/token_data.h"

#include <limits>

#include "util/json_store.h"

using nlohmann::json;

namespace tessary::auth {

namespace {

// A missing key and a null both succeed and leave `out` untouched; false means a value of the
// wrong type or range. Any T other than std::string is read as a 64-bit integer.
template <class T>
bool optional_member(const json& obj, const char* key, std::optional<T>& out) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
    out = it->get<std::string>();
  } else {
    // is_number_integer() is also true for unsigned values, hence the second test. Unsigned values
    // are compared with INT64_MAX first: 9223372036854775808 is refused instead of turning
    // negative. A float such as 3600.0 is refused as well.
    if (it->is_number_integer() && !it->is_number_unsigned()) {
      out = it->get<std::int64_t>();
    } else if (it->is_number_unsigned() && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
      out = static_cast<std::int64_t>(it->get<std::uint64_t>());
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

nlohmann::ordered_json TokenData::to_json() const {
  auto or_null = [](const auto& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr); };
  nlohmann::ordered_json out;
  out["access_token"] = access_token;
  out["token_type"] = or_null(token_type);
  out["expires_in"] = or_null(expires_in);
  out["user_id"] = or_null(user_id);
  out["email"] = or_null(email);
  return out;
}

// With the `replace` handler, invalid UTF-8 in a member becomes U+FFFD; the default handler would
// throw.
std::string TokenData::to_text() const { return to_json().dump(2, ' ', false, json::error_handler_t::replace); }

std::optional<TokenData> TokenData::from_json(const json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto token = value.find("access_token");
  if (token == value.end() || !token->is_string()) return std::nullopt;
  TokenData data;
  data.access_token = token->get<std::string>();
  if (!optional_member(value, "token_type", data.token_type) ||
      !optional_member(value, "expires_in", data.expires_in) || !optional_member(value, "user_id", data.user_id) ||
      !optional_member(value, "email", data.email))
    return std::nullopt;
  return data;
}

std::optional<json> parse_record_text(std::string_view text) {
  return util::parse_json_record(text, std::numeric_limits<int>::max());
}

std::optional<TokenData> parse_token_data(std::string_view text) {
  const auto value = parse_record_text(text);
  if (!value) return std::nullopt;
  return TokenData::from_json(*value);
}

std::optional<TokenData> parse_account_session(std::string_view text) {
  auto data = parse_token_data(text);
  if (!data || data->access_token.empty()) return std::nullopt;
  return data;
}

}  // namespace tessary::auth
