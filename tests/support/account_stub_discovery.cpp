// Discovery: the account's device list as the account sync reads it, and the location reports that keep each
// device's addresses current.

#include <httplib.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "account_stub.h"

using nlohmann::json;

namespace tessary::test {

namespace {

std::string utc_now_text() {
  const std::time_t now = static_cast<std::time_t>(AccountStub::now_seconds());
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

}  // namespace

void register_discovery_routes(AccountStub& stub) {
  stub.route("GET", "/api/discovery/devices", [&stub](const httplib::Request& req, httplib::Response& res) {
    const auto email = stub.authorize(req, res);
    if (!email) return;
    AccountStub::reply_json(res, 200, json{{"devices", stub.devices(*email)}});
  });

  // A report names the device and where it listens; the device joins the caller's account when it is new. A
  // report without `vpn_ip` means the device has none now.
  stub.route("POST", "/api/discovery/update-device-location",
             [&stub](const httplib::Request& req, httplib::Response& res) {
               const auto email = stub.authorize(req, res);
               if (!email) return;
               const json body = json::parse(req.body, nullptr, false);
               if (!body.is_object() || !body.contains("device_id") || !body["device_id"].is_string() ||
                   body["device_id"].get<std::string>().empty())
                 return AccountStub::reply_detail(res, 422, "device_id is required");
               const std::string id = body["device_id"].get<std::string>();
               json device = stub.device(*email, id).value_or(json{{"device_id", id}});
               for (const char* key : {"ip_address", "port", "vpn_ip"}) {
                 if (body.contains(key) && !body[key].is_null())
                   device[key] = body[key];
                 else
                   device.erase(key);
               }
               device["last_seen"] = utc_now_text();
               device["status"] = "online";
               stub.add_device(*email, device);
               AccountStub::reply_json(res, 200, json{{"status", "ok"}});
             });
}

}  // namespace tessary::test
