#pragma once
// TokenData: the account server's reply to login and registration, and at the same time the content of the
// account session file.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::auth {

struct TokenData {
  std::string access_token;
  std::optional<std::string> token_type;
  std::optional<std::int64_t> expires_in;  // kept, never enforced
  std::optional<std::string> user_id;
  std::optional<std::string> email;

  // The record as it is stored and sent: the five keys in this order, absent values as null.
  nlohmann::ordered_json to_json() const;
  // The stored text: two-space indent, one member per line, no newline at the end.
  std::string to_text() const;
  // None when a member has the wrong type or `access_token` is missing; unknown keys are ignored.
  static std::optional<TokenData> from_json(const nlohmann::json& value);

  friend bool operator==(const TokenData&, const TokenData&) = default;
};

// Parses one JSON value of a stored record: valid UTF-8, no byte-order mark, and no object with a key given
// twice (the parser alone would keep the last one silently).
std::optional<nlohmann::json> parse_record_text(std::string_view text);

// A whole text as one TokenData (any access token, the empty one included); none when it is not one.
std::optional<TokenData> parse_token_data(std::string_view text);

// The text of an account session file as the session it holds: a TokenData whose access token is not empty.
std::optional<TokenData> parse_account_session(std::string_view text);

}  // namespace tessary::auth
