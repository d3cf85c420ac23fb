#pragma once
// Device-login passwords: Argon2id PHC strings (libsodium). Hashing costs about 64 MiB and a noticeable
// fraction of a second, so at most PASSWORD_HASH_WORKERS run at once; further callers wait their turn.

#include <string>
#include <string_view>

#include "util/result.h"

namespace tessary::auth {

inline constexpr int PASSWORD_HASH_WORKERS = 2;

// A new PHC string with a fresh 16-byte salt. Error: the cause ("out of memory").
Result<std::string> hash_password(std::string_view password);
// Whether `password` matches a PHC string; false for a string that is not one.
bool verify_password_hash(const std::string& phc, std::string_view password);
// Byte-for-byte comparison whose running time does not depend on where the texts differ (lengths may show).
bool equal_constant_time(std::string_view a, std::string_view b);

}  // namespace tessary::auth
