// Two-factor status and elevation. An account with two-factor on must elevate (a code, valid five minutes)
// before it may remove devices.

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "account_stub.h"

using nlohmann::json;

namespace tessary::test {

namespace {
// In seconds, added to now_seconds(). Elevating at 1000 gives an end of 1300: still elevated at
// 1299, no longer at 1300, because the comparison is strict.
constexpr std::int64_t ELEVATION = 300;
}

void register_two_factor_routes(AccountStub& stub) {
  stub.route("GET", "/api/2fa/status", [&stub](const httplib::Request& req, httplib::Response& res) {
    const auto email = stub.authorize(req, res);
    if (!email) return;
    const auto account = stub.account(*email);
    // An end time that has passed is reported as null, the same as having no elevation, so a
    // client never sees a stale deadline.
    const bool elevated = account->elevated_until > AccountStub::now_seconds();
    AccountStub::reply_json(res, 200,
                            json{{"enabled", account->two_factor},
                                 {"elevated", elevated},
                                 {"elevated_until", elevated ? json(account->elevated_until) : json(nullptr)}});
  });

  stub.route("POST", "/api/2fa/elevate", [&stub](const httplib::Request& req, httplib::Response& res) {
    const auto email = stub.authorize(req, res);
    if (!email) return;
    const json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("code") || !body["code"].is_string())
      return AccountStub::reply_detail(res, 422, "code is required");
    const auto account = stub.account(*email);
    // Tested before the code is compared, so a code still stored on an account with two-factor off
    // cannot elevate it.
    if (!account->two_factor) return AccountStub::reply_detail(res, 400, "Two-factor authentication is not enabled");
    if (body["code"].get<std::string>() != account->two_factor_code)
      return AccountStub::reply_detail(res, 400, "Invalid code");
    const std::int64_t until = AccountStub::now_seconds() + ELEVATION;
    // Stores an absolute end time, which device removal later compares with the clock. Elevating
    // again replaces it with a fresh 300 seconds from now; the periods do not add up.
    stub.update_account(*email, [&](StubAccount& a) { a.elevated_until = until; });
    AccountStub::reply_json(res, 200, json{{"elevated", true}, {"elevated_until", until}});
  });
}

}  // namespace tessary::test
