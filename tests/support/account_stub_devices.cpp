#include <httplib.h>

#include <nlohmann/json.hpp>

#include "account_stub.h"

namespace tessary::test {

void register_device_routes(AccountStub& stub) {
  // Device rename: a bearer token and {"display_name": non-empty text}.
  stub.route("PATCH", R"(/api/devices/([^/]+)/name)", [](const httplib::Request& req, httplib::Response& res) {
    const std::string auth = req.get_header_value("Authorization");
    if (!auth.starts_with("Bearer ") || auth.size() == 7) {
      res.status = 401;
      res.set_content("{\"detail\":\"Not authenticated\"}", "application/json");
      return;
    }
    const auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("display_name") || !body["display_name"].is_string() ||
        body["display_name"].get<std::string>().empty()) {
      res.status = 422;
      res.set_content("{\"detail\":\"display_name is required\"}", "application/json");
      return;
    }
    res.set_content(nlohmann::json{{"device_id", req.matches[1].str()}, {"display_name", body["display_name"]}}.dump(),
                    "application/json");
  });

}

}  // namespace tessary::test
