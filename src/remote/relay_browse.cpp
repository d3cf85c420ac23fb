// Browsing another device: its folders, its network shares and the entries of one of its folders.

#include <nlohmann/json.hpp>

#include "config/data_folders.h"
#include "remote/records.h"
#include "remote/relay.h"
#include "remote/relay_support.h"
#include "server/error_response.h"

using nlohmann::json;

namespace tessary::remote {

namespace {

using server::error_response;
using server::HttpResponse;

// Whether a folder of the peer's map is open to this device; the peer filters by the id it was given, this
// is the same test again so a peer that answers with its whole map still shows only what it opens to us.
bool opens_to(const json& folder, const std::string& device_id) {
  // Closed by default: a missing member or one of the wrong type refuses the folder and raises no
  // error. The type checks must come before each lookup and comparison, since the peer may send
  // any JSON here.
  if (!folder.is_object()) return false;
  const auto permissions = folder.find("permissions");
  if (permissions == folder.end() || !permissions->is_object()) return false;
  const auto type = permissions->find("type");
  if (type == permissions->end() || !type->is_string()) return false;
  if (*type == "public" || *type == "account_wide") return true;
  // Only "shared" goes on to the device list; an unknown type is refused even if it carries
  // `allowed_devices`. With type "shared" and ["a","b"], device "b" gets in and "c" does not.
  if (*type != "shared") return false;
  const auto allowed = permissions->find("allowed_devices");
  if (allowed == permissions->end() || !allowed->is_array()) return false;
  for (const auto& id : *allowed)
    if (id.is_string() && id.get_ref<const std::string&>() == device_id) return true;
  return false;
}

// A member the peer left out becomes null, so the UI finds the key in every entry.
json member_or_null(const json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? json(nullptr) : *it;
}

// Call it only after opens_to accepted the folder: that proves it is an object with `permissions`,
// and `at` would throw without it.
json folder_entry(const std::string& id, const json& folder) {
  // Only the JSON value true counts; a missing flag, 1 or "true" all give false.
  const auto protected_flag = folder.find("password_protected");
  return json{{"folder_id", id},
              {"name", member_or_null(folder, "name")},
              {"path", member_or_null(folder, "path")},
              {"password_protected", protected_flag != folder.end() && *protected_flag == json(true)},
              {"permissions", folder.at("permissions")}};
}

// Address, client and query pairs, then one GET to `path` on the peer with `own_pairs` after the peer pairs.
OrApiError<std::unique_ptr<util::HttpStream>> peer_get(const server::RequestContext& ctx, const std::string& path,
                                                       const QueryPairs& own_pairs = {}) {
  // The address comes first, so an unlisted device is answered with 404 without asking for a
  // token.
  const std::string& device_id = ctx.param("device_id");
  auto address = resolve_peer_address(device_id);
  if (!address) return address.error();
  auto client = peer_client();
  if (!client) return client.error();
  QueryPairs pairs = peer_query_pairs(*client, device_id);
  pairs.insert(pairs.end(), own_pairs.begin(), own_pairs.end());
  client->method = "GET";
  // Success means that the peer replied, with whatever status. The body is still unread in the
  // stream, so callers check the status before they read it.
  return relay::send(*client, *address, path, pairs);
}

// BAD_RESPONSE is for a body that cannot be read or is not JSON, REMOTE_ERROR for a status that is
// not a success. The second replaces the peer's own status and text.
const ApiError BAD_RESPONSE{502, "Bad response from device"};
const ApiError REMOTE_ERROR{502, "Remote device returned an error"};

}  // namespace

// A reply that is JSON but has no `shared_folders` object gives an empty list with "success", not
// an error; only an unreadable body counts as a bad response.
HttpResponse handle_remote_folders(server::RequestContext& ctx) {
  auto reply = peer_get(ctx, "/api/folders");
  if (!reply) return reply.error().response();
  if (!relay::is_success((*reply)->status())) return REMOTE_ERROR.response();
  const auto body = relay::read_json(**reply);
  if (!body) return BAD_RESPONSE.response();

  json folders = json::array();
  // The id is fetched once, before the loop, as every folder is tested against the same one.
  const std::string self = config::local_device_id();
  if (body->is_object()) {
    const auto shared = body->find("shared_folders");
    if (shared != body->end() && shared->is_object())
      for (const auto& [id, folder] : shared->items())  // in byte order of the ids
        if (opens_to(folder, self)) folders.push_back(folder_entry(id, folder));
  }
  return server::json_response(json{{"folders", std::move(folders)}, {"status", "success"}});
}

// The list is parsed and written out again, not copied byte for byte, so a reply that is not JSON
// is stopped here. Its shape is not checked: any JSON value goes through.
HttpResponse handle_remote_smb_shares(server::RequestContext& ctx) {
  auto reply = peer_get(ctx, "/api/smb/shares-remote");
  if (!reply) return reply.error().response();
  if (!relay::is_success((*reply)->status())) return REMOTE_ERROR.response();
  auto body = relay::read_json(**reply);
  if (!body) return BAD_RESPONSE.response();
  return server::json_response(*body);
}

// The caller's `folder_id` goes to the peer under the name `folder`, with no folder lookup before
// it. The file routes built on relayed_file_query differ: they send the path the peer reports as
// `folder` and the id as `folder_id`.
HttpResponse handle_remote_files(server::RequestContext& ctx) {
  const auto& query = ctx.query_as<RemoteFilesQuery>();
  QueryPairs own;
  if (query.folder_id) own.emplace_back("folder", *query.folder_id);
  if (query.subpath) own.emplace_back("subpath", *query.subpath);
  if (query.password) own.emplace_back("password", *query.password);
  auto reply = peer_get(ctx, "/api/files", own);
  if (!reply) return reply.error().response();

  const long status = (*reply)->status();
  // Unlike the two handlers above, this one keeps the peer's status, so the UI can tell a missing
  // password (401) from a refused folder (403). A peer's 500 stays 500 here and would be 502
  // there. The texts are this device's own; the peer's error body is not read.
  switch (status) {
    case 200: {
      const auto body = relay::read_json(**reply);
      if (!body) return BAD_RESPONSE.response();
      // Two shapes are accepted: a bare array, or an object with a `files` array. Anything else,
      // such as {"files":"x"}, leaves the list empty and still answers with success.
      json files = json::array();
      if (body->is_array()) {
        files = *body;
      } else if (body->is_object()) {
        const auto inner = body->find("files");
        if (inner != body->end() && inner->is_array()) files = *inner;
      }
      return server::json_response(json{{"files", std::move(files)}, {"status", "success"}});
    }
    case 401: return error_response(401, "Password required for this folder");
    case 403: return error_response(403, "Access denied - check folder permissions");
    case 404: return error_response(404, "Folder not found");
    default: return error_response(static_cast<std::uint16_t>(status), "Failed to fetch files from remote device");
  }
}

}  // namespace tessary::remote
