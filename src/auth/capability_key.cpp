/*
 * Fetches the capability-token public key from the account server and hands it to access/. The
 * entry point builds the URL from the settings and runs the loader, which repeats single fetches
 * until one yields a key, the attempts run out or a wait is cut short.
 */
#include "auth/capability_key.h"

#include "config/settings.h"
#include "lib/error_reports.h"
#include "util/http_client.h"
#include "util/json_store.h"
#include "util/log.h"
#include "util/stoppable.h"

namespace tessary::auth {

std::optional<access::Ed25519PublicKey> fetch_capability_public_key(const KeyLoaderOptions& options) {
  util::HttpRequest request;
  request.url = options.url;
  request.user_agent = std::nullopt;
  request.timeout = options.attempt_timeout;
  request.max_response_bytes = 64u << 10;
  const auto reply = util::http_request(request);
  // A transport failure, bad JSON and a missing or non-string field all end as none, so the loader
  // treats them alike and tries again.
  if (!reply) return std::nullopt;
  const auto body = util::parse_json_strict(reply->body);
  if (!body || !body->is_object()) return std::nullopt;
  const auto text = body->find("public_key");
  if (text == body->end() || !text->is_string()) return std::nullopt;
  return access::decode_capability_public_key(text->get<std::string>());
}

bool run_capability_key_loader(std::stop_token stop, const KeyLoaderOptions& options) {
  for (int attempt = 1; attempt <= options.attempts; ++attempt) {
    if (const auto key = fetch_capability_public_key(options)) {
      access::set_capability_public_key(*key);
      util::log_line("capability-token public key loaded");
      return true;
    }
    // A false here leaves without the warning, which is kept for running out of attempts.
    if (!util::sleep_for(stop, options.retry_delay)) return false;
  }
  util::log_line("WARNING: capability-token public key unavailable; remote access denied");
  return false;
}

void load_capability_public_key(std::stop_token stop) {
  lib::run_guarded([&] {
    KeyLoaderOptions options;
    options.url = config::account_server_url() + "/api/access/pubkey";
    run_capability_key_loader(stop, options);
  });
}

}  // namespace tessary::auth
