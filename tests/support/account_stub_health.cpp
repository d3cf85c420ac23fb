// Health.

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "account_stub.h"

namespace tessary::test {

// Needs no bearer token. The handler captures nothing, since it uses only static members; the stub
// serves just for registering the route.
void register_health_routes(AccountStub& stub) {
  stub.route("GET", "/health", [](const httplib::Request&, httplib::Response& res) {
    AccountStub::reply_json(
        res, 200, {{"status", "ok"}, {"service", "tessary-account-stub"}, {"time", AccountStub::now_seconds()}});
  });
}

}  // namespace tessary::test
