// Changing files on another device: sending it one file or a folder tree, and deleting one of its files.
//
// The browser's form is read first (file parts spooled to private temporary files by the form reader), then
// sent on from those files, so an upload of any size passes with bounded memory.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <variant>

#include "config/data_folders.h"
#include "config/settings.h"
#include "remote/relay.h"
#include "remote/relay_support.h"
#include "server/error_response.h"
#include "server/multipart.h"
#include "server/query_records.h"
#include "util/encoding.h"
#include "util/json_store.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace tessary::remote {

namespace {

using server::error_response;
using server::FormPart;
using server::HttpResponse;

constexpr std::size_t BASE64_CHUNK = 3 * 256 * 1024;  // a multiple of 3: no padding inside the text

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

// A file name as it goes into a part header: control characters written as %XX (as browsers write line
// breaks), so none reaches the header; everything else unchanged.
std::string header_safe_name(std::string_view name) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      out += '%';
      out += HEX[byte >> 4];
      out += HEX[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out;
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

// A private temporary file, removed with its holder.
class TempFile {
 public:
  static Result<TempFile> create() {
    util::ensure_private_dir(spool_dir());
    std::string tmpl = (spool_dir() / ".relay-XXXXXX").string();
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return error(std::strerror(errno));
    ::close(fd);
    return TempFile(tmpl);
  }
  TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    std::error_code ec;
    if (!path_.empty()) fs::remove(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit TempFile(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

std::string json_text(const std::string& value) {
  return json(value).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Writes the document that carries one file to a mobile device, keys in byte order, the file's bytes as
// standard padded base64, streamed from the spooled part so the file is never held whole.
Result<void> write_mobile_body(const fs::path& to, const FormPart& file, const std::optional<std::string>& folder_id) {
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  if (!out) return error("cannot write the request body");
  out << "{\"data\":\"";
  if (file.is_file() && !file.spool.empty()) {
    std::ifstream in(file.spool, std::ios::binary);
    if (!in) return error("cannot read the spooled part");
    std::string chunk(BASE64_CHUNK, '\0');
    while (in) {
      in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      const auto got = static_cast<std::size_t>(in.gcount());
      if (got > 0) out << util::base64_encode(std::string_view(chunk.data(), got));
    }
    if (in.bad()) return error("cannot read the spooled part");
  } else {
    out << util::base64_encode(file.text);
  }
  out << "\",\"filename\":" << json_text(file.filename.value_or(""));
  if (folder_id) out << ",\"folder_id\":" << json_text(*folder_id);
  out << ",\"sender_id\":" << json_text(config::local_device_id());
  out << ",\"sender_name\":" << json_text(config::effective_device_name()) << "}";
  out.flush();
  if (!out) return error("cannot write the request body");
  return ok();
}

bool is_mobile_device(const std::string& device_id) { return device_id.starts_with("mobile_"); }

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
    auto made = TempFile::create();
    if (!made) return error_response(500, "Write failed: " + made.error());
    mobile_body.emplace(std::move(*made));
    if (auto written = write_mobile_body(mobile_body->path(), *file, folder_id); !written)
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
  const auto& query = ctx.query_as<server::RemoteFilesQuery>();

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
