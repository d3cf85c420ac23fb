#pragma once
// The device login of the signed-in account: a username and password, separate from the account, that a
// browser on another machine must give to open this device's UI. One file per account in data_dir, written
// compactly and atomically with mode 0600; the password is only ever stored as an Argon2id PHC string.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "util/result.h"

namespace tessary::auth {

struct DeviceCredentials {
  std::string username;
  std::optional<std::string> password_hash;  // PHC string; counts over `password` when both are present
  std::optional<std::string> password;       // the older form: the password in plain text
  std::string account_email;

  // Usable when `username` and `account_email` are strings and one of the two password members is.
  static std::optional<DeviceCredentials> from_json(const nlohmann::json& value);
  // A non-empty username and a password to check against (a hash, or a non-empty plain password).
  bool is_complete() const;
};

// The credentials of the signed-in account; none when nobody is signed in or the file is missing or unusable.
std::optional<DeviceCredentials> load_device_credentials();
// The credentials file of the account `account_key`, as load_device_credentials reads it.
std::optional<DeviceCredentials> load_device_credentials(const std::string& account_key);
// Writes {"username", "password_hash", "account_email"} for the signed-in account, replacing any earlier file.
// Errors: "No account logged in", "save device credentials: <cause>".
Result<void> save_device_credentials(const std::string& username, const std::string& password);
// Deletes the signed-in account's file; nothing when nobody is signed in; failures are ignored.
void remove_device_credentials();
// Whether the username (byte for byte) and the password match the signed-in account's device login. A match
// against a file of the older form re-saves it with a hash.
bool verify_device_credentials(const std::string& username, const std::string& password);

}  // namespace tessary::auth
