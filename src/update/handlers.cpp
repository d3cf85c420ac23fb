#include "update/handlers.h"

#include <nlohmann/json.hpp>

#include "update/update_state.h"

namespace tessary::update {

// Any caller may read it: versions, notes and failure texts of the updater, nothing that changes state.
server::HttpResponse handle_update_status(server::RequestContext&) {
  return server::json_response(update_status_json());
}

server::HttpResponse handle_update_check(server::RequestContext&) {
  request_update_check();
  return server::json_response(update_status_json());
}

server::HttpResponse handle_update_install(server::RequestContext&) {
  request_update_install();
  return server::json_response(nlohmann::json{{"status", "installing"}});
}

}  // namespace tessary::update
