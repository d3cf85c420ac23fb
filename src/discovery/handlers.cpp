#include "discovery/handlers.h"

#include "access/callers.h"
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

namespace {

struct CapQuery {
  std::optional<std::string> cap;
  static constexpr auto query_fields = std::to_array<server::QueryField<CapQuery>>({
      {"cap", &CapQuery::cap},
  });
};

// This device itself, or another device with a valid capability token (Authorization bearer, else `cap`).
std::optional<HttpResponse> refuse_unless_node_or_peer(const RequestContext& ctx) {
  if (access::is_own_device_caller(ctx.request, ctx.server_port)) return std::nullopt;
  auto query = server::decode_query<CapQuery>(ctx.request.query());
  std::optional<std::string> cap = query ? query->cap : std::nullopt;  // an unreadable query offers no token
  return access::verify_capability_token(ctx.headers(), cap);
}

// The body as one JSON value, read only now that the caller is known.
std::optional<HttpResponse> read_json_body(RequestContext& ctx) { return server::any_json_body()(ctx); }

}  // namespace

HttpResponse handle_network_nodes(RequestContext& ctx) {
  if (auto refusal = access::require_local_or_session(ctx.request, ctx.server_port, "Local access only"))
    return *refusal;
  json nodes = json::array();
  for (auto& node : list_device_nodes()) nodes.push_back(std::move(node));
  return json_response(nodes);
}

HttpResponse handle_network_register(RequestContext& ctx) {
  if (auto refusal = refuse_unless_node_or_peer(ctx)) return *refusal;
  if (auto refusal = read_json_body(ctx)) return *refusal;
  const auto result = upsert_lan_node(ctx.body_as<json>());
  switch (result.outcome) {
    case UpsertOutcome::stored:
      return json_response(json{{"device_id", result.device_id}, {"status", "registered"}});
    case UpsertOutcome::device_id_too_long:
      return error_response(400, "device_id is too long");
    case UpsertOutcome::no_device_id:
      break;
  }
  return error_response(400, "device_id is required");
}

HttpResponse handle_network_announce(RequestContext& ctx) {
  if (auto refusal = refuse_unless_node_or_peer(ctx)) return *refusal;
  if (auto refusal = read_json_body(ctx)) return *refusal;
  const json& body = ctx.body_as<json>();
  if (body.is_object())
    if (const auto id = body.find("device_id"); id != body.end() && id->is_string()) touch_lan_node(id->get<std::string>());
  return json_response(json{{"status", "acknowledged"}});
}

HttpResponse handle_network_discover(RequestContext& ctx) {
  if (auto refusal = refuse_unless_node_or_peer(ctx)) return *refusal;
  return json_response(snapshot_lan_nodes());
}

void install_discovery_hooks() {
  auth::set_clear_cached_device_ids(clear_cached_device_ids);
}

}  // namespace tessary::discovery
