#pragma once
// Folder passwords. New hashes are Argon2id PHC strings; the older "<salt>:<sha256 hex>" form (SHA-256 of the
// password followed by the salt) still verifies, in constant time.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "server/http_types.h"

namespace tessary::files {

// An Argon2id PHC string with a fresh random salt; empty only when hashing itself failed (out of memory).
std::string hash_folder_password(std::string_view password);

// Whether `password` matches a stored hash of either form; false for an empty or malformed stored text.
bool verify_folder_password(std::string_view password, std::string_view stored);

// After a successful check against an older "<salt>:<hex>" hash: stores the password's Argon2id hash in its
// place (unless the folder's hash changed meanwhile). Does nothing for an Argon2id hash.
void upgrade_legacy_folder_hash(std::string_view account_key, const std::string& folder_id,
                                const nlohmann::json& folder, std::string_view password);

// Whether a folder record lets a request through: always with `bypass`, or when the folder is not protected;
// a protected folder without a text hash lets nobody through.
bool folder_password_ok(const nlohmann::json& folder, bool bypass, const std::optional<std::string>& password);

// The password test of another device's request on a folder record: none when it passes (an older hash is then
// upgraded), else the refusal: "Password required for this folder" (401), or the busy answer (429) while the
// node checks as many passwords as it admits.
std::optional<server::HttpResponse> check_request_password(std::string_view account_key, const std::string& folder_id,
                                                           const nlohmann::json& folder,
                                                           const std::optional<std::string>& password);

}  // namespace tessary::files
