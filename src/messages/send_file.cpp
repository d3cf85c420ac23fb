// Sending one file into a conversation, and serving the files of file messages to this device's UI.
//
// The file part is spooled to a private temporary file by the form reader; the local copy is copied from it
// and every upload streams from it, so a file never sits in memory whole.

#include <cctype>
#include <map>

#include "auth/account_client.h"
#include "auth/account_session.h"
#include "config/data_folders.h"
#include "config/settings.h"
#include "files/folder_config.h"
#include "files/folder_paths.h"
#include "files/folder_writes.h"
#include "messages/conversations.h"
#include "messages/messaging.h"
#include "messages/store.h"
#include "remote/relay_support.h"
#include "server/error_response.h"
#include "server/file_body.h"
#include "server/multipart.h"
#include "util/encoding.h"
#include "util/rooted_folder.h"
#include "util/temp_path.h"
#include "util/text.h"

namespace fs = std::filesystem;
using nlohmann::json;
using tessary::server::error_response;
using tessary::server::HttpResponse;
using tessary::server::json_response;

namespace tessary::messages {

namespace {

fs::path spool_dir() { return config::data_dir() / "tmp"; }

bool is_success(long status) { return status >= 200 && status <= 299; }

// The path a receiver's upload reply names, when it is one that a message may carry: inside the Messages
// folder, no control characters, within the cap. A receiver of today names it too.
std::string reported_rel_path(const std::optional<json>& reply) {
  if (!reply || !reply->is_object()) return "";
  const auto it = reply->find("rel_path");
  if (it == reply->end() || !it->is_string()) return "";
  const std::string& rel = it->get_ref<const std::string&>();
  if (!rel.starts_with("Messages/") || rel.size() > MAX_REL_PATH_BYTES) return "";
  for (const char c : rel)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return "";
  return rel;
}

}  // namespace

// A body whose declared length already exceeds what a form around the largest file can take.
bool message_file_body_too_large(const server::HttpRequest& request) {
  const auto length = request.headers.get("content-length");
  if (!length) return false;
  std::uint64_t value = 0;
  for (const char c : *length) {
    if (c < '0' || c > '9') return false;  // the transport has checked the framing; count instead
    if (value > (UINT64_MAX - 9) / 10) return true;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value > MAX_MESSAGE_FILE_BYTES + MESSAGE_FORM_OVERHEAD;
}

namespace {

// The local copy: copied beside the account's Messages folder's sender folder, then moved in by name, so it
// is never written through a link.
void keep_local_copy(const std::string& account, const std::string& sender_folder, const std::string& stored,
                     const fs::path& spool) {
  auto messages = util::RootedFolder::open(files::account_root_dir(account) / "Messages", true);
  if (!messages) return;
  auto folder = util::open_folder_at(messages->fd(), sender_folder, true);
  if (!folder) return;
  auto copy = util::TempPath::file(spool_dir(), ".relay-");
  if (!copy) return;
  std::error_code ec;
  fs::copy_file(spool, copy->path(), fs::copy_options::overwrite_existing, ec);
  if (ec) return;
  (void)files::move_into_place(copy->path(), *folder, stored);
}

}  // namespace

std::string message_file_name(std::string_view sent) {
  std::string_view rest = sent;
  if (rest.size() >= 2 && rest[1] == ':' && std::isalpha(static_cast<unsigned char>(rest[0])) != 0)
    rest.remove_prefix(2);
  std::string_view last;
  bool any = false;
  std::size_t start = 0;
  while (start <= rest.size()) {
    const auto end = rest.find_first_of("/\\", start);
    const auto component = rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!component.empty() && component != ".") {
      last = component;
      any = true;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (!any || last == "..") return std::string(sent);
  return std::string(last);
}

std::string mime_type_for_file_name(std::string_view name) {
  static const std::map<std::string, std::string, std::less<>> TABLE = {
      {"jpg", "image/jpeg"},      {"jpeg", "image/jpeg"},     {"png", "image/png"},       {"gif", "image/gif"},
      {"webp", "image/webp"},     {"heic", "image/heic"},     {"bmp", "image/bmp"},       {"svg", "image/svg+xml"},
      {"pdf", "application/pdf"}, {"mp4", "video/mp4"},       {"mov", "video/quicktime"}, {"mp3", "audio/mpeg"},
      {"txt", "text/plain"},      {"zip", "application/zip"},
  };
  const auto dot = name.rfind('.');
  std::string extension(dot == std::string_view::npos ? name : name.substr(dot + 1));
  for (char& c : extension)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const auto found = TABLE.find(extension);
  return found == TABLE.end() ? std::string("application/octet-stream") : found->second;
}

std::optional<std::string> upload_message_file(const std::string& device_id, const std::string& file_name,
                                               const std::string& file_id, const std::string& sender_name,
                                               const server::FormPart& file) {
  auto address = remote::resolve_peer_address(device_id);
  if (!address) return std::nullopt;
  auto client = remote::peer_transfer_client();
  if (!client) return std::nullopt;
  remote::QueryPairs pairs = remote::peer_query_pairs(*client, device_id);
  pairs.emplace_back("channel", "messages");
  pairs.emplace_back("file_id", file_id);
  client->method = "POST";

  std::optional<util::TempPath> mobile_body;  // lives until the request is sent
  if (remote::is_mobile_device(device_id)) {
    auto made = util::TempPath::file(spool_dir(), ".relay-");
    if (!made) return std::nullopt;
    mobile_body.emplace(std::move(*made));
    server::FormPart named;  // the part under the name derived from it
    named.name = "file";
    named.filename = file_name;
    named.spool = file.spool;
    named.size = file.size;
    if (!remote::write_mobile_body(mobile_body->path(), named, {{"channel", "messages"}, {"file_id", file_id}}))
      return std::nullopt;
    client->headers.emplace_back("Content-Type", "application/json");
    client->body_file = mobile_body->path();
  } else {
    util::MultipartPart part;
    part.name = "file";
    part.file = file.spool;
    part.filename = remote::header_safe_name(file_name);
    util::MultipartPart sender;
    sender.name = "sender_name";
    sender.data = sender_name;
    client->multipart = {std::move(part), std::move(sender)};
    client->multipart_backslash_escape = true;
  }
  auto reply = remote::relay::send(*client, *address, "/api/upload", pairs);
  if (!reply || !is_success((*reply)->status())) return std::nullopt;
  return reported_rel_path(remote::relay::read_json(**reply));
}

HttpResponse send_file_message(const server::HttpRequest& request) {
  if (message_file_body_too_large(request)) return error_response(413, FILE_TOO_LARGE);
  server::FormOptions options;
  options.spool_dir = spool_dir();
  options.max_file_part = MAX_MESSAGE_FILE_BYTES;
  auto read = server::read_form(request, options);
  if (!read) {
    const server::FormError& e = read.error();
    if (e.kind == server::FormError::Kind::too_large) return error_response(413, FILE_TOO_LARGE);
    if (e.kind == server::FormError::Kind::read_part) return error_response(400, "Read failed: " + e.text);
    return error_response(400, "Bad upload: " + e.text);
  }
  const server::Form& form = *read;
  const server::FormPart* file = nullptr;
  std::optional<std::string> conversation;
  std::string caption;
  for (const auto& part : form.parts) {
    if (part.name == "file")
      file = &part;  // the last one, name and bytes together
    else if (part.name == "conversation_id")
      conversation = part.field_text();
    else if (part.name == "text")
      caption = part.field_text().value_or("");
  }
  if (file == nullptr || !file->filename || file->filename->empty()) return error_response(400, "No file provided");
  if (file->size == 0) return error_response(400, "Empty file");

  const std::string conversation_id = conversation_or_all(conversation);
  const std::string own_id = config::local_device_id();
  const std::string own_name = auth::current_device_name();
  auto resolved = resolve_conversation(conversation_id, own_id, current_peer_devices());
  if (!resolved) return std::move(resolved.error());
  const auto& [targets, kind, name, participants] = *resolved;

  const std::string id = util::uuid_v4();
  const std::string file_id = util::uuid_v4();
  const std::int64_t sent_at = unix_now();
  const std::string file_name = message_file_name(*file->filename);
  const std::string mime_type = mime_type_for_file_name(file_name);
  const std::uint64_t file_size = file->size;
  // Where this node keeps its copy, and where a receiver of the upload keeps its own: one rule for both.
  const std::string sender_folder = files::message_file_component(own_name);
  const std::string stored = files::message_file_stored_name(file_id, file_name);
  const std::string rel_path = files::message_file_rel_path(own_name, file_id, file_name);

  const json wire = {{"id", id},
                     {"type", "file"},
                     {"conversation_id", conversation_id},
                     {"conversation_kind", kind},
                     {"conversation_name", name},
                     {"participants", participants},
                     {"sender_id", own_id},
                     {"sender_name", own_name},
                     {"text", caption},
                     {"sent_at", sent_at},
                     {"file_id", file_id},
                     {"file_name", file_name},
                     {"file_size", file_size},
                     {"mime_type", mime_type},
                     {"rel_path", rel_path}};
  if (auto refused = refuse_oversized_wire(wire)) return std::move(*refused);

  if (const auto account = auth::account_key()) keep_local_copy(*account, sender_folder, stored, file->spool);

  std::vector<Target> delivered, failed;
  for (const auto& target : targets) {
    bool ok = false;
    if (const auto kept_at = upload_message_file(target.first, file_name, file_id, own_name, *file)) {
      // The message points at the copy the receiver says it made; a receiver that names none follows the rule.
      json to_target = wire;
      if (!kept_at->empty()) to_target["rel_path"] = *kept_at;
      ok = !remote::deliver_message_to_peer(target.first, to_target).has_value();
    }
    (ok ? delivered : failed).push_back(target);
  }

  const json record = {{"id", id},
                       {"conversation_id", conversation_id},
                       {"sender_id", own_id},
                       {"sender_name", own_name},
                       {"text", caption},
                       {"sent_at", sent_at},
                       {"direction", "out"},
                       {"delivered_to", delivery_entries(delivered)},
                       {"failed_to", delivery_entries(failed)},
                       {"msg_type", "file"},
                       {"file_id", file_id},
                       {"file_name", file_name},
                       {"file_size", file_size},
                       {"mime_type", mime_type},
                       {"rel_path", rel_path}};
  // The uploads happened; a store that could not be written is still told, never passed off as kept.
  if (const auto kept = store_message(record); !kept) return error_response(500, kept.error());
  return json_response(json{{"status", "sent"},
                            {"id", id},
                            {"targets", targets.size()},
                            {"delivered", delivered.size()},
                            {"failed", failed.size()}});
}

HttpResponse serve_message_file(const MessageFileQuery& query) {
  const auto account = auth::account_key();
  if (!account) return error_response(403, "Not signed in");
  const HttpResponse not_found = error_response(404, "Not found");
  // The path is relative to the account folder and must lead into its Messages folder: its first component
  // names that folder, and the rest is walked inside it, so neither "..", an absolute path nor a link leads out.
  std::string_view rel = query.rel;
  if (rel.find('\0') != std::string_view::npos) return not_found;
  while (rel.starts_with("./")) rel.remove_prefix(2);
  if (!rel.starts_with("Messages/")) return not_found;
  rel.remove_prefix(std::string_view("Messages/").size());
  for (std::size_t start = 0; start <= rel.size();) {
    const auto end = rel.find('/', start);
    if (rel.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start) == "..")
      return not_found;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  auto messages = util::RootedFolder::open(files::account_root_dir(*account) / "Messages");
  if (!messages) return not_found;
  auto opened = messages->open_file(rel);
  if (!opened) return not_found;
  HttpResponse response;
  response.status = 200;
  // The type of the file itself: a link inside the folder is served as what it leads to.
  const auto where = util::path_of(opened->fd);
  response.headers.set("content-type", mime_type_for_file_name(where ? where->filename().string() : rel));
  // A file a peer sent (an SVG, an HTML page) must never run script on this node's origin.
  response.headers.set("x-content-type-options", "nosniff");
  response.headers.set("content-security-policy", "sandbox");
  response.stream = server::file_body(std::move(opened->fd), opened->size);
  return response;
}

}  // namespace tessary::messages
