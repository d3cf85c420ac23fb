// Folder management: add, update, remove, set-default and the account folder's path.

#include "files/folder_handlers.h"

#include <filesystem>
#include <optional>

#include "auth/account_session.h"
#include "files/folder_access.h"
#include "files/folder_config.h"
#include "files/folder_paths.h"
#include "files/handler_support.h"
#include "files/permission_sync.h"
#include "files/records.h"
#include "server/error_response.h"
#include "server/shared_records.h"
#include "util/encoding.h"
#include "util/text.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace tessary::files {

namespace {

// Entries without a text path never match, and the folder's own entry is skipped, so an update
// that sends the path a folder already has is accepted.
bool path_used_by_other_folder(const json& folders, const std::string& folder_id, const std::string& path) {
  for (const auto& [id, folder] : folders.items())
    if (id != folder_id && json_text(folder, "path") == path) return true;
  return false;
}

// For a folder about to be added: its id is not in the map yet, so here no entry is exempt.
bool any_folder_has_path(const json& folders, const std::string& path) {
  for (const auto& [id, folder] : folders.items())
    if (json_text(folder, "path") == path) return true;
  return false;
}

// Absent, empty and whitespace-only values count alike as "not sent". This only tests; the value
// itself stays untrimmed.
bool has_text(const std::optional<std::string>& value) { return value && !util::trim_unicode(*value).empty(); }

json success_with_folders(const json& folders) {
  return json{{"shared_folders", folders_for_reply(folders)}, {"status", "success"}};
}

}  // namespace

// Neither '.' nor '/' survives, so the result stays a single component: "Q1/Report v2.0" becomes
// "Q1_Report v2_0". An empty name gives an empty result, which is why the add handler refuses
// blank names first.
std::string sanitize_folder_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t pos = 0; pos < name.size();) {
    const std::size_t start = pos;
    // The loop has no step of its own: decode_utf8 moves `pos` past the character, and the bytes
    // from `start` to `pos` are copied unchanged when it is kept.
    const char32_t c = util::decode_utf8(name, pos);
    if (c == ' ' || c == '-' || c == '_' || (c != 0xFFFD && util::is_letter_or_digit(c)))
      out.append(name.substr(start, pos - start));
    else
      out += '_';
  }
  return out;
}

// The directory is created before the config is touched, so an entry is stored only once its
// directory exists. The new entry is never the default and starts without a password.
server::HttpResponse handle_add_folder(server::RequestContext& ctx) {
  const auto& body = ctx.body_as<AddFolderBody>();
  auto opening = open_owner_request(ctx);
  if (!opening) return std::move(opening.error());
  const std::string& key = opening.value();

  const std::string name = util::trim_unicode_copy(body.name);
  if (name.empty()) return server::error_response(400, "Folder name is required");
  // Without a path, the name "My Docs" gives "<account root>/My Docs".
  const fs::path dir = has_text(body.path) ? fs::path(*body.path) : account_root_dir(key) / sanitize_folder_name(name);
  std::error_code ec;
  // A directory that already exists is no error, so an existing one can be shared.
  fs::create_directories(dir, ec);
  if (ec) return server::error_response(400, "Could not create folder: " + ec.message());

  const std::string dir_text = path_text(dir);
  // Made outside the callback because the permission sync and the reply need the id too.
  const std::string id = util::uuid_v4();
  // The callback returns a response to refuse the change, or nullopt to accept it. The duplicate
  // test and the insertion work on the same document, so the entry is judged against the map it
  // joins.
  auto folders = change_folder_config(key, [&](json& doc) -> std::optional<server::HttpResponse> {
    auto it = doc.find("shared_folders");
    if (it == doc.end() || !it->is_object()) return server::error_response(500, "Config error");
    if (any_folder_has_path(*it, dir_text)) return server::error_response(400, "That path is already shared");
    (*it)[id] = json{{"name", name},
                     {"path", dir_text},
                     {"is_default", false},
                     {"password_protected", false},
                     {"password_hash", nullptr},
                     {"smb_share_name", nullptr},
                     {"smb_share_enabled", false},
                     {"permissions", default_folder_permissions()}};
    return std::nullopt;
  });
  if (!folders) return std::move(folders.error());

  sync_folder_permissions(key, id);
  json reply = success_with_folders(*folders);
  reply["folder_id"] = id;
  return server::json_response(reply);
}

// Changes only what the body carries: a missing or blank name or path leaves the stored value
// alone. All path tests come before the first assignment, so a refused path leaves the entry
// unmodified.
server::HttpResponse handle_update_folder(server::RequestContext& ctx) {
  const auto& body = ctx.body_as<UpdateFolderBody>();
  auto opening = open_owner_folder_request(ctx, body.folder_id);
  if (!opening) return std::move(opening.error());
  const auto& [key, id] = *opening;

  auto folders = change_folder_config(key, [&](json& doc) -> std::optional<server::HttpResponse> {
    auto it = doc.find("shared_folders");
    std::optional<std::string> new_path;
    if (has_text(body.path)) {
      const fs::path given(util::trim_unicode_copy(*body.path));
      std::error_code ec;
      // status() follows links, so a link to a directory passes as a directory.
      const auto status = fs::status(given, ec);
      if (ec || status.type() == fs::file_type::not_found)
        return server::error_response(400, "Folder path does not exist");
      if (status.type() != fs::file_type::directory) return server::error_response(400, "Path is not a directory");
      // The canonical form is what gets compared and stored: without links, "/srv/x/../docs"
      // becomes "/srv/docs".
      new_path = strip_verbatim_prefix(path_text(canonical_or_given(given)));
      if (it != doc.end() && it->is_object() && path_used_by_other_folder(*it, id, *new_path))
        return server::error_response(400, "Folder path already in use");
    }
    // A missing map or an unknown id is refused here, after the path tests, so a bad path is
    // reported first.
    auto entry = folder_entry(doc, id);
    if (!entry) return std::move(entry.error());
    json& folder = **entry;
    if (has_text(body.name)) folder["name"] = util::trim_unicode_copy(*body.name);
    if (new_path) {
      folder["path"] = *new_path;
      if (json_flag(folder, "is_default")) {
        std::error_code ec;
        fs::create_directories(fs::path(*new_path), ec);
      }
    }
    return std::nullopt;
  });
  if (!folders) return std::move(folders.error());

  sync_folder_permissions(key, id);
  return server::json_response(success_with_folders(*folders));
}

// Takes the folder's record out of the map; the callback touches nothing on disk.
server::HttpResponse handle_remove_folder(server::RequestContext& ctx) {
  const auto& body = ctx.body_as<server::FolderIdBody>();
  auto opening = open_owner_folder_request(ctx, body.folder_id);
  if (!opening) return std::move(opening.error());
  const auto& [key, id] = *opening;

  auto folders = change_folder_config(key, [&](json& doc) -> std::optional<server::HttpResponse> {
    auto it = doc.find("shared_folders");
    if (it == doc.end() || !it->is_object()) return server::error_response(500, "Config error");
    const auto folder = it->find(id);
    if (folder == it->end()) return server::error_response(404, "Folder not found");
    // Another folder has to be made the default before this one can go, so removal never takes
    // away the default entry.
    if (json_flag(*folder, "is_default")) return server::error_response(400, "Cannot remove default folder");
    it->erase(folder);
    return std::nullopt;
  });
  if (!folders) return std::move(folders.error());
  return server::json_response(success_with_folders(*folders));
}

server::HttpResponse handle_set_default_folder(server::RequestContext& ctx) {
  const auto& body = ctx.body_as<server::FolderIdBody>();
  auto opening = open_owner_folder_request(ctx, body.folder_id);
  if (!opening) return std::move(opening.error());
  const auto& [key, id] = *opening;

  // Filled by the callback, because update_folder_entry hands back only a refusal.
  json folders;
  auto refusal = update_folder_entry(key, id, [&](json& chosen, json& stored) {
    // One pass sets the chosen flag and clears the others, so two defaults cannot remain: with b
    // chosen among a, b and c, the flags become false, true, false.
    for (auto& [folder_id, folder] : stored.items())
      if (folder.is_object()) folder["is_default"] = (folder_id == id);
    if (const auto path = json_text(chosen, "path")) {
      std::error_code ec;
      // The error code is not examined: failing to create the directory does not stop the change
      // of default.
      fs::create_directories(fs::path(*path), ec);
    }
    // Copied after the flags are set, so the reply shows the new default.
    folders = stored;
  });
  if (refusal) return std::move(*refusal);

  sync_folder_permissions(key, id);
  return server::json_response(success_with_folders(folders));
}

// Without a logged-in account the reply still has account_folder_path, as an empty text, so a
// client has to look at "status". The path is only computed here, not created.
server::HttpResponse handle_account_folder_path(server::RequestContext& ctx) {
  const auto key = auth::account_key();
  if (!key)
    return server::json_response(
        json{{"account_folder_path", ""}, {"message", "No account logged in"}, {"status", "error"}});
  return server::json_response(json{{"account_folder_path", path_text(account_root_dir(*key))}, {"status", "success"}});
}

}  // namespace tessary::files
