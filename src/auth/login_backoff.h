#pragma once
// Back-off for failed device logins, per remote address: the first few failures cost nothing, then each
// further one doubles the wait before the next try (up to a cap). One check at a time per address, so parallel
// guesses cannot slip past the count. A success forgets the address. The table is bounded and makes room by
// forgetting addresses that are not waiting, least recent first.
//
// On top of that, a node-wide budget: callers who rotate their address share one count of recent failures, and
// past its free failures every further check (from any address but this device's own) waits the same doubling
// time, one at a time.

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
inline constexpr int LOGIN_NODE_FREE_FAILURES = 20;

class LoginBackoff {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit LoginBackoff(
      Clock clock = [] { return std::chrono::steady_clock::now(); }, std::size_t capacity = LOGIN_BACKOFF_CAPACITY,
      int node_free_failures = LOGIN_NODE_FREE_FAILURES);

  // Starts a check for `address`: none when it may go ahead (then `finish` must follow), else the whole
  // seconds to wait (at least 1). `node_wide` false leaves the node-wide budget out of the decision (this
  // device's own caller, whom strangers must not lock out); its failures still count.
  std::optional<std::chrono::seconds> begin(const std::string& address, bool node_wide = true);
  // Ends the check begun for `address`.
  void finish(const std::string& address, bool success);
  // Failures recorded for the address (tests).
  int failures(const std::string& address) const;

 private:
  struct Entry {
    int failures = 0;
    std::chrono::steady_clock::time_point last_failure{};
    bool checking = false;
    bool node_check = false;  // this check holds the node-wide turn
  };
  std::chrono::steady_clock::time_point locked_until(const Entry& e, int free_failures) const;
  void make_room(std::chrono::steady_clock::time_point now);

  Clock clock_;
  std::size_t capacity_;
  int node_free_failures_;
  Entry node_;  // the node-wide count: `checking` while a check past the free failures runs
  mutable std::mutex lock_;
  std::unordered_map<std::string, Entry> entries_;
};

// The process-wide tables of device logins and of folder-password checks.
LoginBackoff& device_login_backoff();
LoginBackoff& folder_password_backoff();

// Ends the check begun on `table` for `address` however the caller leaves: a failure unless `succeeded()`.
class BackoffCheck {
 public:
  BackoffCheck(LoginBackoff& table, std::string address) : table_(table), address_(std::move(address)) {}
  ~BackoffCheck() { table_.finish(address_, success_); }
  BackoffCheck(const BackoffCheck&) = delete;
  BackoffCheck& operator=(const BackoffCheck&) = delete;
  void succeeded() { success_ = true; }

 private:
  LoginBackoff& table_;
  std::string address_;
  bool success_ = false;
};

}  // namespace tessary::auth
