// Folder passwords: set, change or remove one (this device's own user), and check one (also other devices).

#include <optional>

#include "access/callers.h"
#include "auth/account_session.h"
#include "files/folder_config.h"
#include "files/folder_handlers.h"
#include "files/folder_password.h"
#include "files/handler_support.h"
#include "server/body_records.h"
#include "server/error_response.h"
#include "util/text.h"

using nlohmann::json;

namespace tessary::files {

namespace {

// The stored hash of a protected folder; the empty text (which nothing matches) when it is not a text.
std::string stored_hash(const json& folder) { return json_text(folder, "password_hash").value_or(""); }

}  // namespace

server::HttpResponse handle_set_folder_password(server::RequestContext& ctx) {
  const auto& body = ctx.body_as<server::SetPasswordBody>();
  auto opening = open_owner_request(ctx);
  if (!opening) return std::move(opening.error());
  const std::string& key = opening.value();

  const std::string id = util::trim_unicode_copy(body.folder_id);
  if (id.empty()) return server::error_response(400, "Folder ID required");

  std::optional<server::HttpResponse> refusal;
  update_folder_config(key, [&](json& doc) {
    const auto folders = doc.find("shared_folders");
    const auto folder = folders->find(id);
    if (folder == folders->end()) {
      refusal = server::error_response(404, "Folder not found");
      return false;
    }
    if (!folder->is_object()) {
      refusal = server::error_response(500, "Config error");
      return false;
    }
    if (json_flag(*folder, "password_protected")) {
      if (body.current_password.empty()) {
        refusal = server::error_response(400, "Current password required to change password for protected folder");
        return false;
      }
      if (!verify_folder_password(body.current_password, stored_hash(*folder))) {
        refusal = server::error_response(400, "Current password is incorrect");
        return false;
      }
    }
    if (body.password.empty()) {
      (*folder)["password_hash"] = nullptr;
      (*folder)["password_protected"] = false;
      return true;
    }
    std::string hash = hash_folder_password(body.password);
    if (hash.empty()) {
      refusal = server::error_response(500, "Could not store the password");
      return false;
    }
    (*folder)["password_hash"] = std::move(hash);
    (*folder)["password_protected"] = true;
    return true;
  });
  if (refusal) return std::move(*refusal);

  const char* message = body.password.empty() ? "Password removed successfully" : "Password updated successfully";
  return server::json_response(json{{"message", message}, {"success", true}});
}

server::HttpResponse handle_verify_folder_password(server::RequestContext& ctx) {
  const auto& body = ctx.body_as<server::VerifyPasswordBody>();
  const bool own_user = access::is_own_device_caller(ctx.request, ctx.server_port) ||
                        access::has_valid_ui_session_token(ctx.headers());
  if (!own_user)
    if (auto refusal = access::verify_capability_token(ctx.headers(), std::nullopt)) return std::move(*refusal);
  const auto key = auth::account_key();
  if (!key) return server::error_response(401, "Not logged in");

  const std::string id = util::trim_unicode_copy(body.folder_id);
  if (id.empty()) return server::error_response(400, "Folder ID required");

  const json doc = load_folder_config(*key);
  const auto folders = doc.find("shared_folders");
  const auto folder = folders->find(id);
  bool valid = false;
  if (folder != folders->end())
    valid = !json_flag(*folder, "password_protected") || verify_folder_password(body.password, stored_hash(*folder));
  return server::json_response(json{{"valid", valid}});
}

}  // namespace tessary::files
