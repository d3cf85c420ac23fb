#include <httplib.h>

#include <nlohmann/json.hpp>

#include "account_stub.h"

namespace tessary::test {

void register_folder_routes(AccountStub& stub) {
  // Folder-permission push: the account's bearer token and one folder's permissions document. Every push is
  // recorded by the stub (requests_to("POST", "/api/folders/sync-permissions")).
  stub.route("POST", "/api/folders/sync-permissions", [&stub](const httplib::Request& req, httplib::Response& res) {
    if (!stub.authorize(req, res)) return;
    const auto body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("device_id") || !body.contains("folder_id") ||
        !body.contains("permissions") || !body["permissions"].is_object()) {
      AccountStub::reply_detail(res, 422, "device_id, folder_id and permissions are required");
      return;
    }
    AccountStub::reply_json(res, 200, {{"status", "ok"}, {"folder_id", body["folder_id"]}});
  });
}

}  // namespace tessary::test
