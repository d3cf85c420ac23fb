#pragma once
// Folder passwords. New hashes are Argon2id PHC strings; the older "<salt>:<sha256 hex>" form (SHA-256 of the
// password followed by the salt) still verifies, in constant time.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::files {

// An Argon2id PHC string with a fresh random salt; empty only when hashing itself failed (out of memory).
std::string hash_folder_password(std::string_view password);

// Whether `password` matches a stored hash of either form; false for an empty or malformed stored text.
bool verify_folder_password(std::string_view password, std::string_view stored);

// Whether a folder record lets a request through: always with `bypass`, or when the folder is not protected;
// a protected folder without a text hash lets nobody through.
bool folder_password_ok(const nlohmann::json& folder, bool bypass, const std::optional<std::string>& password);

}  // namespace tessary::files
