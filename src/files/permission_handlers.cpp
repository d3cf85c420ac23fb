// Folder permissions: set the type and rights, share with and unshare from one device, read them.

#include <optional>

#include "config/data_folders.h"
#include "files/folder_config.h"
#include "files/folder_handlers.h"
#include "files/handler_support.h"
#include "files/permission_sync.h"
#include "files/records.h"
#include "server/error_response.h"
#include "util/text.h"

using nlohmann::json;

namespace tessary::files {

namespace {

// The folder's permissions record, put in place with the defaults when it is missing or not a record.
json& permissions_or_default(json& folder) {
  // Returns a reference into `folder`, so it must be used while that record is alive, here inside
  // the update callback. `folder` must be an object, which folder_entry has checked for these
  // callers.
  auto it = folder.find("permissions");
  if (it == folder.end() || !it->is_object()) {
    folder["permissions"] = default_folder_permissions();
    // Looked up again because `it` may still be end() from the first search.
    it = folder.find("permissions");
  }
  return *it;
}

}  // namespace

// The request is checked before the configuration's lock is taken; under it the members are merged
// into the stored record, and the merged record is what the reply shows.
server::HttpResponse handle_set_folder_permissions(server::RequestContext& ctx) {
  const auto& body = ctx.body_as<SetPermissionsBody>();
  auto opening = open_owner_folder_request(ctx, body.folder_id);
  if (!opening) return std::move(opening.error());
  const auto& [key, id] = *opening;
  // Anything but an object counts as no changes; the update still runs and sets the owner device,
  // adding default permissions if there were none.
  json change = body.permissions.is_object() ? body.permissions : json::object();
  if (const auto type = change.find("type"); type != change.end() && type->is_string()) {
    const std::string text = type->get<std::string>();
    // "public" is accepted as another word for "account_wide" and rewritten before the merge, so
    // the stored type and the reply both say "account_wide".
    if (text == "public")
      *type = "account_wide";
    else if (text != "private" && text != "shared" && text != "account_wide")
      return server::error_response(400, "Invalid permission type");
  }
  const std::string device_id = config::local_device_id();

  // Filled inside the callback, since update_folder_entry itself hands back only a refusal.
  json permissions;
  auto refusal = update_folder_entry(key, id, [&](json& folder, json&) {
    json& stored = permissions_or_default(folder);
    // The merge is one level deep: members not sent keep their stored value, while a sent
    // "allowed_devices" replaces the whole list instead of adding to it.
    for (const auto& [member, value] : change.items()) stored[member] = value;
    // Set after the merge, so an "owner_device" in the request is overwritten by this device's id.
    stored["owner_device"] = device_id;
    permissions = stored;
  });
  if (refusal) return std::move(*refusal);

  // Runs only after the change has been saved; a refusal has already returned above, so a failed
  // update is never followed by a sync.
  sync_folder_permissions(key, id);
  return server::json_response(
      json{{"message", "Permissions updated successfully"}, {"permissions", permissions}, {"status", "success"}});
}

namespace {

// The account, folder and device a share or unshare names.
struct DeviceShareRequest {
  std::string key;
  std::string id;
  std::string device;
};

// The sign-in check comes first, so a signed-out caller gets 401 even with empty ids. Both ids are
// trimmed before the test, so one made only of spaces is refused.
OrRefusal<DeviceShareRequest> open_device_share_request(server::RequestContext& ctx) {
  const auto& body = ctx.body_as<DeviceShareBody>();
  auto key = open_owner_request(ctx);
  if (!key) return std::move(key.error());
  std::string id = util::trim_unicode_copy(body.folder_id);
  std::string device = util::trim_unicode_copy(body.device_id);
  if (id.empty() || device.empty()) return server::error_response(400, "Folder ID and Device ID required");
  return DeviceShareRequest{std::move(*key), std::move(id), std::move(device)};
}

}  // namespace

// Sharing twice with the same device is harmless: the second call finds it listed and changes
// neither list nor type.
server::HttpResponse handle_share_folder_with_device(server::RequestContext& ctx) {
  auto opening = open_device_share_request(ctx);
  if (!opening) return std::move(opening.error());
  const auto& [key, id, device] = *opening;

  json allowed;
  auto refusal = update_folder_entry(key, id, [&](json& folder, json&) {
    json& permissions = permissions_or_default(folder);
    // A missing member is created as null by operator[], so it too becomes an array below.
    json& list = permissions["allowed_devices"];
    // A list that is not an array (stored by hand or by set-permissions) cannot be appended to: it is replaced.
    if (!list.is_array()) list = json::array();
    bool listed = false;
    // Entries that are not text are skipped, because get<std::string>() would throw on them.
    for (const auto& entry : list) listed = listed || (entry.is_string() && entry.get<std::string>() == device);
    // The type turns to "shared" only when a device is added: sharing with "b" turns ["a"] into
    // ["a","b"], while sharing with "a" again leaves the type as it was.
    if (!listed) {
      list.push_back(device);
      permissions["type"] = "shared";
    }
    allowed = list;
  });
  if (refusal) return std::move(*refusal);

  sync_folder_permissions(key, id);
  return server::json_response(
      json{{"allowed_devices", allowed}, {"message", "Folder shared with device " + device}, {"status", "success"}});
}

// Unlike sharing, this adds no default permissions: a folder without a permissions record or
// device list stays as it is, and the reply shows an empty list.
server::HttpResponse handle_unshare_folder_with_device(server::RequestContext& ctx) {
  auto opening = open_device_share_request(ctx);
  if (!opening) return std::move(opening.error());
  const auto& [key, id, device] = *opening;

  json allowed = json::array();
  auto refusal = update_folder_entry(key, id, [&](json& folder, json&) {
    const auto permissions = folder.find("permissions");
    if (permissions != folder.end() && permissions->is_object()) {
      const auto list = permissions->find("allowed_devices");
      if (list != permissions->end()) {
        if (list->is_array()) {
          // Rebuilding the list drops every occurrence of the device and keeps the rest in order:
          // removing "a" from ["a","b","a"] leaves ["b"].
          json kept = json::array();
          for (auto& entry : *list)
            if (!(entry.is_string() && entry.get<std::string>() == device)) kept.push_back(std::move(entry));
          *list = std::move(kept);
          // An empty list makes the folder "private", also when the list was already empty before
          // the call.
          if (list->empty()) (*permissions)["type"] = "private";
        }
        // Outside the array test, so a list of another type is reported unchanged.
        allowed = *list;
      }
    }
  });
  if (refusal) return std::move(*refusal);

  sync_folder_permissions(key, id);
  return server::json_response(
      json{{"allowed_devices", allowed}, {"message", "Folder unshared with device " + device}, {"status", "success"}});
}

server::HttpResponse handle_get_folder_permissions(server::RequestContext& ctx) {
  auto opening = open_owner_request(ctx);
  if (!opening) return std::move(opening.error());
  const auto loaded = folder_config_or_refusal(opening.value());
  if (!loaded) return loaded.error();
  const json& doc = *loaded;

  const auto folders = doc.find("shared_folders");
  const auto folder = folders->find(ctx.param("folder_id"));
  if (folder == folders->end()) return server::error_response(404, "Folder not found");
  // The defaults answer for a folder without stored permissions and are not written back. A stored
  // value replaces them whole, so members it lacks are not filled in.
  json permissions = default_folder_permissions();
  if (folder->is_object())
    if (const auto stored = folder->find("permissions"); stored != folder->end()) permissions = *stored;
  return server::json_response(json{{"permissions", permissions}, {"status", "success"}});
}

}  // namespace tessary::files
