#pragma once
// The account session: the signed-in account's access token and identity, kept in one small JSON file in
// app_data_dir. Nothing is held in memory; every query reads the file again, so writing it signs the device in
// and deleting it signs it out for every part of the program at once.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::auth {

inline constexpr const char* ACCOUNT_SESSION_FILE = "account_session.json";

struct TokenData {
  std::string access_token;
  std::optional<std::string> token_type;
  std::optional<std::int64_t> expires_in;
  std::optional<std::string> user_id;
  std::optional<std::string> email;

  // The record as it is stored and sent: the five keys in this order, absent values as null.
  nlohmann::ordered_json to_json() const;
  // None when a member has the wrong type or `access_token` is missing; unknown keys are ignored.
  static std::optional<TokenData> from_json(const nlohmann::json& value);
};

// Parses one JSON value of a stored record: valid UTF-8, no byte-order mark, and no object with a key given
// twice (the parser alone would keep the last one silently).
std::optional<nlohmann::json> parse_record_text(std::string_view text);

std::filesystem::path account_session_path();

// The stored session; none when the file is missing, unreadable, not a record, or its token is empty.
std::optional<TokenData> load_account_session();
bool has_account_session();
std::optional<std::string> account_access_token();
// The stored e-mail as it stands (not trimmed or lower-cased) when present and not empty.
std::optional<std::string> account_key();

}  // namespace tessary::auth
