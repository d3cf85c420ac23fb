#include "auth/password_hash.h"

#include <sodium.h>

#include <semaphore>

namespace tessary::auth {

namespace {

std::counting_semaphore<PASSWORD_HASH_WORKERS>& hash_slots() {
  static std::counting_semaphore<PASSWORD_HASH_WORKERS> slots(PASSWORD_HASH_WORKERS);
  return slots;
}

// Holds one of the hashing slots for its lifetime.
class HashSlot {
 public:
  HashSlot() { hash_slots().acquire(); }
  ~HashSlot() { hash_slots().release(); }
  HashSlot(const HashSlot&) = delete;
  HashSlot& operator=(const HashSlot&) = delete;
};

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

Result<std::string> hash_password(std::string_view password) {
  if (!sodium_ready()) return error("libsodium could not be initialised");
  char out[crypto_pwhash_STRBYTES];
  HashSlot slot;
  if (crypto_pwhash_str_alg(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                            crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13) != 0)
    return error("out of memory");
  return std::string(out);
}

bool verify_password_hash(const std::string& phc, std::string_view password) {
  if (!sodium_ready()) return false;
  // libsodium reads the string up to its NUL; one with an embedded NUL is not a PHC string of ours.
  if (phc.find('\0') != std::string::npos || phc.size() >= crypto_pwhash_STRBYTES || !phc.starts_with("$argon2"))
    return false;
  HashSlot slot;
  return crypto_pwhash_str_verify(phc.c_str(), password.data(), password.size()) == 0;
}

bool equal_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tessary::auth
