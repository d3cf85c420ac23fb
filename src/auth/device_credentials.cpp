/*
 * Stores one device login per account as a JSON file and checks usernames and passwords against
 * it. Reads go from the account key to a path and then through a shared file cache, whose parser
 * hands the text to from_json. Saving and removing change the file first and then make the cache
 * forget, so the next read sees the new state. Verification builds on the same read, and goes back
 * through the save when it meets a record that still holds a plain password.
 */
#include "auth/device_credentials.h"

#include "auth/account_session.h"
#include "auth/password_hash.h"
#include "config/data_folders.h"
#include "util/file_cache.h"
#include "util/json_store.h"

using nlohmann::json;

namespace tessary::auth {

namespace {

// Absent is fine; present must be a string.
bool string_member(const json& obj, const char* key, std::optional<std::string>& out) {
  // The result tells a wrong type apart from absence: a missing key returns true and leaves `out`
  // empty, while a number or null returns false and makes from_json reject the whole record.
  const auto it = obj.find(key);
  if (it == obj.end()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

std::optional<DeviceCredentials> DeviceCredentials::from_json(const json& value) {
  if (!value.is_object()) return std::nullopt;
  std::optional<std::string> username, account_email;
  DeviceCredentials creds;
  if (!string_member(value, "username", username) || !string_member(value, "account_email", account_email) ||
      !string_member(value, "password_hash", creds.password_hash) || !string_member(value, "password", creds.password))
    return std::nullopt;
  // Presence is tested here, not content. A record with "password": "" gets through and is turned
  // down later by is_complete.
  if (!username || !account_email || (!creds.password_hash && !creds.password)) return std::nullopt;
  creds.username = std::move(*username);
  creds.account_email = std::move(*account_email);
  return creds;
}

bool DeviceCredentials::is_complete() const {
  if (username.empty()) return false;
  // A hash that is present decides alone. An empty hash makes the login incomplete even when a
  // plain password stands beside it, the same precedence verify_device_credentials uses.
  if (password_hash) return !password_hash->empty();
  return password && !password->empty();
}

namespace {

// The file between changes; its name follows the signed-in account, and the cache keeps the last one read.
util::FileCache<std::optional<DeviceCredentials>>& credentials_cache() {
  static util::FileCache<std::optional<DeviceCredentials>> cache(
      [](const util::TextRead& read) -> std::optional<DeviceCredentials> {
        // Any failure along the way, be it an unreadable file, unparsable text or a rejected
        // record, ends as the same empty value, so callers can't tell them apart.
        if (read.state != util::FileState::ok) return std::nullopt;
        const auto value = parse_record_text(read.text);
        if (!value) return std::nullopt;
        return DeviceCredentials::from_json(*value);
      });
  return cache;
}

}  // namespace

std::optional<DeviceCredentials> load_device_credentials() {
  const auto key = account_key();
  if (!key) return std::nullopt;
  return load_device_credentials(*key);
}

std::optional<DeviceCredentials> load_device_credentials(const std::string& account_key) {
  return credentials_cache().get(config::device_credentials_path(account_key))->value;
}

Result<void> save_device_credentials(const std::string& username, const std::string& password) {
  const auto key = account_key();
  if (!key) return error("No account logged in");
  config::ensure_data_dir();
  // Hashing comes before the write, so a hashing failure leaves an earlier credentials file as it
  // was.
  auto hash = hash_password(password);
  if (!hash) return error("save device credentials: " + hash.error());
  nlohmann::ordered_json record;
  record["username"] = username;
  record["password_hash"] = std::move(*hash);
  record["account_email"] = *key;
  // The replace handler swaps invalid UTF-8 for the replacement character; the default handler
  // would throw out of this function on such a username.
  const std::string text = record.dump(-1, ' ', false, json::error_handler_t::replace);
  auto written = util::write_file_atomic(config::device_credentials_path(*key), text);
  // Done before the result is looked at, so a failed write also forces a fresh read.
  credentials_cache().forget();
  if (!written) return error("save device credentials: " + written.error());
  return ok();
}

void remove_device_credentials() {
  const auto key = account_key();
  if (!key) return;
  std::error_code ec;
  // The error_code overload reports a missing or undeletable file through `ec` instead of
  // throwing.
  std::filesystem::remove(config::device_credentials_path(*key), ec);
  credentials_cache().forget();
}

bool verify_device_credentials(const std::string& username, const std::string& password) {
  if (!has_account_session()) return false;
  const auto creds = load_device_credentials();
  if (!creds) return false;
  if (!equal_constant_time(username, creds->username)) return false;
  if (creds->password_hash) return verify_password_hash(*creds->password_hash, password);
  if (!creds->password || !equal_constant_time(password, *creds->password)) return false;
  // The older form held the password itself: from now on only its hash is kept.
  (void)save_device_credentials(creds->username, password);
  return true;
}

}  // namespace tessary::auth
