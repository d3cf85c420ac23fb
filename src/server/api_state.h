#pragma once
// The router state: shared by every handler call, created empty when the router is built.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace tessary::server {

// One OAuth sign-in, under its nonce: pending until the callback, then finished or failed until polled.
struct OAuthSignInState {
  enum class Stage { pending, finished, failed } stage = Stage::pending;
  std::optional<std::string> email;  // when finished: the stored session's e-mail, if it has one
  std::string message;               // when failed
  // When the entry was made or last changed; entries older than ten minutes are discarded.
  std::chrono::steady_clock::time_point updated = std::chrono::steady_clock::now();
};

template <class Container>
struct Locked {
  std::mutex lock;
  Container items;
};

struct ApiState {
  std::shared_ptr<Locked<std::unordered_set<std::string>>> login_tokens =
      std::make_shared<Locked<std::unordered_set<std::string>>>();
  std::shared_ptr<Locked<std::unordered_map<std::string, OAuthSignInState>>> oauth_sign_ins =
      std::make_shared<Locked<std::unordered_map<std::string, OAuthSignInState>>>();
};

}  // namespace tessary::server
