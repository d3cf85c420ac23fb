#pragma once
// The handlers with which this device's own user manages its shared folders (add, update, remove, default,
// account folder), their permissions and their passwords; and the password check other devices may call.

#include <string>
#include <string_view>

#include "server/route_context.h"

namespace tessary::files {

// POST /api/folders/add, body AddFolderBody
server::HttpResponse handle_add_folder(server::RequestContext& ctx);
// POST /api/folders/update, body UpdateFolderBody
server::HttpResponse handle_update_folder(server::RequestContext& ctx);
// POST /api/folders/remove, body FolderIdBody
server::HttpResponse handle_remove_folder(server::RequestContext& ctx);
// POST /api/folders/set-default, body FolderIdBody
server::HttpResponse handle_set_default_folder(server::RequestContext& ctx);
// GET /api/folders/account-path
server::HttpResponse handle_account_folder_path(server::RequestContext& ctx);

// POST /api/folders/set-permissions, body SetPermissionsBody
server::HttpResponse handle_set_folder_permissions(server::RequestContext& ctx);
// POST /api/folders/share-with-device, body DeviceShareBody
server::HttpResponse handle_share_folder_with_device(server::RequestContext& ctx);
// POST /api/folders/unshare-with-device, body DeviceShareBody
server::HttpResponse handle_unshare_folder_with_device(server::RequestContext& ctx);
// GET /api/folders/permissions/:folder_id
server::HttpResponse handle_get_folder_permissions(server::RequestContext& ctx);

// POST /api/folders/set-password, body SetPasswordBody
server::HttpResponse handle_set_folder_password(server::RequestContext& ctx);
// POST /api/folders/verify-password, body VerifyPasswordBody: also for other devices (token in the header).
server::HttpResponse handle_verify_folder_password(server::RequestContext& ctx);

// The directory name of a folder added without a path: letters and digits (any script), space, '-' and '_'
// kept, every other character '_'.
std::string sanitize_folder_name(std::string_view name);

}  // namespace tessary::files
