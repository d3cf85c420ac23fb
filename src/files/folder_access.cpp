/*
 * Turns a folder request into an opened place or a refusal. `authorize_folder_request` loads the
 * account's configuration, resolves the folder key in it and sorts the caller: a trusted one goes
 * straight to the subpath, another passes the token, device, password and right tests first. The
 * helpers read the stored JSON defensively, with opposite defaults: a malformed record admits no
 * device, yet closes no right. What was loaded and opened travels on in `FolderAccess`, so a
 * handler works from the same configuration the tests saw.
 */
#include "files/folder_access.h"

#include "access/callers.h"
#include "auth/account_session.h"
#include "config/data_folders.h"
#include "files/folder_config.h"
#include "files/folder_password.h"
#include "files/handler_support.h"
#include "server/error_response.h"

using nlohmann::json;

namespace tessary::files {

namespace {

const char* right_key(FolderRight right) {
  switch (right) {
    case FolderRight::upload: return "can_upload";
    case FolderRight::download: return "can_download";
    case FolderRight::remove: return "can_delete";
    // Yields the null key, which `folder_right_open` takes as nothing to test.
    case FolderRight::none: break;
  }
  return nullptr;
}

}  // namespace

// The result points into `config`: it holds only while that document lives and the record is
// neither erased nor replaced.
const json* folder_record(const json& config, const std::string& id) {
  const auto folders = config.find("shared_folders");
  if (folders == config.end() || !folders->is_object()) return nullptr;
  const auto it = folders->find(id);
  return it == folders->end() ? nullptr : &*it;
}

FolderRequest file_request(const FileQuery& query, bool folder_first) {
  // Only absence makes the other value count: a `folder_id` sent empty still wins over `folder`.
  auto key = folder_first ? (query.folder ? query.folder : query.folder_id)
                          : (query.folder_id ? query.folder_id : query.folder);
  return FolderRequest{std::move(key), query.subpath, query.device_id, query.device_owner, query.cap, query.password};
}

FolderAccessRules transfer_rules(FolderRight right, std::string right_denied, std::string device_denied) {
  FolderAccessRules rules;
  rules.right = right;
  // Copied before the next line moves the text out; in the other order this one could end up
  // empty.
  rules.peer_no_folder = device_denied;
  rules.device_denied = std::move(device_denied);
  rules.right_denied = std::move(right_denied);
  rules.right_before_password = true;
  return rules;
}

bool is_owner_request(bool own_device_caller, const std::optional<std::string>& device_owner,
                      const std::optional<std::string>& device_id) {
  // The two query values below are mere claims of the caller, so they count only once the
  // connection itself has passed.
  if (!own_device_caller) return false;
  if (device_owner == "true") return true;
  return device_id && *device_id == config::local_device_id();
}

bool is_trusted_caller(const server::RequestContext& ctx, const std::optional<std::string>& device_owner,
                       const std::optional<std::string>& device_id) {
  if (is_owner_request(access::is_own_device_caller(ctx.request, ctx.server_port), device_owner, device_id))
    return true;
  // The session token stands alone: it needs neither the own-device test nor any query value.
  return access::has_valid_ui_session_token(ctx.headers());
}

bool folder_allows_device(const json& folder, const std::optional<std::string>& device_id) {
  if (!folder.is_object()) return false;
  const auto permissions = folder.find("permissions");
  if (permissions == folder.end()) return false;
  const auto type = json_text(*permissions, "type");
  if (!type) return false;
  if (*type == "public" || *type == "account_wide") return true;
  // Without a `device_id` a "shared" folder admits nobody, whatever its list holds.
  if (*type != "shared" || !device_id) return false;
  const auto allowed = permissions->find("allowed_devices");
  if (allowed == permissions->end() || !allowed->is_array()) return false;
  for (const auto& entry : *allowed)
    if (entry.is_string() && entry.get<std::string>() == *device_id) return true;
  return false;
}

bool folder_right_open(const json& folder, FolderRight right) {
  const char* key = right_key(right);
  // With the tests below this leaves a right open by default: a missing `can_upload` or the text
  // "false" keeps it open, only JSON false closes it.
  if (key == nullptr || !folder.is_object()) return true;
  const auto permissions = folder.find("permissions");
  if (permissions == folder.end() || !permissions->is_object()) return true;
  const auto value = permissions->find(key);
  return value == permissions->end() || !value->is_boolean() || value->get<bool>();
}

OrRefusal<FolderAccess> authorize_folder_request(const server::RequestContext& ctx, const FolderRequest& request,
                                                 const FolderAccessRules& rules) {
  auto key = auth::account_key();
  if (!key) return server::error_response(401, "Not logged in");
  FolderAccess access;
  access.account_key = std::move(*key);
  auto loaded = folder_config_or_refusal(access.account_key);
  if (!loaded) return std::move(loaded.error());
  access.config = std::move(*loaded);

  const auto folder = resolve_folder(access.config, request.folder_key);
  // Without this rule a missing folder is reported later, once the caller is known: 403 for
  // another device, 404 for a trusted caller.
  if (!folder && rules.resolve_before_caller_test) return server::error_response(404, "Folder not found");

  access.trusted = is_trusted_caller(ctx, request.device_owner, request.device_id);
  if (!access.trusted) {
    if (auto refusal = access::verify_capability_token(ctx.headers(), request.cap)) return std::move(*refusal);
    const json* record = folder ? folder_record(access.config, folder->id) : nullptr;
    if (record == nullptr) return server::error_response(403, rules.peer_no_folder);
    if (!folder_allows_device(*record, request.device_id)) return server::error_response(403, rules.device_denied);
    // Worked out once and tested at one of two points; `right_before_password` only decides
    // whether a closed right is reported ahead of a password refusal.
    const bool right_open = folder_right_open(*record, rules.right);
    if (rules.right_before_password && !right_open) return server::error_response(403, rules.right_denied);
    if (auto refusal = check_request_password(access.account_key, folder->id, *record, request.password))
      return std::move(*refusal);
    if (!right_open) return server::error_response(403, rules.right_denied);
  } else if (!folder) {
    return server::error_response(404, "Folder not found");
  }

  // `folder` is set from here on: the trusted branch has returned 404 without it, and the other
  // has refused a null record.
  auto target = open_folder_place(access.config, request.folder_key, request.subpath);
  if (!target) return std::move(target.error());
  access.folder_id = folder->id;
  access.folder_path = folder->path;
  // Must be read before the next line moves the opened place away.
  access.place = target->path();
  access.target = std::move(*target);
  return access;
}

json folders_for_reply(const json& shared_folders) {
  // Works on a copy, so the caller's document keeps its hashes and can still be saved.
  json out = shared_folders;
  if (!out.is_object()) return out;
  for (auto& [id, folder] : out.items())
    if (folder.is_object()) folder.erase("password_hash");
  return out;
}

}  // namespace tessary::files
