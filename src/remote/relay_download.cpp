// Downloading from another device: one file, or one folder as a zip archive the peer builds. The peer's body
// is relayed as it arrives; a body that breaks off ends this reply without its proper end, so the caller
// (the save operation) never takes a cut file for a whole one.

#include <memory>

#include "files/download.h"
#include "remote/records.h"
#include "remote/relay.h"
#include "remote/relay_support.h"
#include "server/error_response.h"

namespace tessary::remote {

namespace {

using server::error_response;
using server::HttpResponse;

struct DownloadRoute {
  const char* param;        // the path parameter naming the file or folder
  const char* peer_prefix;  // peer path before the encoded name
  const char* peer_suffix;  // and after it
  const char* content_type;
  const char* attachment_suffix;
  const char* invalid_name;  // refusal of a name that cannot travel as a segment
  const char* not_found;     // any non-2xx answer of the peer
};

constexpr DownloadRoute FILE_ROUTE{"filename",
                                   "/api/files/",
                                   "",
                                   "application/octet-stream",
                                   "",
                                   "Invalid filename",
                                   "File not found on remote device"};
constexpr DownloadRoute FOLDER_ROUTE{"foldername",
                                     "/api/folders/",
                                     "/download",
                                     "application/zip",
                                     ".zip",
                                     "Invalid folder name",
                                     "Folder not found on remote device"};

std::optional<std::uint64_t> announced_length(const util::HttpStream& reply) {
  if (reply.header("transfer-encoding")) return std::nullopt;  // a chunked body's length is its own
  const auto text = reply.header("content-length");
  if (!text || text->empty() || text->size() > 19 || text->find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::stoull(*text);
}

HttpResponse relay_download(server::RequestContext& ctx, const DownloadRoute& route) {
  const std::string& device_id = ctx.param("device_id");
  const std::string& name = ctx.param(route.param);
  if (!is_relayable_name(name)) return error_response(400, route.invalid_name);
  const auto& query = ctx.query_as<RemoteFilesQuery>();

  auto address = resolve_peer_address(device_id);
  if (!address) return address.error().response();
  // Files and archives alike get the long time-out: it bounds the whole transfer, body included.
  auto client = peer_transfer_client();
  if (!client) return client.error().response();
  client->method = "GET";

  const QueryPairs pairs = relayed_file_query(*client, *address, device_id, query);

  const std::string path = std::string(route.peer_prefix) + encode_path_segment(name) + route.peer_suffix;
  auto reply = relay::send(*client, *address, path, pairs);
  if (!reply) return reply.error().response();
  if (!relay::is_success((*reply)->status())) return error_response(404, route.not_found);

  std::shared_ptr<util::HttpStream> peer = std::move(reply.value());
  HttpResponse response;
  response.status = 200;
  response.headers.set("content-type", route.content_type);
  // Quotes and control characters are left out of the name: the header can be neither cut nor split.
  response.headers.set("content-disposition", files::attachment_disposition(name + route.attachment_suffix));
  // The body goes out with the length the peer announced (a cut then shows as a short body), else chunked
  // (a cut shows as a missing end); either way the caller cannot take a cut body for a whole one.
  server::StreamBody body;
  body.length = announced_length(*peer);
  body.write = [peer](const std::function<bool(std::string_view)>& sink) { return peer->read_body(sink).ok(); };
  // A body of announced length may also leave the peer's connection for the caller's without passing through
  // this process (the transport splices it); the peer's deadline comes along.
  if (body.length) {
    body.take_socket = [peer, total = *body.length]() -> std::optional<server::SocketSpan> {
      auto taken = peer->take_body(total);
      if (!taken) return std::nullopt;
      return server::SocketSpan{std::move(taken->arrived), std::move(taken->connection), taken->left, taken->deadline};
    };
  }
  response.stream = std::move(body);
  return response;
}

}  // namespace

HttpResponse handle_remote_file_download(server::RequestContext& ctx) { return relay_download(ctx, FILE_ROUTE); }

HttpResponse handle_remote_folder_download(server::RequestContext& ctx) { return relay_download(ctx, FOLDER_ROUTE); }

}  // namespace tessary::remote
