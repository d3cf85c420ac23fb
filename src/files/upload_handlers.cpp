/*
 * Receives multipart uploads and moves the spooled files to their final place. Both handlers work
 * in the same order: login and configuration, what can be decided from the request line and
 * headers, then the body, then the checks that depend on form fields, and last the move. A single
 * file ends in a shared folder, in Messages or in Received, depending on who sends it and on which
 * channel; a folder upload rebuilds its tree below one shared folder. Once a file is moved, its
 * part's spool path is cleared, because the form would otherwise remove that path.
 */
#include "files/upload_handlers.h"

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <vector>

#include "access/callers.h"
#include "auth/account_session.h"
#include "config/data_folders.h"
#include "config/settings.h"
#include "files/folder_access.h"
#include "files/folder_config.h"
#include "files/folder_password.h"
#include "files/folder_paths.h"
#include "files/folder_writes.h"
#include "files/handler_support.h"
#include "files/records.h"
#include "messages/messaging.h"
#include "server/error_response.h"
#include "server/multipart.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace tessary::files {

namespace {

using server::error_response;
using server::FormPart;
using server::HttpResponse;

// Empty and "." components are dropped, but ".." is kept for the caller to judge: "a//./b\c.txt"
// gives a, b, c.txt.
std::vector<std::string> path_components(std::string_view sent) {
  std::vector<std::string> out;
  std::string current;
  auto flush = [&] {
    if (!current.empty() && current != ".") out.push_back(current);
    current.clear();
  };
  for (char c : sent) {
    if (c == '/' || c == '\\')
      flush();
    else
      current += c;
  }
  flush();
  return out;
}

// Makes an empty form field count as not sent, so an empty sender_name falls back to the device
// id.
std::optional<std::string> non_empty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

// Reads the whole multipart body, spooling file parts; the refusal when it cannot be read.
Result<server::Form, HttpResponse> read_upload_form(const server::RequestContext& ctx) {
  return server::read_upload_form(ctx.request, config::data_dir() / "tmp");
}

// Call it only with an error that is set: the optional response is dereferenced without a test.
HttpResponse write_failed(std::error_code e) { return *write_error_response(e); }

// The account's folder `top` ("Received", "Messages") with the sender's folder in it, opened for writing. The
// account's own folders are taken as they resolve (the user may have linked them elsewhere); the sender's
// folder, whose name comes from the request, is never reached through a link.
Result<FolderHandle, std::error_code> open_account_inbox(std::string_view account_key, const char* top,
                                                         const std::string& sender_folder) {
  auto top_folder = util::RootedFolder::open(account_root_dir(account_key) / top, true);
  if (!top_folder) return top_folder.error();
  return util::open_folder_at(top_folder->fd(), sender_folder, true);
}

}  // namespace

std::optional<std::string> upload_file_name(std::string_view sent) {
  if (sent.find('\0') != std::string_view::npos) return std::nullopt;
  const auto components = path_components(sent);
  if (components.empty() || components.back() == "..") return std::nullopt;
  return components.back();
}

HttpResponse handle_upload(server::RequestContext& ctx) {
  const auto& query = ctx.query_as<UploadQuery>();
  auto account = auth::account_key();
  if (!account) return error_response(401, "Not logged in");
  const auto loaded = folder_config_or_refusal(*account);
  if (!loaded) return loaded.error();
  const json& config = *loaded;

  const bool own_device = access::is_own_device_caller(ctx.request, ctx.server_port);
  const bool session = access::has_valid_ui_session_token(ctx.headers());
  // A missing device_id means this device. So wherever this is false, device_id has a value, and
  // the later dereferences of it rely on that.
  const bool owner_by_query = !query.device_id || *query.device_id == config::local_device_id();
  // Only a caller that could pass the checks after the body gets to send one: this device's own UI, a live
  // session, or another device with a valid capability token.
  if (!own_device && !session) {
    if (owner_by_query) return error_response(403, "Local access only");
    if (auto refusal = access::verify_capability_token(ctx.headers(), query.cap)) return std::move(*refusal);
  }

  // The message channel of another device takes what a file sent from this device's UI may be, and only while
  // this device accepts messages; all of it decided before the body is read.
  const bool message_channel = query.channel == "messages" && !owner_by_query;
  if (message_channel) {
    if (!config::accepts_messages()) return error_response(403, messages::NOT_ACCEPTING);
    // A blocked device is told "received" although nothing is stored, and its body is not read.
    if (config::is_device_blocked(*query.device_id)) return server::json_response(json{{"status", "received"}});
    if (messages::message_file_body_too_large(ctx.request)) return error_response(413, messages::FILE_TOO_LARGE);
  }
  server::FormOptions options;
  options.spool_dir = config::data_dir() / "tmp";
  // The test above answers before the body is read; this limit holds for the file part while the
  // form is being read.
  if (message_channel) options.max_file_part = messages::MAX_MESSAGE_FILE_BYTES;
  auto read = server::read_form(ctx.request, options);
  if (!read) {
    if (read.error().kind == server::FormError::Kind::too_large) return error_response(413, messages::FILE_TOO_LARGE);
    return server::upload_form_refusal(read.error());
  }
  server::Form& form = *read;

  FormPart* file = nullptr;
  std::optional<std::string> folder_id, sender_name;
  bool owner_marker = false;
  // When a name is repeated, the last part wins. `file` points into form.parts, so that vector
  // must not change until the file has been moved.
  for (auto& part : form.parts) {
    if (part.name == "file")
      file = &part;
    else if (part.name == "folder_id")
      folder_id = non_empty(part.field_text());
    else if (part.name == "sender_name")
      sender_name = non_empty(part.field_text());
    else if (part.name == "device_owner")
      owner_marker = part.field_text() == "true";
  }
  if (file == nullptr || !file->filename || file->filename->empty()) return error_response(400, "No file provided");
  // A name that cannot be used is refused only inside the branches below, after their access
  // checks, so a caller without access gets the 403 first.
  const auto name = upload_file_name(*file->filename);
  const std::uint64_t size = file->size;

  // The device_owner part can bring a request here that passed the first gate as another device,
  // so local access is tested again: a valid capability token together with device_owner "true"
  // ends in 403.
  if (owner_marker || owner_by_query) {
    if (!own_device && !session) return error_response(403, "Local access only");
    auto place = open_folder_place(config, folder_id, query.subpath);
    if (!place) return std::move(place.error());
    if (!name) return error_response(400, "Invalid filename");
    if (auto e = place->create()) return write_failed(e);
    if (auto e = move_into_place(file->spool, place->place->handle(), *name)) return write_failed(e);
    file->spool.clear();
    return server::json_response(json{{"filename", *name}, {"size", size}, {"status", "uploaded"}});
  }

  // A UI session let the caller skip the token check before the body, but it is not enough to
  // write into an inbox: unless the call comes from this device's own UI, the token is required
  // here.
  if (!own_device)
    if (auto refusal = access::verify_capability_token(ctx.headers(), query.cap)) return std::move(*refusal);
  const std::string sender = sender_name ? *sender_name : *query.device_id;

  if (query.channel == "messages") {
    // Asked a second time because the user may have blocked the device while the body was
    // arriving.
    if (config::is_device_blocked(*query.device_id)) return server::json_response(json{{"status", "received"}});
    if (!name) return error_response(400, "Invalid filename");
    // The sender names the same place in its message (one rule on both sides); the reply names it as well.
    const std::string sender_folder = message_file_component(sender);
    auto folder = open_account_inbox(*account, "Messages", sender_folder);
    if (!folder) return *inbox_error_response(folder.error());
    const std::string stored = message_file_stored_name(query.file_id.value_or("f"), *name);
    // A file id names one attachment: another upload under it never replaces the file a message points to.
    if (auto e = move_into_new_name(file->spool, *folder, stored)) {
      if (e == std::errc::file_exists) return error_response(409, "This attachment already exists");
      return write_failed(e);
    }
    file->spool.clear();
    // `filename` is the name as sent, without its directories; `rel_path` is where the file really
    // lies, including the name built from the file id.
    return server::json_response(json{{"filename", *name},
                                      {"rel_path", "Messages/" + sender_folder + "/" + stored},
                                      {"size", size},
                                      {"status", "received"}});
  }

  const std::string sender_folder = sanitize_file_component(sender);
  // This switch governs only the Received inbox; the message channel has its own, tested before
  // the body.
  if (!config::accepts_incoming()) return error_response(403, "This device is not accepting incoming files");
  if (!name) return error_response(400, "Invalid filename");
  auto folder = open_account_inbox(*account, "Received", sender_folder);
  if (!folder) return *inbox_error_response(folder.error());
  if (auto stored = move_into_free_name(file->spool, *folder, *name); !stored) return write_failed(stored.error());
  file->spool.clear();
  return server::json_response(json{{"filename", *name}, {"from", sender}, {"size", size}, {"status", "received"}});
}

HttpResponse handle_upload_folder(server::RequestContext& ctx) {
  const auto& query = ctx.query_as<UploadQuery>();
  auto account = auth::account_key();
  if (!account) return error_response(401, "Not logged in");
  const auto loaded = folder_config_or_refusal(*account);
  if (!loaded) return loaded.error();
  const json& config = *loaded;

  // Here the owner marker comes from the query, not from a form part as in the single upload, so
  // trust is settled before the body is read.
  const bool trusted = is_trusted_caller(ctx, query.device_owner, query.device_id);
  if (!trusted)
    if (auto refusal = access::verify_capability_token(ctx.headers(), query.cap)) return std::move(*refusal);

  auto read = read_upload_form(ctx);
  if (!read) return std::move(read.error());
  server::Form& form = *read;

  std::vector<FormPart*> uploads;
  std::optional<std::string> folder_id, part_subpath;
  for (auto& part : form.parts) {
    if (part.name == "files" || part.name == "files[]") {
      if (part.filename && !part.filename->empty()) uploads.push_back(&part);
    } else if (part.name == "folder_id") {
      folder_id = non_empty(part.field_text());
    } else if (part.name == "subpath") {
      part_subpath = non_empty(part.field_text());
    }
  }
  if (uploads.empty()) return error_response(400, "No files provided");

  // These checks have to wait for the body, since folder_id is a form part. An unknown folder, a
  // device not on its list and a closed upload right give the same 403. The password comes last,
  // so it is asked only for a folder the device may upload to.
  if (!trusted) {
    const auto resolved = resolve_folder(config, folder_id);
    const json* record = resolved ? folder_record(config, resolved->id) : nullptr;
    if (record == nullptr || !folder_allows_device(*record, query.device_id) ||
        !folder_right_open(*record, FolderRight::upload))
      return error_response(403, "Upload permission denied");
    if (auto refusal = check_request_password(*account, resolved->id, *record, query.password))
      return std::move(*refusal);
  }

  // A subpath in the query wins over the form part.
  auto target = open_folder_place(config, folder_id, query.subpath ? query.subpath : part_subpath);
  if (!target) return std::move(target.error());

  std::uint64_t files = 0, bytes = 0;
  for (FormPart* part : uploads) {
    std::vector<std::string> components;
    std::string relative = *part->filename;
    for (char& c : relative)
      if (c == '\\') c = '/';
    std::size_t pos = 0;
    // `<=` with the end mark size + 1 lets the last component through: "a/b" takes "a" at 0 and
    // "b" at 2, then stops at 4. A trailing slash yields one empty component, which is skipped.
    while (pos <= relative.size()) {
      const auto slash = relative.find('/', pos);
      const std::string component = relative.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
      pos = slash == std::string::npos ? relative.size() + 1 : slash + 1;
      if (component.empty() || component == ".") continue;
      // A ".." is refused wherever it stands, not resolved. The return ends the whole request, yet
      // files moved in earlier rounds stay where they are.
      if (component == ".." || component.find(':') != std::string::npos || component.find('\0') != std::string::npos)
        return error_response(400, "Invalid path in upload");
      components.push_back(component);
    }
    // A name such as "./" leaves nothing to store; it is passed over and not counted in the reply.
    if (components.empty()) continue;

    std::string parent;
    // Joins all but the last component: photos, 2024, a.jpg gives "photos/2024". A bare "a.jpg"
    // gives the empty text, the place itself.
    for (std::size_t i = 0; i + 1 < components.size(); ++i) parent += (i ? "/" : "") + components[i];
    if (auto e = target->create()) return write_failed(e);
    // Walked from the place one folder at a time: a link is followed only while it stays inside, and a folder
    // is never made through one.
    auto folder = target->place->folder(parent, true);
    if (!folder && leads_outside(folder.error())) return error_response(400, "Upload escapes folder");
    if (!folder) return write_failed(folder.error());
    if (auto e = move_into_place(part->spool, folder->handle(), components.back())) return write_failed(e);
    part->spool.clear();  // moved: the form must not remove whatever takes that name later
    ++files;
    bytes += part->size;
  }
  return server::json_response(json{{"bytes", bytes}, {"files", files}, {"status", "uploaded"}});
}

}  // namespace tessary::files
