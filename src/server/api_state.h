#pragma once
// The router state: shared by every handler call, created empty when the router is built.

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace tessary::server {

struct OAuthSignInState {
  enum class Stage { pending, finished, failed } stage = Stage::pending;
  std::string email;    // when finished
  std::string message;  // when failed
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
