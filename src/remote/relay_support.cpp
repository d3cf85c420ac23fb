#include "remote/relay_support.h"

#include "remote/relay.h"
#include "util/encoding.h"
#include "util/json_store.h"

namespace tessary::remote {

namespace relay {

OrApiError<std::unique_ptr<util::HttpStream>> send(util::HttpRequest request, const PeerAddress& address,
                                                   const std::string& path, const QueryPairs& pairs) {
  request.url = peer_url(address, pairs.empty() ? path : path + "?" + encode_query(pairs));
  request.on_body = nullptr;
  auto reply = util::open_http_stream(request);
  if (!reply) return peer_unreachable_error(address);
  return std::move(reply.value());
}

std::optional<nlohmann::json> read_json(util::HttpStream& reply) {
  auto body = reply.read_all(PEER_REPLY_LIMIT);
  if (!body) return std::nullopt;
  return util::parse_json_strict(*body);
}

}  // namespace relay

std::string encode_path_segment(std::string_view name) { return util::percent_encode(name); }

bool is_relayable_name(std::string_view name) { return !name.empty() && name != "." && name != ".."; }

QueryPairs relayed_file_query(const util::HttpRequest& client, const PeerAddress& address, const std::string& device_id,
                              const server::RemoteFilesQuery& query) {
  PeerFolderInfo folder;
  if (query.folder_id) folder = lookup_peer_folder(client, address, device_id, *query.folder_id);
  QueryPairs pairs = peer_query_pairs(client, device_id);
  if (folder.path) pairs.emplace_back("folder", *folder.path);
  if (folder.is_public) pairs.emplace_back("public", "true");
  if (query.folder_id) pairs.emplace_back("folder_id", *query.folder_id);
  if (query.subpath) pairs.emplace_back("subpath", *query.subpath);
  if (query.password) pairs.emplace_back("password", *query.password);
  return pairs;
}

PeerFolderInfo lookup_peer_folder(const util::HttpRequest& client, const PeerAddress& address,
                                  const std::string& device_id, const std::string& folder_id) {
  util::HttpRequest request = client;
  request.method = "GET";
  auto reply = relay::send(request, address, "/api/folders", peer_query_pairs(client, device_id));
  if (!reply) return {};
  const auto body = relay::read_json(**reply);  // whatever the status
  if (!body || !body->is_object()) return {};
  const auto folders = body->find("shared_folders");
  if (folders == body->end() || !folders->is_object()) return {};
  const auto folder = folders->find(folder_id);
  if (folder == folders->end()) return {};

  PeerFolderInfo info;
  if (folder->is_object()) {
    if (const auto path = folder->find("path"); path != folder->end() && path->is_string())
      info.path = path->get<std::string>();
    if (const auto permissions = folder->find("permissions");
        permissions != folder->end() && permissions->is_object()) {
      const auto type = permissions->find("type");
      info.is_public =
          type != permissions->end() && type->is_string() && (*type == "public" || *type == "account_wide");
    }
  }
  return info;
}

}  // namespace tessary::remote
