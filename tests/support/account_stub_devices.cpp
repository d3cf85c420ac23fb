// The account's device list: listing, removal (two-factor elevation first when the account has it on) and
// rename.

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "account_stub.h"
#include "util/encoding.h"

using nlohmann::json;

namespace tessary::test {

void register_device_routes(AccountStub& stub) {
  stub.route("GET", "/api/devices", [&stub](const httplib::Request& req, httplib::Response& res) {
    const auto email = stub.authorize(req, res);
    if (!email) return;
    AccountStub::reply_json(res, 200, json{{"devices", stub.devices(*email)}});
  });

  // The id is one path segment of the request as sent: an id with an encoded '/' stays one id.
  stub.route("DELETE", R"(/api/devices/(.+))", [&stub](const httplib::Request& req, httplib::Response& res) {
    const auto email = stub.authorize(req, res);
    if (!email) return;
    const std::string prefix = "/api/devices/";
    std::string raw = req.target.substr(0, req.target.find('?'));
    raw = raw.starts_with(prefix) ? raw.substr(prefix.size()) : std::string();
    if (raw.empty() || raw.find('/') != std::string::npos)
      return AccountStub::reply_detail(res, 404, "Device not found");
    const std::string device_id = util::percent_decode(raw);

    const auto account = stub.account(*email);
    const bool elevated = account->elevated_until > AccountStub::now_seconds() ||
                          (req.has_param("code") && req.get_param_value("code") == account->two_factor_code);
    if (account->two_factor && !elevated) return AccountStub::reply_detail(res, 403, "Two-factor elevation required");

    bool removed = false;
    stub.update_account(*email, [&](StubAccount& a) {
      removed = std::erase_if(a.devices, [&](const json& d) { return d.value("device_id", "") == device_id; }) > 0;
    });
    if (!removed) return AccountStub::reply_detail(res, 404, "Device not found");
    res.status = 204;  // no body, as the real server answers a removal
  });

  // Device rename: a bearer token and {"display_name": non-empty text}. Any bearer token is taken, so a node
  // can be tested without an account here; a known token also renames the account's device.
  stub.route("PATCH", R"(/api/devices/([^/]+)/name)", [&stub](const httplib::Request& req, httplib::Response& res) {
    const std::string auth = req.get_header_value("Authorization");
    if (!auth.starts_with("Bearer ") || auth.size() == 7)
      return AccountStub::reply_detail(res, 401, "Not authenticated");
    const auto body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("display_name") || !body["display_name"].is_string() ||
        body["display_name"].get<std::string>().empty())
      return AccountStub::reply_detail(res, 422, "display_name is required");
    const std::string device_id = req.matches[1].str();
    if (const auto email = stub.account_for_header(auth))
      stub.update_account(*email, [&](StubAccount& a) {
        for (auto& d : a.devices)
          if (d.value("device_id", "") == device_id) d["device_name"] = body["display_name"];
      });
    AccountStub::reply_json(res, 200, json{{"device_id", device_id}, {"display_name", body["display_name"]}});
  });
}

}  // namespace tessary::test
