/*
 * Turns the stored record of one shared folder into a full permission document and posts it to the
 * account server. The builder gets the configuration as an argument and fills gaps with fallbacks,
 * so the server sees each key even for a sparse record. The sender stops silently at the first
 * missing piece, in the order token, configuration, folder, before a request is made.
 */
#include "files/permission_sync.h"

#include "auth/account_session.h"
#include "config/data_folders.h"
#include "config/settings.h"
#include "files/folder_config.h"
#include "util/http_client.h"

using nlohmann::json;

namespace tessary::files {

namespace {

// A value of another type counts as absent: "read": 0 with the fallback true gives true. When p is
// not an object, `it` is the end iterator, so the fallback applies there too.
bool flag_or(const json& p, const char* key, bool fallback) {
  const auto it = p.is_object() ? p.find(key) : p.end();
  return it != p.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

std::string text_or(const json& p, const char* key, const std::string& fallback) {
  return json_text(p, key).value_or(fallback);
}

}  // namespace

std::optional<json> build_folder_permissions_sync(const json& config, const std::string& folder_id,
                                                  const std::string& device_id) {
  if (!config.is_object()) return std::nullopt;
  const auto folders = config.find("shared_folders");
  if (folders == config.end() || !folders->is_object()) return std::nullopt;
  const auto it = folders->find(folder_id);
  if (it == folders->end()) return std::nullopt;
  const json& folder = *it;

  // Stored permissions replace the defaults as a whole; the two are not merged. Keys missing from
  // a stored {"write": false} take the fallbacks below, giving read true and can_delete false.
  json p = default_folder_permissions();
  if (folder.is_object())
    if (const auto stored = folder.find("permissions"); stored != folder.end()) p = *stored;

  json allowed = json::array();
  if (p.is_object())
    if (const auto a = p.find("allowed_devices"); a != p.end()) allowed = *a;

  json permissions = {
      {"admin", flag_or(p, "admin", true)},
      {"allowed_devices", std::move(allowed)},
      {"can_delete", flag_or(p, "can_delete", false)},
      {"can_download", flag_or(p, "can_download", true)},
      {"can_upload", flag_or(p, "can_upload", true)},
      {"delete", flag_or(p, "delete", true)},
      {"owner_device", text_or(p, "owner_device", device_id)},
      {"password_protected", json_flag(folder, "password_protected")},
      {"read", flag_or(p, "read", true)},
      {"type", text_or(p, "type", "private")},
      {"write", flag_or(p, "write", true)},
  };
  return json{{"device_id", device_id},
              {"folder_id", folder_id},
              {"folder_name", json_text(folder, "name").value_or("Unknown")},
              {"folder_path", json_text(folder, "path").value_or("")},
              {"is_default", json_flag(folder, "is_default")},
              {"permissions", std::move(permissions)}};
}

void sync_folder_permissions(std::string_view account_key, const std::string& folder_id) {
  const auto token = auth::account_access_token();
  if (!token) return;
  const auto stored = read_folder_config(account_key);
  if (!stored) return;
  const auto document = build_folder_permissions_sync(*stored, folder_id, config::local_device_id());
  if (!document) return;

  util::HttpRequest request;
  request.method = "POST";
  request.url = config::account_server_url() + "/api/folders/sync-permissions";
  request.headers = {{"Authorization", "Bearer " + *token}, {"Content-Type", "application/json"}};
  // With the replace handler, bytes that are not valid UTF-8, as a path may hold, become U+FFFD;
  // the default handler would throw instead.
  request.body = document->dump(-1, ' ', false, json::error_handler_t::replace);
  request.timeout = PERMISSION_SYNC_TIMEOUT;
  request.user_agent = std::nullopt;
  request.max_response_bytes = 1u << 20;
  (void)util::http_request(request);  // the outcome, failure or not, changes nothing here
}

}  // namespace tessary::files
