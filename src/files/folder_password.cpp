#include "files/folder_password.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <semaphore>

#include "files/folder_config.h"
#include "util/encoding.h"

namespace tessary::files {

namespace {

constexpr std::string_view PHC_PREFIX = "$argon2";

// Each Argon2id run takes 64 MiB; other devices check folder passwords on every request, so only a few run
// at once and the rest wait their turn.
std::counting_semaphore<> argon2_slots(2);

struct Argon2Slot {
  Argon2Slot() { argon2_slots.acquire(); }
  ~Argon2Slot() { argon2_slots.release(); }
  Argon2Slot(const Argon2Slot&) = delete;
  Argon2Slot& operator=(const Argon2Slot&) = delete;
};

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::optional<std::string> sha256_hex(std::string_view a, std::string_view b) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return std::nullopt;
  const bool done = EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
                    EVP_DigestUpdate(ctx, a.data(), a.size()) == 1 && EVP_DigestUpdate(ctx, b.data(), b.size()) == 1 &&
                    EVP_DigestFinal_ex(ctx, digest.data(), &length) == 1;
  EVP_MD_CTX_free(ctx);
  if (!done) return std::nullopt;
  return util::hex_lower(std::string_view(reinterpret_cast<const char*>(digest.data()), length));
}

}  // namespace

std::string hash_folder_password(std::string_view password) {
  if (!sodium_ready()) return {};
  char out[crypto_pwhash_STRBYTES];
  Argon2Slot slot;
  if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
    return {};
  return std::string(out);
}

bool verify_folder_password(std::string_view password, std::string_view stored) {
  if (stored.empty()) return false;
  if (stored.starts_with(PHC_PREFIX)) {
    if (!sodium_ready() || stored.size() >= crypto_pwhash_STRBYTES) return false;
    const std::string text(stored);  // the verifier wants a terminated string
    Argon2Slot slot;
    return crypto_pwhash_str_verify(text.c_str(), password.data(), password.size()) == 0;
  }
  const auto colon = stored.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view salt = stored.substr(0, colon);
  const std::string_view expected = stored.substr(colon + 1);
  const auto actual = sha256_hex(password, salt);
  if (!actual || actual->size() != expected.size() || !sodium_ready()) return false;
  return sodium_memcmp(actual->data(), expected.data(), expected.size()) == 0;
}

bool folder_password_ok(const nlohmann::json& folder, bool bypass, const std::optional<std::string>& password) {
  if (bypass) return true;
  if (!json_flag(folder, "password_protected")) return true;
  const auto stored = json_text(folder, "password_hash");
  if (!stored) return false;
  return verify_folder_password(password.value_or(""), *stored);
}

}  // namespace tessary::files
