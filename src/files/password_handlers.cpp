// Folder passwords: set, change or remove one (this device's own user), and check one (also other devices).

#include <optional>

#include <fmt/format.h>

#include "access/callers.h"
#include "auth/account_session.h"
#include "auth/handlers.h"
#include "auth/login_backoff.h"
#include "auth/password_hash.h"
#include "files/folder_config.h"
#include "files/folder_handlers.h"
#include "files/folder_password.h"
#include "files/handler_support.h"
#include "files/records.h"
#include "server/error_response.h"
#include "util/text.h"

using nlohmann::json;

namespace tessary::files {

namespace {

// The stored hash of a protected folder; the empty text (which nothing matches) when it is not a text.
std::string stored_hash(const json& folder) { return json_text(folder, "password_hash").value_or(""); }

}  // namespace

server::HttpResponse handle_set_folder_password(server::RequestContext& ctx) {
  const auto& body = ctx.body_as<SetPasswordBody>();
  auto opening = open_owner_folder_request(ctx, body.folder_id, "Folder ID required");
  if (!opening) return std::move(opening.error());
  const auto& [key, id] = *opening;

  const auto ticket = auth::PasswordTicket::try_admit();
  if (!ticket) return auth::password_checks_busy();

  // The slow part (checking the current password, hashing the new one) runs before the configuration's lock,
  // which is then held only for the load-change-save; should the hash change meanwhile, the check starts over.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto loaded = folder_config_or_refusal(key);
    if (!loaded) return std::move(loaded.error());
    json doc = std::move(*loaded);
    auto found = folder_entry(doc, id);
    if (!found) return std::move(found.error());
    const json folder = **found;
    const bool was_protected = json_flag(folder, "password_protected");
    const std::string checked_hash = stored_hash(folder);
    if (was_protected) {
      if (body.current_password.empty())
        return server::error_response(400, "Current password required to change password for protected folder");
      if (!verify_folder_password(body.current_password, checked_hash))
        return server::error_response(400, "Current password is incorrect");
    }
    std::string hash;
    if (!body.password.empty()) {
      hash = hash_folder_password(body.password);
      if (hash.empty()) return server::error_response(500, "Could not store the password");
    }

    bool changed_meanwhile = false;
    auto refusal = update_folder_entry(key, id, [&](json& record, json&) {
      if (json_flag(record, "password_protected") != was_protected || stored_hash(record) != checked_hash) {
        changed_meanwhile = true;
        return;
      }
      if (hash.empty()) {
        record["password_hash"] = nullptr;
        record["password_protected"] = false;
      } else {
        record["password_hash"] = hash;
        record["password_protected"] = true;
      }
    });
    if (refusal) return std::move(*refusal);
    if (changed_meanwhile) continue;
    const char* message = body.password.empty() ? "Password removed successfully" : "Password updated successfully";
    return server::json_response(json{{"message", message}, {"success", true}});
  }
  return server::error_response(409, "The folder's password changed meanwhile; try again");
}

server::HttpResponse handle_verify_folder_password(server::RequestContext& ctx) {
  const auto& body = ctx.body_as<VerifyPasswordBody>();
  const bool own_user =
      access::is_own_device_caller(ctx.request, ctx.server_port) || access::has_valid_ui_session_token(ctx.headers());
  if (!own_user)
    if (auto refusal = access::verify_capability_token(ctx.headers(), std::nullopt)) return std::move(*refusal);
  const auto key = auth::account_key();
  if (!key) return server::error_response(401, "Not logged in");

  const std::string id = util::trim_unicode_copy(body.folder_id);
  if (id.empty()) return server::error_response(400, "Folder ID required");

  const auto loaded = folder_config_or_refusal(*key);
  if (!loaded) return loaded.error();
  const json& doc = *loaded;
  const auto folders = doc.find("shared_folders");
  const auto folder = folders->find(id);
  if (folder == folders->end()) return server::json_response(json{{"valid", false}});
  if (!json_flag(*folder, "password_protected")) return server::json_response(json{{"valid", true}});

  const auto ticket = auth::PasswordTicket::try_admit();
  if (!ticket) return auth::password_checks_busy();
  // Other devices' guesses are backed off like device logins: per address and node-wide. This device's own
  // user, who may read and set every folder password anyway, is not.
  auto& backoff = auth::folder_password_backoff();
  const std::string& address = ctx.peer().ip;
  std::optional<auth::BackoffCheck> check;
  if (!own_user) {
    if (const auto wait = backoff.begin(address)) {
      auto refusal = server::error_response(
          429, fmt::format("Too many wrong folder passwords. Try again in {} seconds.", wait->count()));
      refusal.headers.set("Retry-After", std::to_string(wait->count()));
      return refusal;
    }
    check.emplace(backoff, address);
  }
  const bool valid = verify_folder_password(body.password, stored_hash(*folder));
  if (valid) {
    if (check) check->succeeded();
    upgrade_legacy_folder_hash(*key, id, *folder, body.password);
  }
  return server::json_response(json{{"valid", valid}});
}

}  // namespace tessary::files
