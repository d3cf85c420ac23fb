#pragma once
// Back-off for failed device logins, per remote address: the first few failures cost nothing, then each
// further one doubles the wait before the next try (up to a cap). One check at a time per address, so parallel
// guesses cannot slip past the count. A success forgets the address. The table is bounded.

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace tessary::auth {

inline constexpr int LOGIN_FREE_FAILURES = 5;
inline constexpr std::chrono::seconds LOGIN_MAX_BACKOFF{300};
inline constexpr std::chrono::minutes LOGIN_FAILURE_MEMORY{15};
inline constexpr std::size_t LOGIN_BACKOFF_CAPACITY = 4096;

class LoginBackoff {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit LoginBackoff(Clock clock = [] { return std::chrono::steady_clock::now(); },
                        std::size_t capacity = LOGIN_BACKOFF_CAPACITY);

  // Starts a check for `address`: none when it may go ahead (then `finish` must follow), else the whole
  // seconds to wait (at least 1).
  std::optional<std::chrono::seconds> begin(const std::string& address);
  // Ends the check begun for `address`.
  void finish(const std::string& address, bool success);
  // Failures recorded for the address (tests).
  int failures(const std::string& address) const;

 private:
  struct Entry {
    int failures = 0;
    std::chrono::steady_clock::time_point last_failure{};
    bool checking = false;
  };
  std::chrono::steady_clock::time_point locked_until(const Entry& e) const;
  void make_room(std::chrono::steady_clock::time_point now);

  Clock clock_;
  std::size_t capacity_;
  mutable std::mutex lock_;
  std::unordered_map<std::string, Entry> entries_;
};

// The process-wide table that device login uses.
LoginBackoff& device_login_backoff();

}  // namespace tessary::auth
