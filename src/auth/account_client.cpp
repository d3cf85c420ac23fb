#include "auth/account_client.h"

#include <mutex>

namespace tessary::auth {

namespace {
std::mutex name_lock;
std::optional<std::string> effective_name;
}  // namespace

util::HttpRequest account_http_client() {
  util::HttpRequest request;
  request.user_agent = HTTP_USER_AGENT;
  request.timeout = ACCOUNT_HTTP_TIMEOUT;
  return request;
}

std::optional<std::string> cached_effective_name() {
  std::lock_guard guard(name_lock);
  if (!effective_name || effective_name->empty()) return std::nullopt;
  return effective_name;
}

void set_cached_effective_name(std::optional<std::string> name) {
  std::lock_guard guard(name_lock);
  effective_name = std::move(name);
}

}  // namespace tessary::auth
