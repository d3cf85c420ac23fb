#pragma once
// The routes of the operating-system integration: network shares, drive mappings, network hosts, pins and
// desktop shortcuts. All but the remote share list serve only this device's own user.

#include "server/route_context.h"

namespace tessary::osint {

// The refusal of every route here that only this device's own user may call.
inline constexpr const char* ONLY_THIS_DEVICE = "This is only available on this device";

// POST /api/folders/create-smb-share, body SmbBody
server::HttpResponse handle_create_smb_share(server::RequestContext& ctx);
// POST /api/folders/remove-smb-share, body FolderIdBody
server::HttpResponse handle_remove_folder_smb_share(server::RequestContext& ctx);
// POST /api/smb/stop, body ShareNameBody
server::HttpResponse handle_stop_smb_share(server::RequestContext& ctx);
// GET /api/smb/shares
server::HttpResponse handle_list_smb_shares(server::RequestContext& ctx);
// GET /api/smb/shares-remote, query SharesRemoteQuery: also for other devices with a capability token
server::HttpResponse handle_list_smb_shares_remote(server::RequestContext& ctx);

// POST /api/smb/map, body MapDriveBody
server::HttpResponse handle_map_drive(server::RequestContext& ctx);
// POST /api/smb/unmap, body UnmapDriveBody
server::HttpResponse handle_unmap_drive(server::RequestContext& ctx);
// GET /api/smb/network-hosts
server::HttpResponse handle_list_network_hosts(server::RequestContext& ctx);

// POST /api/folders/create-shortcut, body FolderIdBody
server::HttpResponse handle_create_folder_shortcut(server::RequestContext& ctx);
// POST /api/folders/create-shortcuts
server::HttpResponse handle_create_folder_shortcuts(server::RequestContext& ctx);
// POST /api/smb/pin, body PinShareBody
server::HttpResponse handle_pin_share(server::RequestContext& ctx);

}  // namespace tessary::osint
