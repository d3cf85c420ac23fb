/*
 * Answers the /api/network/ routes by passing request bodies to the LAN node table and turning its
 * results, or the merged device list, into JSON replies. The handlers keep no state of their own.
 * Installing the hook links sign-out to the reset of the permissions marker, so it has to happen
 * before the first sign-out that should clear it.
 */
#include "discovery/handlers.h"

#include "auth/handlers.h"
#include "discovery/device_nodes.h"
#include "discovery/devices.h"
#include "server/error_response.h"
#include "server/extract.h"

using nlohmann::json;
using tessary::server::error_response;
using tessary::server::HttpResponse;
using tessary::server::json_response;
using tessary::server::RequestContext;

namespace tessary::discovery {

HttpResponse handle_network_nodes(RequestContext& ctx) {
  // Starts as an array so that the reply is one whatever the list holds.
  json nodes = json::array();
  for (auto& node : list_device_nodes()) nodes.push_back(std::move(node));
  return json_response(nodes);
}

HttpResponse handle_network_register(RequestContext& ctx) {
  const auto result = upsert_lan_node(ctx.body_as<json>());
  switch (result.outcome) {
    case UpsertOutcome::stored: return json_response(json{{"device_id", result.device_id}, {"status", "registered"}});
    case UpsertOutcome::device_id_too_long: return error_response(400, "device_id is too long");
    case UpsertOutcome::no_device_id: break;
  }
  return error_response(400, "device_id is required");
}

HttpResponse handle_network_announce(RequestContext& ctx) {
  const json& body = ctx.body_as<json>();
  if (body.is_object())
    if (const auto id = body.find("device_id"); id != body.end() && id->is_string())
      touch_lan_node(id->get<std::string>());
  // The reply is the same for a malformed body or an unknown id, so a sender cannot tell from it
  // that it still has to register.
  return json_response(json{{"status", "acknowledged"}});
}

HttpResponse handle_network_discover(RequestContext& ctx) { return json_response(snapshot_lan_nodes()); }

void install_discovery_hooks() { auth::set_clear_cached_device_ids(clear_cached_device_ids); }

}  // namespace tessary::discovery
