/*
 * Turns HTTP requests about shares, drives, hosts, pins and shortcuts into calls on the
 * process-wide OsIntegration backend, and the outcomes into JSON replies. Handlers that act on the
 * system check their input first, then make the backend call inside run_task, so an exception
 * becomes a fixed 500 text while an error the backend reports keeps its own text. The share routes
 * change the system first and the stored folder configuration after it, so a failed system call
 * leaves the configuration as it was. The listing routes take a failed backend call as an empty
 * list instead of an error.
 */
#include "osint/handlers.h"

#include <exception>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "access/callers.h"
#include "auth/account_session.h"
#include "discovery/local_address.h"
#include "files/folder_access.h"
#include "files/folder_config.h"
#include "files/handler_support.h"
#include "files/share_records.h"
#include "osint/integration.h"
#include "osint/records.h"
#include "osint/share_names.h"
#include "server/error_response.h"
#include "server/shared_records.h"
#include "util/log.h"
#include "util/text.h"

namespace fs = std::filesystem;
using nlohmann::json;
using tessary::server::error_response;
using tessary::server::HttpResponse;
using tessary::server::json_response;
using tessary::server::RequestContext;

namespace tessary::osint {

namespace {

// Runs one operation of the backend; none when it failed unexpectedly (the route answers with its task text).
template <class F>
auto run_task(F&& task) -> std::optional<decltype(task())> {
  // For tasks that return a Result the caller gets two layers, to be tested in this order: an
  // empty optional means the task threw, and a Result holding an error means the backend refused.
  // That is why handlers test `!created` first and `!*created` after it; the second test on an
  // empty optional would be undefined.
  try {
    return task();
  } catch (const std::exception& e) {
    util::log_line(std::string("osint task: ") + e.what());
  } catch (...) {
    util::log_line("osint task: unknown failure");
  }
  return std::nullopt;
}

// The error_code overload makes a missing or inaccessible path count as "no directory" instead of
// throwing. Two of the handlers call this outside run_task, where nothing would catch the
// exception.
bool is_directory(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  return fs::is_directory(fs::path(path), ec);
}

// The stored folder of that id, or none when there is no folder map or no such folder.
const json* find_folder(const json& doc, const std::string& id) {
  const auto folders = doc.find("shared_folders");
  if (folders == doc.end() || !folders->is_object()) return nullptr;
  const auto folder = folders->find(id);
  if (folder == folders->end()) return nullptr;
  // Points into `doc`, so the document has to outlive the use of the result; named_folder copies
  // the folder before its document goes away.
  return &*folder;
}

// Replies carry an object even when the document has no folder map, so a client can read
// "shared_folders" without a null check.
json reply_folders(const json& doc) {
  const auto folders = doc.find("shared_folders");
  return folders != doc.end() && folders->is_object() ? files::folders_for_reply(*folders) : json::object();
}

// Changes the folder as stored now (the configuration is read again after the wait for the system), saves it,
// and gives the whole document after the change.
Result<json> update_stored_folder(const std::string& key, const std::string& id,
                                  const std::function<void(json&)>& change) {
  json after;
  // `change` works on the document as update_folder_config hands it over, not on the copy the
  // handler loaded earlier, so edits stored while the system command ran are kept. A folder
  // deleted in the meantime is not an error: `change` is not called, the lambda reports no change,
  // and the caller still gets the current document.
  auto updated = files::update_folder_config(key, [&](json& doc) {
    bool changed = false;
    auto folders = doc.find("shared_folders");
    if (folders != doc.end() && folders->is_object()) {
      auto folder = folders->find(id);
      if (folder != folders->end() && folder->is_object()) {
        change(*folder);
        changed = true;
      }
    }
    // Copied after the change, so the reply shows the folder with its new values.
    after = doc;
    return changed;
  });
  if (!updated) return error(updated.error());
  return after;
}

// The account and the stored folder a share request names, or the refusal that ends the request.
struct NamedFolder {
  std::string key;
  std::string id;
  // A snapshot from the time of loading, good for reading the path and names. Changes go through
  // update_stored_folder, which looks the folder up again by id.
  json folder;
};

// The refusals come in a fixed order: first whatever open_owner_folder_request answers, then 500
// for a configuration that cannot be loaded, then 404 for an unknown id. Handlers return the error
// as it is, so the share routes that take a folder id refuse alike.
Result<NamedFolder, HttpResponse> named_folder(const RequestContext& ctx, std::string_view folder_id) {
  auto opening = files::open_owner_folder_request(ctx, folder_id);
  if (!opening) return std::move(opening.error());
  const auto loaded = files::load_folder_config(opening->key);
  if (!loaded) return error_response(500, loaded.error());
  const json* folder = find_folder(*loaded, opening->id);
  if (folder == nullptr) return error_response(404, "Folder not found");
  return NamedFolder{std::move(opening->key), std::move(opening->id), *folder};
}

}  // namespace

HttpResponse handle_create_smb_share(RequestContext& ctx) {
  const auto& body = ctx.body_as<SmbBody>();
  const auto named = named_folder(ctx, body.folder_id);
  if (!named) return named.error();
  const auto& [key, id, folder] = *named;
  const std::string path = files::json_text(folder, "path").value_or("");
  const std::string name = files::json_text(folder, "name").value_or("Folder");
  if (!is_directory(path)) return error_response(400, "Folder path does not exist");

  // A missing or blank name falls back to the folder's stored name, and that to "Folder". With the
  // body name "  " and a folder called "Photos", `wanted` ends up as "Photos"; smb_share_name_for
  // then derives the share name from it and the folder id.
  std::string wanted = body.share_name ? util::trim_unicode_copy(*body.share_name) : std::string();
  if (wanted.empty()) wanted = name;
  ShareRequest request{path, smb_share_name_for(wanted, id), discovery::local_lan_address(), body.read_only,
                       body.private_};
  const auto created = run_task([&] { return os_integration()->create_share(request); });
  if (!created) return error_response(500, "smb task failed");
  if (!*created) return error_response(400, created->error());

  // Taken from the result, not from the request: the backend may have used another name, such as
  // "Photos_2", when "Photos" already serves another folder. Storing the requested name would make
  // a later removal hit the wrong share.
  const std::string share_name = created->value().share_name;
  const auto after = update_stored_folder(key, id, [&](json& f) {
    f["smb_share_name"] = share_name;
    f["smb_share_enabled"] = true;
    f["smb_read_only"] = body.read_only;
    f["smb_private"] = body.private_;
  });
  if (!after) return error_response(500, after.error());
  return json_response(json{{"local_path", path},
                            {"share_name", share_name},
                            {"share_path", created->value().unc},
                            {"shared_folders", reply_folders(*after)},
                            {"status", "success"}});
}

HttpResponse handle_remove_folder_smb_share(RequestContext& ctx) {
  const auto& body = ctx.body_as<server::FolderIdBody>();
  const auto named = named_folder(ctx, body.folder_id);
  if (!named) return named.error();
  const auto& [key, id, folder] = *named;
  // Kept as an optional, so the comparison in the update below also fails when the stored name has
  // been cleared in the meantime.
  const auto share = files::json_text(folder, "smb_share_name");
  // A folder that was never shared, or whose share was already removed, is refused before any
  // system command runs.
  if (!share || share->empty()) return error_response(400, "No network share exists for this folder");

  const auto removed = run_task([&] { return os_integration()->remove_share(*share); });
  if (!removed) return error_response(500, "smb task failed");
  if (!*removed) return error_response(400, removed->error());

  const auto after = update_stored_folder(key, id, [&](json& f) {
    // Another share name stored meanwhile is not this removal's to forget.
    if (files::json_text(f, "smb_share_name") != share) return;
    f["smb_share_name"] = nullptr;
    f["smb_share_enabled"] = false;
  });
  if (!after) return error_response(500, after.error());
  return json_response(json{{"shared_folders", reply_folders(*after)}, {"status", "success"}});
}

// Works from a share name instead of a folder id, so it can also remove shares that no stored
// folder knows. The name must pass the form check first, and the folder map is tidied only after
// the system removal has succeeded.
HttpResponse handle_stop_smb_share(RequestContext& ctx) {
  const auto& body = ctx.body_as<ShareNameBody>();
  const std::string name = util::trim_unicode_copy(body.name);
  if (!is_share_name_form(name)) return error_response(400, "Share name required");

  const auto removed = run_task([&] { return os_integration()->remove_share(name); });
  if (!removed) return error_response(500, "smb task failed");
  // A name the backend will not hand to its commands is a bad name, as the form check above says.
  if (!*removed) return error_response(removed->error() == SHARE_NAME_INVALID_TEXT ? 400 : 500, removed->error());

  // Without an account there is no folder map to tidy, and the reply is still a success.
  if (const auto key = auth::account_key()) {
    // The share is gone either way; a configuration that cannot be read now keeps its stale name until the next
    // change.
    (void)files::update_folder_config(*key, [&](json& doc) {
      bool changed = false;
      auto folders = doc.find("shared_folders");
      if (folders == doc.end() || !folders->is_object()) return false;
      // Runs through the whole map without stopping at the first match, since nothing here keeps
      // two folders from holding the same share name.
      for (auto& [fid, f] : folders->items()) {
        if (!f.is_object() || files::json_text(f, "smb_share_name") != name) continue;
        f["smb_share_name"] = nullptr;
        f["smb_share_enabled"] = false;
        changed = true;
      }
      return changed;
    });
  }
  return json_response(json{{"status", "success"}});
}

HttpResponse handle_list_smb_shares(RequestContext& ctx) {
  const std::string host = discovery::local_lan_address();
  std::map<std::string, files::AppShareFlags> app_shares;
  // Being logged out is no error here: app_shares stays empty and the system's shares are still
  // listed. An account whose configuration cannot be read does end the request with 500.
  if (const auto key = auth::account_key()) {
    const auto stored = files::read_folder_config(*key);
    if (!stored) return error_response(500, stored.error());
    app_shares = files::collect_app_smb_shares(*stored);
  }
  // One handle serves both queries, so a backend replaced in between cannot mix two sources. Each
  // query has its own run_task: when the mappings fail, the shares are still listed.
  const auto backend = os_integration();
  const auto mappings = run_task([&] { return backend->drive_mappings(); });
  const auto shares = run_task([&] { return backend->list_shares(); });
  return json_response(
      json{{"shares", files::smb_share_entries(shares.value_or(std::vector<files::LocalSmbShare>{}), host,
                                               mappings.value_or(std::map<std::string, std::string>{}), app_shares)}});
}

// Unlike the local list, this one asks for neither the drive mappings nor the account's folders,
// so the reply is built from the shares and the host address alone.
HttpResponse handle_list_smb_shares_remote(RequestContext& ctx) {
  const std::string host = discovery::local_lan_address();
  const auto shares = run_task([&] { return os_integration()->list_shares(); });
  return json_response(
      json{{"shares", files::remote_smb_share_entries(shares.value_or(std::vector<files::LocalSmbShare>{}), host)}});
}

HttpResponse handle_map_drive(RequestContext& ctx) {
  const auto& body = ctx.body_as<MapDriveBody>();
  const std::string unc = util::trim_unicode_copy(body.unc);
  if (unc.empty()) return error_response(400, "A network path is required");
  // The letter is optional; without one the backend picks it. That is why the reply gives back the
  // letter from the result and not the one from the body.
  const auto mapped = run_task([&] { return os_integration()->map_drive(unc, body.letter, body.persistent); });
  if (!mapped) return error_response(500, "map task failed");
  if (!*mapped) return error_response(502, mapped->error());
  return json_response(json{{"letter", mapped->value()}, {"status", "success"}});
}

HttpResponse handle_unmap_drive(RequestContext& ctx) {
  const auto& body = ctx.body_as<UnmapDriveBody>();
  const std::string letter = util::trim_unicode_copy(body.letter);
  // Only blank text is refused here. The letter's form is left to the backend, whose refusal comes
  // back as 502 with its own text.
  if (letter.empty()) return error_response(400, "A drive letter is required");
  const auto unmapped = run_task([&] { return os_integration()->unmap_drive(letter); });
  if (!unmapped) return error_response(500, "unmap task failed");
  if (!*unmapped) return error_response(502, unmapped->error());
  return json_response(json{{"status", "success"}});
}

HttpResponse handle_list_network_hosts(RequestContext& ctx) {
  // A lookup that throws gives an empty host list with a normal reply, the same as a network
  // without hosts.
  const auto hosts = run_task([&] { return os_integration()->network_hosts(); });
  return json_response(json{{"hosts", files::network_host_entries(hosts.value_or(std::vector<std::string>{}))}});
}

HttpResponse handle_create_folder_shortcut(RequestContext& ctx) {
  const auto& body = ctx.body_as<server::FolderIdBody>();
  const auto key = auth::account_key();
  if (!key) return error_response(401, "Not logged in");
  const auto loaded = files::load_folder_config(*key);
  if (!loaded) return error_response(500, loaded.error());
  const json& doc = *loaded;
  // This route reads the account key and the configuration itself instead of going through
  // named_folder, so it has to trim the id and give the 401 on its own.
  const json* folder = find_folder(doc, util::trim_unicode_copy(body.folder_id));
  if (folder == nullptr) return error_response(404, "Folder not found");
  const std::string path = files::json_text(*folder, "path").value_or("");
  if (!is_directory(path)) return error_response(400, "Folder path does not exist");
  const std::string name = files::json_text(*folder, "name").value_or("Folder");

  // Shortcut and pin are recorded apart, because either can fail without the other.
  struct Outcome {
    bool desktop = false, pinned = false;
    std::optional<std::string> error;
  };
  const auto done = run_task([&] {
    const auto backend = os_integration();
    Outcome o;
    auto made = backend->desktop_shortcut(path);
    o.desktop = made.ok();
    if (!made) o.error = made.error();
    // Tried even when the shortcut failed. If the shortcut fails and the pin works, the reply has
    // desktop_shortcut false, quick_access true, the shortcut's error text and the status
    // "partial". A failed pin shows only as quick_access false and does not change the status.
    o.pinned = backend->pin(path, name);
    return o;
  });
  if (!done) return error_response(500, "shortcut task failed");
  return json_response(json{{"desktop_shortcut", done->desktop},
                            {"error", done->error ? json(*done->error) : json(nullptr)},
                            {"quick_access", done->pinned},
                            {"status", done->desktop ? "success" : "partial"}});
}

HttpResponse handle_create_folder_shortcuts(RequestContext& ctx) {
  const auto key = auth::account_key();
  if (!key) return error_response(401, "Not logged in");
  const auto loaded = files::load_folder_config(*key);
  if (!loaded) return error_response(500, loaded.error());
  const json& doc = *loaded;
  // Collected before the task starts. Entries for which folder_name_and_path gives nothing are
  // left out without an error.
  std::vector<std::pair<std::string, std::string>> pairs;
  if (auto folders = doc.find("shared_folders"); folders != doc.end() && folders->is_object())
    for (const auto& [id, folder] : folders->items())
      if (auto pair = files::folder_name_and_path(folder)) pairs.push_back(*pair);

  // JSON arrays from the start, so they go into the reply as they are, and an empty one is sent as
  // [] and not as null.
  struct Outcome {
    json desktop = json::array(), pinned = json::array(), errors = json::array();
  };
  const auto done = run_task([&] {
    const auto backend = os_integration();
    Outcome o;
    // One folder's failure does not stop the rest. A missing folder adds one error and is skipped;
    // an existing one can add up to two, for the shortcut and for the pin.
    for (const auto& [path, name] : pairs) {
      if (!is_directory(path)) {
        o.errors.push_back("Folder not found: " + name);
        continue;
      }
      if (auto made = backend->desktop_shortcut(path))
        o.desktop.push_back(name);
      else
        o.errors.push_back("Desktop shortcut for " + name + ": " + made.error());
      if (backend->pin(path, name))
        o.pinned.push_back(name);
      else
        o.errors.push_back("Quick Access for " + name + " (may be unsupported on this Windows version)");
    }
    return o;
  });
  if (!done) return error_response(500, "shortcut task failed");
  // Counts what was made, not what was tried. With three folders, one of them missing and the
  // others without trouble, it reads "Created 2 desktop shortcut(s); pinned 2 to Quick Access",
  // and "errors" holds one line.
  const std::string message = "Created " + std::to_string(done->desktop.size()) + " desktop shortcut(s); pinned " +
                              std::to_string(done->pinned.size()) + " to Quick Access";
  return json_response(json{{"desktop_shortcuts", done->desktop},
                            {"errors", done->errors},
                            {"message", message},
                            {"quick_access", done->pinned},
                            {"status", "success"}});
}

HttpResponse handle_pin_share(RequestContext& ctx) {
  const auto& body = ctx.body_as<PinShareBody>();
  const std::string unc = util::trim_unicode_copy(body.unc);
  if (unc.empty()) return error_response(400, "A network path is required");
  // May be blank, unlike the path; it is handed on to the backend as the label.
  const std::string name = util::trim_unicode_copy(body.name);
  const auto pinned = run_task([&] { return os_integration()->pin(unc, name); });
  if (!pinned) return error_response(500, "pin task failed");
  // pin gives only true or false, so there is no backend text to pass on.
  if (!*pinned) return error_response(502, "Couldn't add it to Quick Access.");
  return json_response(json{{"status", "success"}});
}

}  // namespace tessary::osint
