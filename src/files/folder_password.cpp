/*
 * Hashes and checks folder passwords, and moves older salted SHA-256 hashes to Argon2id as they
 * are used. A request enters through check_request_password, which lets unprotected folders pass,
 * obtains a ticket for the costly work, tests the password against the folder record and then
 * offers the record for upgrade. The stored text's prefix decides which form it is. The upgrade
 * relies on the password having just been verified, so it must come after the check.
 */
#include "files/folder_password.h"

#include <openssl/evp.h>

#include <array>

#include "auth/handlers.h"
#include "auth/password_hash.h"
#include "files/folder_config.h"
#include "server/error_response.h"
#include "util/encoding.h"

namespace tessary::files {

namespace {

constexpr std::string_view PHC_PREFIX = "$argon2";

// Hashes `a` directly followed by `b` without joining them in memory. The result is 64 lower-case
// hex digits, or none when a digest step fails.
std::optional<std::string> sha256_hex(std::string_view a, std::string_view b) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return std::nullopt;
  // The && chain stops at the first failing step, and the context is freed below either way.
  const bool done = EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                    EVP_DigestUpdate(ctx, a.data(), a.size()) == 1 && EVP_DigestUpdate(ctx, b.data(), b.size()) == 1 &&
                    EVP_DigestFinal_ex(ctx, digest.data(), &length) == 1;
  EVP_MD_CTX_free(ctx);
  if (!done) return std::nullopt;
  return util::hex_lower(std::string_view(reinterpret_cast<const char*>(digest.data()), length));
}

}  // namespace

std::string hash_folder_password(std::string_view password) {
  auto hash = auth::hash_password(password);
  return hash ? std::move(*hash) : std::string();
}

bool verify_folder_password(std::string_view password, std::string_view stored) {
  if (stored.empty()) return false;
  if (stored.starts_with(PHC_PREFIX)) return auth::verify_password_hash(std::string(stored), password);
  // The first colon splits the text: "ab:9f..." has the salt "ab" and the expected digest "9f...".
  // The salt is hashed as the text it is, not decoded.
  const auto colon = stored.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view salt = stored.substr(0, colon);
  const std::string_view expected = stored.substr(colon + 1);
  const auto actual = sha256_hex(password, salt);
  return actual && auth::equal_constant_time(*actual, expected);
}

// `folder` is the caller's copy of the record, and the stored one may have changed since; the
// callback therefore looks the record up again and compares hashes before it writes.
void upgrade_legacy_folder_hash(std::string_view account_key, const std::string& folder_id,
                                const nlohmann::json& folder, std::string_view password) {
  const auto stored = json_text(folder, "password_hash");
  if (!stored || stored->empty() || stored->starts_with(PHC_PREFIX)) return;
  std::string hash = hash_folder_password(password);  // before the lock: it is slow
  if (hash.empty()) return;
  // A failed load only leaves the old hash in place until the next successful check.
  (void)update_folder_config(account_key, [&](nlohmann::json& doc) {
    const auto folders = doc.find("shared_folders");
    if (folders == doc.end() || !folders->is_object()) return false;
    const auto record = folders->find(folder_id);
    // Only the hash that was checked is replaced: a password set meanwhile stays.
    if (record == folders->end() || json_text(*record, "password_hash") != stored) return false;
    (*record)["password_hash"] = std::move(hash);
    return true;
  });
}

// A missing password is checked as an empty one, not refused outright. A protected folder with no
// text hash refuses whatever is sent.
bool folder_password_ok(const nlohmann::json& folder, bool bypass, const std::optional<std::string>& password) {
  if (bypass) return true;
  if (!json_flag(folder, "password_protected")) return true;
  const auto stored = json_text(folder, "password_hash");
  if (!stored) return false;
  return verify_folder_password(password.value_or(""), *stored);
}

std::optional<server::HttpResponse> check_request_password(std::string_view account_key, const std::string& folder_id,
                                                           const nlohmann::json& folder,
                                                           const std::optional<std::string>& password) {
  if (!json_flag(folder, "password_protected")) return std::nullopt;
  // Taken only for protected folders, and held until return, so the check and a possible upgrade
  // hash run under one admission.
  const auto ticket = auth::PasswordTicket::try_admit();
  if (!ticket) return auth::password_checks_busy();
  if (!folder_password_ok(folder, false, password))
    return server::error_response(401, "Password required for this folder");
  upgrade_legacy_folder_hash(account_key, folder_id, folder, password.value_or(""));
  return std::nullopt;
}

}  // namespace tessary::files
