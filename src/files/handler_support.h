#pragma once
// The opening shared by the handlers that serve only this device's own user.

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "auth/account_session.h"
#include "files/folder_config.h"
#include "files/folder_paths.h"
#include "server/error_response.h"
#include "server/route_context.h"
#include "util/text.h"

namespace tessary::files {

// An account must be signed in ("Not logged in", 401); the account key otherwise. (The route lets only this
// device's own user through.)
inline OrRefusal<std::string> open_owner_request(const server::RequestContext&) {
  auto key = auth::account_key();
  if (!key) return server::error_response(401, "Not logged in");
  return std::move(*key);
}

// The account and the trimmed folder id a request names: "Not logged in" (401) before `missing_id` (400) when
// the id is empty.
struct OwnerFolderRequest {
  std::string key;
  std::string id;
};
inline OrRefusal<OwnerFolderRequest> open_owner_folder_request(const server::RequestContext& ctx,
                                                               std::string_view folder_id,
                                                               std::string_view missing_id = "Folder ID is required") {
  auto key = open_owner_request(ctx);
  if (!key) return std::move(key.error());
  std::string id = util::trim_unicode_copy(folder_id);
  if (id.empty()) return server::error_response(400, std::string(missing_id));
  return OwnerFolderRequest{std::move(*key), std::move(id)};
}

// The account's folder configuration; a configuration that could not be read is a 500 naming the step.
inline OrRefusal<nlohmann::json> folder_config_or_refusal(std::string_view account_key) {
  auto doc = load_folder_config(account_key);
  if (!doc) return server::error_response(500, doc.error());
  return std::move(*doc);
}

// One folder of a stored configuration, looked up as every folder route does: a missing or malformed folder map
// or a malformed entry is "Config error" (500), an unknown id "Folder not found" (404).
inline OrRefusal<nlohmann::json*> folder_entry(nlohmann::json& doc, const std::string& id) {
  auto folders = doc.find("shared_folders");
  if (folders == doc.end() || !folders->is_object()) return server::error_response(500, "Config error");
  const auto folder = folders->find(id);
  if (folder == folders->end()) return server::error_response(404, "Folder not found");
  if (!folder->is_object()) return server::error_response(500, "Config error");
  return &*folder;
}

// One change of the account's folder configuration under its lock, saved when `change` answers no refusal (a
// refusal leaves the file as it was). The folder map as it stands after the change, or the refusal; a
// configuration that cannot be read or written is a 500 naming the step.
inline OrRefusal<nlohmann::json> change_folder_config(
    const std::string& account_key,
    const std::function<std::optional<server::HttpResponse>(nlohmann::json& doc)>& change) {
  std::optional<server::HttpResponse> refusal;
  nlohmann::json folders;
  auto updated = update_folder_config(account_key, [&](nlohmann::json& doc) {
    refusal = change(doc);
    if (refusal) return false;
    if (const auto map = doc.find("shared_folders"); map != doc.end()) folders = *map;
    return true;
  });
  if (!updated) return server::error_response(500, updated.error());
  if (refusal) return std::move(*refusal);
  return folders;
}

// Changes one stored folder under its configuration's lock and saves it; the lookup's refusal otherwise. `change`
// gets the folder and the whole folder map.
inline std::optional<server::HttpResponse> update_folder_entry(
    const std::string& account_key, const std::string& id,
    const std::function<void(nlohmann::json& folder, nlohmann::json& folders)>& change) {
  auto changed = change_folder_config(account_key, [&](nlohmann::json& doc) -> std::optional<server::HttpResponse> {
    auto folder = folder_entry(doc, id);
    if (!folder) return std::move(folder.error());
    change(**folder, doc["shared_folders"]);
    return std::nullopt;
  });
  if (!changed) return std::move(changed.error());
  return std::nullopt;
}

}  // namespace tessary::files
