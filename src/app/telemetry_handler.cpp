// POST /api/telemetry/error: errors the web UI caught, passed on as error reports.

#include "app/handlers.h"
#include "lib/error_reports.h"

namespace tessary::app {

using namespace server;

namespace {

// The member when it is a JSON string; anything else (also a body that is not an object) is the empty text.
std::string text_member(const nlohmann::json& body, const char* key) {
  if (!body.is_object()) return {};
  const auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

HttpResponse handle_telemetry_error(RequestContext& ctx) {
  const auto& body = ctx.body_as<nlohmann::json>();
  lib::report_error("desktop", text_member(body, "kind"), text_member(body, "message"), text_member(body, "stack"),
                    text_member(body, "route"));
  return empty_response(204);
}

}  // namespace tessary::app
