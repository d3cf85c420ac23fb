// Changing files on another device: sending it one file or a folder tree, and deleting one of its files.
//
// Uploads are relayed as they arrive: the request to the peer starts with the browser's first file part and
// each piece of the form goes on as soon as it is read, so this device holds one piece at a time whatever the
// size, and receiving and sending overlap. The small fields the peer wants after the files ("sender_name",
// "folder_id") go last, so one that the browser sends after its file still arrives in time. An upload that
// breaks off (the browser's form cut or unreadable, a later "file" part replacing one already under way) breaks
// the peer's request off too: the peer sees a body without its end and keeps nothing of it.

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "config/data_folders.h"
#include "config/settings.h"
#include "remote/records.h"
#include "remote/relay.h"
#include "remote/relay_support.h"
#include "server/error_response.h"
#include "server/multipart.h"
#include "util/encoding.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace tessary::remote {

namespace {

using server::error_response;
using server::FormError;
using server::FormPart;
using server::HttpResponse;
using server::PartStore;

fs::path spool_dir() { return config::data_dir() / "tmp"; }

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

// Parts the relay keeps: "folder_id" as every form reader keeps a field; the file parts are streamed.
PartStore kept_field(const FormPart& part) { return part.is_file() ? PartStore::spool : PartStore::memory; }

// A parameter value of a part header: quoted, with '"' and '\' escaped by a backslash (as this system's form
// reader takes them back) and control characters written as %XX so none reaches the header.
std::string header_param(std::string_view text) {
  std::string out = "\"";
  for (const char c : header_safe_name(text)) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The multipart body going to the peer, written piece by piece.
class OutgoingForm {
 public:
  std::string content_type() const { return "multipart/form-data; boundary=" + boundary_; }
  // What opens a part (and closes the one before it); a file part carries no content type of its own.
  std::string part_head(std::string_view name, const std::optional<std::string>& filename = std::nullopt) {
    std::string head = first_ ? "--" : "\r\n--";
    first_ = false;
    head += boundary_ + "\r\nContent-Disposition: form-data; name=" + header_param(name);
    if (filename) head += "; filename=" + header_param(*filename);
    return head + "\r\n\r\n";
  }
  std::string field(std::string_view name, const std::string& value) { return part_head(name) + value; }
  std::string closing() const { return "\r\n--" + boundary_ + "--\r\n"; }

 private:
  std::string boundary_ = "------------------------" + util::random_hex(16);
  bool first_ = true;
};

// The request to the peer, its body written while the browser's form arrives.
class PeerRequest {
 public:
  PeerRequest(const std::string& device_id, const PeerAddress& address, std::string path)
      : device_id_(device_id), address_(address), path_(std::move(path)) {}

  bool is_open() const { return upload_ != nullptr; }

  // Starts the POST (a capability token is fetched for it); the refusal when it cannot start.
  std::optional<HttpResponse> open(const std::string& content_type) {
    auto client = peer_transfer_client();
    if (!client) return client.error().response();
    const QueryPairs pairs = peer_query_pairs(*client, device_id_);
    client->method = "POST";
    client->headers.emplace_back("Content-Type", content_type);
    client->url = peer_url(address_, path_ + "?" + encode_query(pairs));
    auto upload = util::open_http_upload(*client);
    if (!upload) return peer_unreachable_error(address_).response();
    upload_ = std::move(upload.value());
    return std::nullopt;
  }

  // False when the peer takes no more (it has answered, or the request failed): `finish` tells which.
  bool write(std::string_view bytes) { return upload_->write(bytes); }

  // The peer's reply once the body has ended (or the peer stopped taking it); a failure before the reply is the
  // unreachable answer.
  OrApiError<std::unique_ptr<util::HttpStream>> finish() {
    auto reply = upload_->finish();
    upload_.reset();
    if (!reply) return peer_unreachable_error(address_);
    return std::move(reply.value());
  }

  void abort() { upload_.reset(); }  // the peer sees a cut body

 private:
  const std::string& device_id_;
  const PeerAddress& address_;
  std::string path_;
  std::unique_ptr<util::HttpUpload> upload_;
};

// Reads the browser's form with `options` (whose callbacks feed `peer`). On a failure, the answer: `refusal`
// when this side stopped the reading, the peer's reply through `answer` when the peer stopped taking the body,
// else the form's own refusal (the peer's request broken off).
template <class Answer>
Result<server::Form, HttpResponse> read_relayed_form(server::RequestContext& ctx, const server::FormOptions& options,
                                                     PeerRequest& peer, std::optional<HttpResponse>& refusal,
                                                     Answer answer) {
  auto form = server::read_form(ctx.request, options);
  if (form) return std::move(*form);
  if (refusal) return std::move(*refusal);
  if (form.error().kind == FormError::Kind::stopped && peer.is_open()) return answer(peer.finish());
  peer.abort();
  return server::upload_form_refusal(form.error());
}

HttpResponse upload_answer(OrApiError<std::unique_ptr<util::HttpStream>> reply, const std::string& device_id,
                           const std::string& filename) {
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

HttpResponse folder_upload_answer(OrApiError<std::unique_ptr<util::HttpStream>> reply) {
  if (!reply) return reply.error().response();
  if (!relay::is_success((*reply)->status())) return error_response(502, "Remote device rejected the folder upload");
  if (auto body = relay::read_json(**reply)) return server::json_response(*body);
  return server::json_response(json{{"status", "uploaded"}});
}

}  // namespace

HttpResponse handle_remote_upload(server::RequestContext& ctx) {
  const std::string& device_id = ctx.param("device_id");
  auto address = resolve_peer_address(device_id);  // before the body is read
  if (!address) return address.error().response();
  const bool mobile = is_mobile_device(device_id);

  PeerRequest peer(device_id, *address, "/api/upload");
  OutgoingForm out;
  Base64Pieces base64;
  std::optional<std::string> filename;  // of the last "file" part
  std::optional<HttpResponse> refusal;
  server::FormOptions options;
  options.spool_dir = spool_dir();
  options.store = [&](const FormPart& part) {
    if (part.name == "folder_id") return kept_field(part);
    if (part.name != "file") return PartStore::discard;
    // The last "file" part wins, name and bytes together: one already under way is broken off.
    peer.abort();
    filename = part.filename;
    if (!filename || filename->empty()) return PartStore::discard;
    out = OutgoingForm();
    base64 = Base64Pieces();
    if ((refusal = peer.open(mobile ? "application/json" : out.content_type()))) return PartStore::stop;
    return peer.write(mobile ? "{\"data\":\"" : out.part_head("file", filename)) ? PartStore::stream : PartStore::stop;
  };
  options.on_stream_data = [&](std::string_view bytes) {
    return mobile ? peer.write(base64.add(bytes)) : peer.write(bytes);
  };
  const auto answer = [&](OrApiError<std::unique_ptr<util::HttpStream>> reply) {
    return upload_answer(std::move(reply), device_id, filename.value_or(""));
  };
  auto form = read_relayed_form(ctx, options, peer, refusal, answer);
  if (!form) return std::move(form.error());
  if (!peer.is_open()) return error_response(400, "No file provided");

  const auto folder_id = folder_id_of(*form);
  if (mobile) {
    std::map<std::string, std::string> fields;
    if (folder_id) fields.emplace("folder_id", *folder_id);
    peer.write(base64.end() + mobile_body_after_data(*filename, fields));  // a refusal shows in the reply
  } else {
    std::string tail = out.field("sender_name", config::effective_device_name());
    if (folder_id) tail += out.field("folder_id", *folder_id);
    peer.write(tail + out.closing());
  }
  return answer(peer.finish());
}

HttpResponse handle_remote_upload_folder(server::RequestContext& ctx) {
  const std::string& device_id = ctx.param("device_id");
  auto address = resolve_peer_address(device_id);
  if (!address) return address.error().response();

  PeerRequest peer(device_id, *address, "/api/upload-folder");
  OutgoingForm out;
  std::optional<HttpResponse> refusal;
  server::FormOptions options;
  options.spool_dir = spool_dir();
  options.store = [&](const FormPart& part) {
    if (part.name == "folder_id") return kept_field(part);
    // The file name is the path relative to the folder sent; the peer checks it.
    if ((part.name != "files[]" && part.name != "files") || part.filename.value_or("").empty())
      return PartStore::discard;
    if (!peer.is_open() && (refusal = peer.open(out.content_type()))) return PartStore::stop;
    return peer.write(out.part_head("files[]", part.filename)) ? PartStore::stream : PartStore::stop;
  };
  options.on_stream_data = [&](std::string_view bytes) { return peer.write(bytes); };
  auto form = read_relayed_form(ctx, options, peer, refusal, folder_upload_answer);
  if (!form) return std::move(form.error());
  if (!peer.is_open()) return error_response(400, "No files provided");

  std::string tail;
  if (const auto folder_id = folder_id_of(*form)) tail = out.field("folder_id", *folder_id);
  peer.write(tail + out.closing());
  return folder_upload_answer(peer.finish());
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
