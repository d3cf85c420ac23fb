// Capability tokens: the verifying key, and tokens for the devices of the caller's own account.

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "account_stub.h"

using nlohmann::json;

namespace tessary::test {

namespace {
constexpr std::chrono::seconds TOKEN_LIFETIME{300};
}

void register_access_routes(AccountStub& stub) {
  stub.route("GET", "/api/access/pubkey", [&stub](const httplib::Request&, httplib::Response& res) {
    AccountStub::reply_json(res, 200, json{{"algorithm", "Ed25519"}, {"public_key", stub.public_key_text()}});
  });

  stub.route("POST", "/api/access/token", [&stub](const httplib::Request& req, httplib::Response& res) {
    const auto email = stub.authorize(req, res);
    if (!email) return;
    const json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("target_device_id") || !body["target_device_id"].is_string() ||
        body["target_device_id"].get<std::string>().empty())
      return AccountStub::reply_detail(res, 422, "target_device_id is required");
    const std::string scope =
        body.contains("scope") && body["scope"].is_string() ? body["scope"].get<std::string>() : "read";
    if (scope != "read") return AccountStub::reply_detail(res, 422, "Unknown scope");
    const std::string target = body["target_device_id"].get<std::string>();
    // Only a device of the caller's own account: a token for anyone else's device is never issued.
    bool own = false;
    for (const auto& device : stub.devices(*email)) own = own || device.value("device_id", "") == target;
    if (!own) return AccountStub::reply_detail(res, 403, "That device is not in your account");
    const std::string token = stub.capability_token_for(target, TOKEN_LIFETIME, stub.account(*email)->user_id);
    AccountStub::reply_json(res, 200, json{{"expires_in", TOKEN_LIFETIME.count()}, {"token", token}});
  });
}

}  // namespace tessary::test
