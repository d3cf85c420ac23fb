#pragma once
// Who may use a shared folder: this device's own user, or another device of the account with a capability
// token, whose use the folder's permissions and password decide.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "files/folder_paths.h"
#include "files/records.h"
#include "server/route_context.h"

namespace tessary::files {

// This device's own user: a caller that passes the own-device test (loopback address, loopback Host, own or no
// Origin) and sends `device_owner` exactly "true" or this device's own id as `device_id`.
bool is_owner_request(bool own_device_caller, const std::optional<std::string>& device_owner,
                      const std::optional<std::string>& device_id);

// The owner test above, or a live UI session token.
bool is_trusted_caller(const server::RequestContext& ctx, const std::optional<std::string>& device_owner,
                       const std::optional<std::string>& device_id);

// Whether the folder's permission type admits another device: "public" and "account_wide" admit every device
// with a valid token, "shared" only the ids listed (as strings) in `allowed_devices`, anything else nobody.
bool folder_allows_device(const nlohmann::json& folder, const std::optional<std::string>& device_id);

// Whether the folder's permissions leave a right open: only an explicit false closes it.
enum class FolderRight { none, upload, download, remove };
bool folder_right_open(const nlohmann::json& folder, FolderRight right);

// The query values of a folder or file request.
struct FolderRequest {
  std::optional<std::string> folder_key;  // `folder` or `folder_id`, as the handler prefers
  std::optional<std::string> subpath;
  std::optional<std::string> device_id;
  std::optional<std::string> device_owner;
  std::optional<std::string> cap;
  std::optional<std::string> password;
};

// The request of a file route's query: the folder key is `folder_id`, else `folder` (with `folder_first` the
// other way round).
FolderRequest file_request(const FileQuery& query, bool folder_first = false);

// How one handler applies the access procedure.
struct FolderAccessRules {
  FolderRight right = FolderRight::none;
  // Resolve the folder before the caller test, so a configuration without folders is 404 for every caller.
  bool resolve_before_caller_test = false;
  // 403 texts for another device: no folder resolved, the folder does not admit the device, the right is closed.
  std::string peer_no_folder = "Access denied";
  std::string device_denied = "Access denied";
  std::string right_denied = "Permission denied";
  // Test the right before the password, so a device without the right never learns whether there is one.
  bool right_before_password = false;
};

// The rules of the transfer routes: the right tested before the password, `right_denied` when it is closed and
// `device_denied` when no folder was resolved or the folder does not admit the device.
FolderAccessRules transfer_rules(FolderRight right, std::string right_denied, std::string device_denied);

// A folder's stored record in a configuration; none when the id is unknown.
const nlohmann::json* folder_record(const nlohmann::json& config, const std::string& id);

struct FolderAccess {
  std::string account_key;
  nlohmann::json config;  // the loaded configuration
  bool trusted = false;   // this device's own user
  std::string folder_id;
  std::string folder_path;      // the stored path text
  std::filesystem::path place;  // where the subpath leads (for display: every file operation goes through `target`)
  FolderPlace target;           // the folder and the subpath's place in it, opened
};

// The access procedure of the folder and file routes, refusals in this order: not signed in (401), capability
// token (the verifier's 401), no folder (404, or 403 for another device), device not admitted (403), password
// (401 "Password required for this folder"), right (403; before the password with `right_before_password`),
// subpath (400 "Invalid subpath: ..."). This device's own user skips the device, password and right tests.
OrRefusal<FolderAccess> authorize_folder_request(const server::RequestContext& ctx, const FolderRequest& request,
                                                 const FolderAccessRules& rules);

// The `shared_folders` object as answers show it: every folder without its `password_hash`, which never leaves
// the node (the flag `password_protected` says whether there is one).
nlohmann::json folders_for_reply(const nlohmann::json& shared_folders);

}  // namespace tessary::files
