/*
 * Decides whether a login attempt from an address may run now or must wait, keeping a failure
 * count per address in one map under a mutex. An attempt is a pair of calls: begin marks the entry
 * as being checked, and finish clears the mark and counts the failure, or drops the entry on
 * success. The wait is worked out from the stored count and the time of the last failure, so no
 * timer runs. A begin that returned a wait must not be followed by finish, which would count a
 * failure and clear the mark of another running check.
 */
#include "auth/login_backoff.h"

#include <algorithm>

namespace tessary::auth {

using std::chrono::steady_clock;

LoginBackoff::LoginBackoff(Clock clock, std::size_t capacity) : clock_(std::move(clock)), capacity_(capacity) {}

steady_clock::time_point LoginBackoff::locked_until(const Entry& e) const {
  if (e.failures < LOGIN_FREE_FAILURES) return steady_clock::time_point{};
  // Five failures give 1 s, eight give 8 s, and fourteen give 512 s, which is cut to 300. The
  // limit of 16 keeps the shift in range however high the count climbs.
  const int doublings = std::min(e.failures - LOGIN_FREE_FAILURES, 16);
  const auto wait = std::min<std::chrono::seconds>(std::chrono::seconds(1LL << doublings), LOGIN_MAX_BACKOFF);
  return e.last_failure + wait;
}

void LoginBackoff::make_room(steady_clock::time_point now) {
  if (entries_.size() < capacity_) return;
  // Forget addresses whose failures are old; failing that, the one that failed longest ago.
  std::erase_if(entries_, [&](const auto& item) {
    // Entries under check are kept here and in the scan below, because finish has to find them to
    // record its result.
    return !item.second.checking && now - item.second.last_failure > LOGIN_FAILURE_MEMORY;
  });
  while (entries_.size() >= capacity_) {
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (!it->second.checking && (oldest == entries_.end() || it->second.last_failure < oldest->second.last_failure))
        oldest = it;
    // When every entry is under check nothing can go, and the table is allowed to grow past its
    // capacity.
    if (oldest == entries_.end()) return;
    entries_.erase(oldest);
  }
}

std::optional<std::chrono::seconds> LoginBackoff::begin(const std::string& address) {
  const auto now = clock_();
  std::lock_guard guard(lock_);
  auto it = entries_.find(address);
  if (it != entries_.end() && !it->second.checking && now - it->second.last_failure > LOGIN_FAILURE_MEMORY &&
      it->second.failures > 0) {
    entries_.erase(it);
    it = entries_.end();
  }
  if (it == entries_.end()) {
    make_room(now);
    it = entries_.emplace(address, Entry{}).first;
  }
  Entry& e = it->second;
  if (e.checking) return std::chrono::seconds(1);
  const auto until = locked_until(e);
  if (until > now) {
    // Rounded up so that a caller who waits the given time is not early: 1.2 s left is reported as
    // 2.
    const auto left = std::chrono::ceil<std::chrono::seconds>(until - now);
    return std::max(left, std::chrono::seconds(1));
  }
  e.checking = true;
  return std::nullopt;
}

void LoginBackoff::finish(const std::string& address, bool success) {
  const auto now = clock_();
  std::lock_guard guard(lock_);
  const auto it = entries_.find(address);
  if (it == entries_.end()) return;
  if (success) {
    entries_.erase(it);
    return;
  }
  it->second.checking = false;
  ++it->second.failures;
  // The wait runs from the end of the check, not from its begin.
  it->second.last_failure = now;
}

int LoginBackoff::failures(const std::string& address) const {
  std::lock_guard guard(lock_);
  const auto it = entries_.find(address);
  return it == entries_.end() ? 0 : it->second.failures;
}

LoginBackoff& device_login_backoff() {
  static LoginBackoff table;
  return table;
}

}  // namespace tessary::auth
