#pragma once
// The account session: the signed-in account's access token and identity, kept in one small JSON file in
// app_data_dir. Every query sees the file as it stands (its parsed form is kept between changes, checked with one
// stat), so writing it signs the device in and deleting it signs it out for every part of the program at once.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "auth/token_data.h"
#include "util/result.h"

namespace tessary::auth {

inline constexpr const char* ACCOUNT_SESSION_FILE = "account_session.json";

std::filesystem::path account_session_path();
// Creates app_data_dir and its missing parents; failures show up at the write that follows.
void ensure_app_data_dir();

// The stored session; none when the file is missing, unreadable, not a record, or its token is empty.
std::optional<TokenData> load_account_session();
// Replaces the whole file atomically (mode 0600). Error: "save token: <cause>".
Result<void> save_account_session(const TokenData& session);
// Removes the file; every failure (a missing file too) is ignored.
void delete_account_session();

bool has_account_session();
std::optional<std::string> account_access_token();
// The stored e-mail as it stands (not trimmed or lower-cased) when present and not empty.
std::optional<std::string> account_key();
// The same of a session already loaded.
std::optional<std::string> account_key(const std::optional<TokenData>& session);

// What a successful account sign-in hands back to its handler.
struct AccountSummary {
  std::string device_id;
  std::string server_url;
  std::optional<std::string> email;
  std::optional<std::string> user_id;
  bool logged_in = false;
};
AccountSummary account_summary();

// Whole seconds since the Unix epoch; 0 for a clock set before it.
std::uint64_t unix_time_now();

// The account folder's name under the profile, "TSY_<account key>". The key is taken as it stands, except
// that '/', '\\' and control characters become '_': an e-mail can never name a path outside the profile.
std::string account_folder_name(std::string_view account_key);

}  // namespace tessary::auth
