#pragma once
// Password hashes of device logins and folder passwords: Argon2id PHC strings (libsodium). Hashing costs about
// 64 MiB and a noticeable fraction of a second, so at most PASSWORD_HASH_WORKERS run at once; further callers
// wait their turn. Requests take a `PasswordTicket` first: with PASSWORD_HASH_QUEUE callers already admitted,
// a request is turned away at once (429) instead of waiting behind a crowd of guesses.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/result.h"

namespace tessary::auth {

inline constexpr int PASSWORD_HASH_WORKERS = 2;
inline constexpr int PASSWORD_HASH_QUEUE = 8;  // admitted callers, running ones included

// Admission of one request to the hashing workers, held while it hashes or checks.
class PasswordTicket {
 public:
  // A ticket, or none when PASSWORD_HASH_QUEUE requests hold one already.
  static std::optional<PasswordTicket> try_admit();
  PasswordTicket(PasswordTicket&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  PasswordTicket& operator=(PasswordTicket&&) = delete;
  ~PasswordTicket();

 private:
  PasswordTicket() = default;
  bool held_ = true;
};

// A new PHC string with a fresh 16-byte salt. Error: the cause ("out of memory").
Result<std::string> hash_password(std::string_view password);
// Whether `password` matches a PHC string; false for a string that is not one.
bool verify_password_hash(const std::string& phc, std::string_view password);
// Byte-for-byte comparison whose running time does not depend on where the texts differ (lengths may show).
bool equal_constant_time(std::string_view a, std::string_view b);

}  // namespace tessary::auth
