#pragma once
// The VPN routes: scanning the screen, the clipboard or an image file for configurations, and importing one.

#include "server/http_types.h"
#include "server/route_context.h"

namespace tessary::wgqr {

inline constexpr const char* NO_QR_ON_SCREEN_HINT =
    "No QR found on screen. Try \"From clipboard\" after snipping the QR, or \"From image\xE2\x80\xA6\".";

server::HttpResponse handle_vpn_scan_screen(server::RequestContext& ctx);
server::HttpResponse handle_vpn_scan_clipboard(server::RequestContext& ctx);
server::HttpResponse handle_vpn_scan_file(server::RequestContext& ctx);
server::HttpResponse handle_vpn_import(server::RequestContext& ctx);

}  // namespace tessary::wgqr
