// Changing files on another device: sending it one file or a folder tree, and deleting one of its files.
//
// The browser's form is read first (file parts spooled to private temporary files by the form reader), then
// sent on from those files, so an upload of any size passes with bounded memory.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <variant>

#include "config/data_folders.h"
#include "config/settings.h"
#include "remote/records.h"
#include "remote/relay.h"
#include "remote/relay_support.h"
#include "server/error_response.h"
#include "server/multipart.h"
#include "util/encoding.h"
#include "util/json_store.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace tessary::remote {

namespace {

using server::error_response;
using server::FormPart;
using server::HttpResponse;

fs::path spool_dir() { return config::data_dir() / "tmp"; }

Result<server::Form, HttpResponse> read_browser_form(const server::RequestContext& ctx) {
  return server::read_upload_form(ctx.request, spool_dir());
}

// The last "folder_id" part decides; an empty or unreadable one means no folder.
std::optional<std::string> folder_id_of(const server::Form& form) {
  std::optional<std::string> folder_id;
  for (const auto& part : form.parts)
    if (part.name == "folder_id") {
      folder_id = part.field_text();
      if (folder_id && folder_id->empty()) folder_id.reset();
    }
  return folder_id;
}

util::MultipartPart file_part(const char* name, const FormPart& part) {
  util::MultipartPart out;
  out.name = name;
  if (part.is_file() && !part.spool.empty())
    out.file = part.spool;
  else
    out.data = part.text;
  out.filename = header_safe_name(part.filename.value_or(""));
  return out;
}

util::MultipartPart text_part(const char* name, std::string value) {
  util::MultipartPart out;
  out.name = name;
  out.data = std::move(value);
  return out;
}

}  // namespace

HttpResponse handle_remote_upload(server::RequestContext& ctx) {
  const std::string& device_id = ctx.param("device_id");
  auto address = resolve_peer_address(device_id);  // before the body is read
  if (!address) return address.error().response();

  auto read = read_browser_form(ctx);
  if (!read) return std::move(read.error());
  const server::Form& form = *read;
  const FormPart* file = nullptr;
  for (const auto& part : form.parts)
    if (part.name == "file") file = &part;  // the last one, name and bytes together
  const auto folder_id = folder_id_of(form);
  if (file == nullptr || !file->filename || file->filename->empty()) return error_response(400, "No file provided");
  const std::string filename = *file->filename;

  auto client = peer_transfer_client();
  if (!client) return client.error().response();
  // The token is asked for on the bare client: the template must not carry the upload yet.
  const QueryPairs pairs = peer_query_pairs(*client, device_id);
  client->method = "POST";
  std::optional<TempFile> mobile_body;  // lives until the request is sent
  if (is_mobile_device(device_id)) {
    auto made = TempFile::create(spool_dir());
    if (!made) return error_response(500, "Write failed: " + made.error());
    mobile_body.emplace(std::move(*made));
    std::map<std::string, std::string> fields;
    if (folder_id) fields.emplace("folder_id", *folder_id);
    if (auto written = write_mobile_body(mobile_body->path(), *file, fields); !written)
      return error_response(500, "Write failed: " + written.error());
    client->headers.emplace_back("Content-Type", "application/json");
    client->body_file = mobile_body->path();
  } else {
    client->multipart.push_back(file_part("file", *file));
    client->multipart.push_back(text_part("sender_name", config::effective_device_name()));
    if (folder_id) client->multipart.push_back(text_part("folder_id", *folder_id));
    client->multipart_backslash_escape = true;
  }

  auto reply = relay::send(*client, *address, "/api/upload", pairs);
  if (!reply) return reply.error().response();
  const long status = (*reply)->status();
  if (relay::is_success(status))
    return server::json_response(json{{"destination", device_id}, {"filename", filename}, {"status", "uploaded"}});
  if (status == 403) {
    // The peer's own reason reaches the user (for instance that it does not accept incoming files).
    const auto body = relay::read_json(**reply);
    if (body && body->is_object())
      if (const auto text = body->find("error"); text != body->end() && text->is_string())
        return error_response(403, text->get<std::string>());
    return error_response(403, "This device isn't accepting files");
  }
  return error_response(502, "Remote device rejected the upload");
}

HttpResponse handle_remote_upload_folder(server::RequestContext& ctx) {
  const std::string& device_id = ctx.param("device_id");
  auto address = resolve_peer_address(device_id);
  if (!address) return address.error().response();

  auto read = read_browser_form(ctx);
  if (!read) return std::move(read.error());
  const server::Form& form = *read;
  std::vector<util::MultipartPart> parts;
  for (const auto& part : form.parts) {
    if (part.name != "files[]" && part.name != "files") continue;
    // The file name is the path relative to the folder sent; the peer checks it.
    if (part.filename.value_or("").empty()) continue;
    parts.push_back(file_part("files[]", part));
  }
  if (parts.empty()) return error_response(400, "No files provided");
  if (const auto folder_id = folder_id_of(form)) parts.push_back(text_part("folder_id", *folder_id));

  auto client = peer_transfer_client();
  if (!client) return client.error().response();
  const QueryPairs pairs = peer_query_pairs(*client, device_id);
  client->method = "POST";
  client->multipart = std::move(parts);
  client->multipart_backslash_escape = true;
  auto reply = relay::send(*client, *address, "/api/upload-folder", pairs);
  if (!reply) return reply.error().response();
  if (!relay::is_success((*reply)->status())) return error_response(502, "Remote device rejected the folder upload");
  if (auto body = relay::read_json(**reply)) return server::json_response(*body);
  return server::json_response(json{{"status", "uploaded"}});
}

HttpResponse handle_remote_file_delete(server::RequestContext& ctx) {
  const std::string& device_id = ctx.param("device_id");
  const std::string& filename = ctx.param("filename");
  if (!is_relayable_name(filename)) return error_response(400, "Invalid filename");
  const auto& query = ctx.query_as<RemoteFilesQuery>();

  auto address = resolve_peer_address(device_id);
  if (!address) return address.error().response();
  auto client = peer_client();
  if (!client) return client.error().response();

  const QueryPairs pairs = relayed_file_query(*client, *address, device_id, query);

  client->method = "DELETE";
  auto reply = relay::send(*client, *address, "/api/files/" + encode_path_segment(filename), pairs);
  if (!reply) return reply.error().response();
  switch (const long status = (*reply)->status()) {
    case 200: return server::json_response(json{{"message", "File deleted successfully"}, {"status", "success"}});
    case 403: return error_response(403, "Delete permission denied");
    case 404: return error_response(404, "File not found on remote device");
    case 405: return error_response(405, "Delete not supported on this device");
    default: return error_response(static_cast<std::uint16_t>(status), "Failed to delete file on remote device");
  }
}

}  // namespace tessary::remote
