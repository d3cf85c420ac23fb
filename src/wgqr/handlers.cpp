/*
 * Each scan route runs one scanner through run_scan, which turns an exception into a ready error
 * response, and then looks at the scanner's own result. That gives two layers of failure: a thrown
 * exception answers 500, while a returned error answers 500 for the screen and 400 for the
 * clipboard or a picked file. The configurations found go out as summaries. The import route
 * checks the text, settles a tunnel name, saves the file and only then tries to open it for
 * import.
 */
#include "wgqr/handlers.h"

#include <nlohmann/json.hpp>

#include "server/error_response.h"
#include "util/text.h"
#include "wgqr/qr_scan.h"
#include "wgqr/records.h"
#include "wgqr/vpn_import.h"
#include "wgqr/wireguard_config.h"

namespace tessary::wgqr {

namespace {

using nlohmann::json;
using server::error_response;
using server::HttpResponse;

json summaries(const std::vector<std::string>& found) {
  // Starting from an explicit array makes an empty result serialise as [] and not as null.
  json list = json::array();
  for (const auto& text : found) list.push_back(to_json(summarize_vpn_config(text)));
  return list;
}

// The scan runs on this request's worker; anything it throws is the task's failure, not the node's.
template <class Scan>
auto run_scan(Scan scan) -> std::variant<decltype(scan()), HttpResponse> {
  try {
    return scan();
  } catch (const std::exception& e) {
    return error_response(500, std::string("scan task failed: ") + e.what());
  } catch (...) {
    return error_response(500, "scan task failed: unknown failure");
  }
}

}  // namespace

HttpResponse handle_vpn_scan_screen(server::RequestContext& ctx) {
  auto outcome = run_scan(scan_screen_for_configs);
  if (auto* failed = std::get_if<HttpResponse>(&outcome)) return std::move(*failed);
  auto& found = std::get<0>(outcome);
  if (!found) return error_response(500, found.error());
  return server::json_response(
      json{{"found", summaries(*found)}, {"hint", found->empty() ? json(NO_QR_ON_SCREEN_HINT) : json(nullptr)}});
}

HttpResponse handle_vpn_scan_clipboard(server::RequestContext& ctx) {
  auto outcome = run_scan(scan_clipboard_for_configs);
  if (auto* failed = std::get_if<HttpResponse>(&outcome)) return std::move(*failed);
  auto& found = std::get<0>(outcome);
  if (!found) return error_response(400, found.error());
  return server::json_response(json{{"found", summaries(*found)}});
}

HttpResponse handle_vpn_scan_file(server::RequestContext& ctx) {
  auto outcome = run_scan(pick_qr_image_and_scan);
  if (auto* failed = std::get_if<HttpResponse>(&outcome)) return std::move(*failed);
  auto& scanned = std::get<0>(outcome);
  if (!scanned) return error_response(400, scanned.error());
  return server::json_response(json{{"found", summaries(scanned->found)}, {"cancelled", scanned->cancelled}});
}

HttpResponse handle_vpn_import(server::RequestContext& ctx) {
  const auto& body = ctx.body_as<ImportBody>();
  if (!looks_like_wireguard_config(body.config))
    return error_response(400, "That doesn't look like a WireGuard config");
  // The suggested name is used only when the request has no name at all; a name that is present
  // but empty still goes to sanitize_tunnel_name as it is.
  const std::string proposed = body.name ? *body.name : summarize_vpn_config(body.config).suggested_name;
  const std::string tunnel = sanitize_tunnel_name(proposed);
  auto saved = save_wireguard_config(tunnel, body.config);
  if (!saved) return error_response(500, saved.error());
  // The file is already saved here, so whatever opening reports, the answer stays "saved" and
  // carries the outcome in its own fields.
  const auto opened = open_wireguard_import(*saved);
  return server::json_response(json{{"status", "saved"},
                                    {"name", tunnel},
                                    {"path", util::to_valid_utf8(saved->string())},
                                    {"wireguard_installed", opened.wireguard_installed},
                                    {"opened", opened.opened},
                                    {"message", opened.message}});
}

}  // namespace tessary::wgqr
