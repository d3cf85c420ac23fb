#pragma once
// The general handlers of the API: status, device information, settings, rename, discoverability, save from
// URL, folder picker, installer download and the UI's error reports.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "server/route_context.h"

namespace tessary::app {

using server::HttpResponse;
using server::RequestContext;

// GET /api/status: open to every caller.
HttpResponse handle_status(RequestContext& ctx);
// GET /api/device/info
HttpResponse handle_device_info(RequestContext& ctx);
// GET /api/settings
HttpResponse handle_get_settings(RequestContext& ctx);
// POST /api/settings, body SettingsBody
HttpResponse handle_update_settings(RequestContext& ctx);
// POST /api/device/discoverable, body EnabledBody
HttpResponse handle_set_discoverable(RequestContext& ctx);
// POST /api/device/update, any JSON body: renames this device on the account server.
HttpResponse handle_device_update(RequestContext& ctx);
// POST /api/save, body SaveBody: fetches a path of this server over loopback into the download folder.
HttpResponse handle_save(RequestContext& ctx);
// POST /api/pick-folder, query PickFolderQuery
HttpResponse handle_pick_folder(RequestContext& ctx);
// GET /download/installer: open to every caller.
HttpResponse handle_download_installer(RequestContext& ctx);
// POST /api/telemetry/error, any JSON body: passed on as an error report.
HttpResponse handle_telemetry_error(RequestContext& ctx);

// Facts about this node that the device and VPN modules own. The server start installs their functions;
// until then (and for any member left empty) the defaults apply: the local address of a UDP socket connected
// towards a public address ("127.0.0.1" when there is none), the configured VPN address, and a device list of
// this device alone.
struct NodeFacts {
  std::function<std::string()> local_lan_address;
  // Given the configured `vpn_ip` (trimmed; none when absent or blank), as the caller has read it already.
  std::function<std::optional<std::string>(const std::optional<std::string>&)> detect_vpn_address;
  std::function<std::size_t()> device_node_count;
};
void set_node_facts(NodeFacts facts);

// The settings screen's view: accept_backups, accept_incoming, download_dir, vpn_detected, vpn_ip.
nlohmann::json build_settings_view();

}  // namespace tessary::app
