#include "auth/login_backoff.h"

#include <algorithm>

namespace tessary::auth {

using std::chrono::steady_clock;

LoginBackoff::LoginBackoff(Clock clock, std::size_t capacity, int node_free_failures)
    : clock_(std::move(clock)), capacity_(capacity), node_free_failures_(node_free_failures) {}

steady_clock::time_point LoginBackoff::locked_until(const Entry& e, int free_failures) const {
  if (e.failures < free_failures) return steady_clock::time_point{};
  const int doublings = std::min(e.failures - free_failures, 16);
  const auto wait = std::min<std::chrono::seconds>(std::chrono::seconds(1LL << doublings), LOGIN_MAX_BACKOFF);
  return e.last_failure + wait;
}

void LoginBackoff::make_room(steady_clock::time_point now) {
  if (entries_.size() < capacity_) return;
  // Forget addresses whose failures are old; failing that, the least recent one that is not waiting, so that
  // filling the table never frees a locked address. Only when every address waits does the oldest go (the
  // node-wide budget still holds then).
  std::erase_if(entries_, [&](const auto& item) {
    return !item.second.checking && now - item.second.last_failure > LOGIN_FAILURE_MEMORY;
  });
  while (entries_.size() >= capacity_) {
    auto pick = entries_.end();
    bool pick_locked = true;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.checking) continue;
      const bool locked = locked_until(it->second, LOGIN_FREE_FAILURES) > now;
      if (pick == entries_.end() || (pick_locked && !locked) ||
          (pick_locked == locked && it->second.last_failure < pick->second.last_failure)) {
        pick = it;
        pick_locked = locked;
      }
    }
    if (pick == entries_.end()) return;
    entries_.erase(pick);
  }
}

std::optional<std::chrono::seconds> LoginBackoff::begin(const std::string& address, bool node_wide) {
  const auto now = clock_();
  auto wait_until = [&](steady_clock::time_point until) {
    const auto left = std::chrono::ceil<std::chrono::seconds>(until - now);
    return std::max(left, std::chrono::seconds(1));
  };
  std::lock_guard guard(lock_);
  if (node_.failures > 0 && !node_.checking && now - node_.last_failure > LOGIN_FAILURE_MEMORY) node_ = Entry{};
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
  if (const auto until = locked_until(e, LOGIN_FREE_FAILURES); until > now) return wait_until(until);

  // Past the node's free failures, checks from strangers take turns and wait out the node-wide doubling.
  const bool node_turn = node_wide && node_.failures >= node_free_failures_;
  if (node_turn) {
    if (node_.checking) return std::chrono::seconds(1);
    if (const auto until = locked_until(node_, node_free_failures_); until > now) return wait_until(until);
    node_.checking = true;
  }
  e.checking = true;
  e.node_check = node_turn;
  return std::nullopt;
}

void LoginBackoff::finish(const std::string& address, bool success) {
  const auto now = clock_();
  std::lock_guard guard(lock_);
  const auto it = entries_.find(address);
  if (it == entries_.end()) return;
  if (it->second.node_check) node_.checking = false;
  if (success) {
    entries_.erase(it);
    return;
  }
  it->second.checking = false;
  it->second.node_check = false;
  ++it->second.failures;
  it->second.last_failure = now;
  ++node_.failures;
  node_.last_failure = now;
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

LoginBackoff& folder_password_backoff() {
  static LoginBackoff table;
  return table;
}

}  // namespace tessary::auth
