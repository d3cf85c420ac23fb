// Device credentials and the device lock. The lock itself is the web UI's rule; these routes keep its two
// settings and the credentials file.

#include "auth/account_session.h"
#include "auth/device_credentials.h"
#include "auth/handlers.h"
#include "auth/records.h"
#include "config/settings.h"
#include "server/error_response.h"
#include "server/shared_records.h"
#include "util/text.h"

using nlohmann::json;
using tessary::server::error_response;
using tessary::server::HttpResponse;
using tessary::server::json_response;
using tessary::server::RequestContext;

namespace tessary::auth {

HttpResponse handle_set_credentials(RequestContext& ctx) {
  const auto& body = ctx.body_as<CredsBody>();
  // Trimming serves only this test for blank input. The values are saved as they came, so " bob "
  // keeps its spaces, and verify_device_credentials later compares the username with them
  // included.
  if (util::trim_unicode(body.username).empty() || util::trim_unicode(body.password).empty())
    return error_response(400, "Username and password are required");
  // The credentials go to disk before the lock is switched on. A failed save returns here with
  // both settings untouched, so the lock is not enabled for a login that was never stored.
  if (auto saved = save_device_credentials(body.username, body.password); !saved)
    return error_response(400, saved.error());
  (void)config::set_device_lock_enabled(true);
  (void)config::set_device_login_onboarded(true);
  return json_response(json{{"message", "Device credentials saved"}, {"status", "success"}});
}

HttpResponse handle_device_lock(RequestContext& ctx) {
  const bool enabled = ctx.body_as<server::EnabledBody>().enabled;
  // Only switching on has a precondition: the signed-in account needs a complete login. Switching
  // off skips the lookup, so it works with no credentials file or no account.
  if (enabled) {
    const auto creds = load_device_credentials();
    if (!creds || !creds->is_complete()) return error_response(400, "Set a device login first, then enable the lock.");
  }
  if (auto saved = config::set_device_lock_enabled(enabled); !saved) return error_response(400, saved.error());
  return json_response(json{{"enabled", enabled}, {"status", "success"}});
}

HttpResponse handle_device_credentials_status(RequestContext& ctx) {
  const auto creds = load_device_credentials();
  const bool complete = creds && creds->is_complete();
  json reply;
  reply["account_email"] = account_key().value_or("");
  reply["has_credentials"] = complete;
  // The name is given only with a complete login; a record that has a username but an empty hash
  // reports false and null here.
  reply["username"] = complete ? json(creds->username) : json(nullptr);
  return json_response(reply);
}

HttpResponse handle_skip_device_login(RequestContext& ctx) {
  (void)config::set_device_login_onboarded(true);
  (void)config::set_device_lock_enabled(false);
  return json_response(json{{"status", "success"}});
}

HttpResponse handle_remove_credentials(RequestContext& ctx) {
  // With the file gone verify_device_credentials refuses every login, so the lock is turned off
  // along with it. The onboarded flag stays set, as after a skip.
  remove_device_credentials();
  (void)config::set_device_lock_enabled(false);
  (void)config::set_device_login_onboarded(true);
  return json_response(json{{"message", "Device protection removed successfully"}, {"status", "success"}});
}

}  // namespace tessary::auth
