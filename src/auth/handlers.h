#pragma once
// The routes of accounts and device access: sign-in, sign-up and sign-out, device credentials and the device
// lock, OAuth sign-in, account status and token, and the account-server proxy routes.

#include <chrono>
#include <functional>
#include <string>

#include "server/route_context.h"

namespace tessary::auth {

// POST /api/auth/login: an account login (an e-mail is given; this device's UI only) or a device login
// (username and password of this device; open to every caller, backed off per address after failures).
server::HttpResponse handle_login(server::RequestContext& ctx);
// POST /api/auth/signup.
server::HttpResponse handle_signup(server::RequestContext& ctx);
// POST /api/auth/logout: ends every UI session, deletes the account session, forgets the cached device ids.
server::HttpResponse handle_logout(server::RequestContext& ctx);

// The device-list module installs what forgets the device ids its account sync cached (called by logout, with
// no lock held). Passing an empty function removes it.
void set_clear_cached_device_ids(std::function<void()> clear);

// Device credentials and the device lock.
server::HttpResponse handle_set_credentials(server::RequestContext& ctx);
server::HttpResponse handle_device_lock(server::RequestContext& ctx);
server::HttpResponse handle_device_credentials_status(server::RequestContext& ctx);
server::HttpResponse handle_skip_device_login(server::RequestContext& ctx);
server::HttpResponse handle_remove_credentials(server::RequestContext& ctx);

// OAuth sign-in in the system browser.
inline constexpr std::chrono::minutes OAUTH_SIGN_IN_LIFETIME{10};
server::HttpResponse handle_oauth_start(server::RequestContext& ctx);
server::HttpResponse handle_oauth_callback(server::RequestContext& ctx);
server::HttpResponse handle_oauth_poll(server::RequestContext& ctx);
// The page the browser shows at the end of a sign-in; `message` is one of the fixed texts.
server::HttpResponse oauth_result_page(const std::string& message, bool success);

// Account status, the account token (loopback callers only) and the account server's health.
inline constexpr std::chrono::seconds SERVER_STATUS_TIMEOUT{5};
server::HttpResponse handle_auth_status(server::RequestContext& ctx);
server::HttpResponse handle_get_token(server::RequestContext& ctx);
server::HttpResponse handle_server_status(server::RequestContext& ctx);

// One call each, passed through to the account server with the account's token.
server::HttpResponse handle_2fa_status(server::RequestContext& ctx);
server::HttpResponse handle_2fa_elevate(server::RequestContext& ctx);
server::HttpResponse handle_account_devices(server::RequestContext& ctx);
server::HttpResponse handle_remove_account_device(server::RequestContext& ctx);

}  // namespace tessary::auth
