/*
 * Reads, writes and deletes the account session file and answers queries about the signed-in
 * account from it. Reads go through load_account_session and one process-wide cache of the parsed
 * file; saving and deleting change the file first and then make the cache forget. The token,
 * e-mail and summary queries keep no state of their own.
 */
#include "auth/account_session.h"

#include <chrono>

#include "config/data_folders.h"
#include "config/settings.h"
#include "util/file_cache.h"
#include "util/json_store.h"

namespace fs = std::filesystem;

namespace tessary::auth {

namespace {

// The session between changes of its file: a status request asks for it several times.
util::FileCache<std::optional<TokenData>>& session_cache() {
  static util::FileCache<std::optional<TokenData>> cache([](const util::TextRead& read) -> std::optional<TokenData> {
    if (read.state != util::FileState::ok) return std::nullopt;
    return parse_account_session(read.text);
  });
  return cache;
}

}  // namespace

fs::path account_session_path() { return config::app_data_dir() / ACCOUNT_SESSION_FILE; }

void ensure_app_data_dir() { util::ensure_private_dir(config::app_data_dir()); }

std::optional<TokenData> load_account_session() { return session_cache().get(account_session_path())->value; }

Result<void> save_account_session(const TokenData& session) {
  ensure_app_data_dir();
  auto written = util::write_file_atomic(account_session_path(), session.to_text());
  // Comes after the write, and after a failed one too: forgetting earlier would let a concurrent
  // load cache the old text again.
  session_cache().forget();
  if (!written) return error("save token: " + written.error());
  return ok();
}

void delete_account_session() {
  std::error_code ec;
  fs::remove(account_session_path(), ec);
  session_cache().forget();
}

bool has_account_session() { return load_account_session().has_value(); }

std::optional<std::string> account_access_token() {
  auto session = load_account_session();
  if (!session || session->access_token.empty()) return std::nullopt;
  // The session is this function's own copy, so moving the token out leaves the cached one intact.
  return std::move(session->access_token);
}

std::optional<std::string> account_key() { return account_key(load_account_session()); }

std::optional<std::string> account_key(const std::optional<TokenData>& session) {
  if (!session || !session->email || session->email->empty()) return std::nullopt;
  return session->email;
}

AccountSummary account_summary() {
  // A single load feeds e-mail, user id and `logged_in`, so they cannot mix two states of the
  // file.
  const auto session = load_account_session();
  AccountSummary summary;
  summary.device_id = config::local_device_id();
  summary.server_url = config::account_server_url();
  if (session) {
    summary.email = session->email;
    summary.user_id = session->user_id;
  }
  summary.logged_in = session.has_value();
  return summary;
}

std::uint64_t unix_time_now() {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::string account_folder_name(std::string_view account_key) {
  std::string name = "TSY_";
  for (const char c : account_key) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would count as below 0x20;
    // the cast keeps them unchanged. "a/b@x" gives "TSY_a_b@x".
    const auto byte = static_cast<unsigned char>(c);
    name += (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7F) ? '_' : c;
  }
  return name;
}

}  // namespace tessary::auth
