/*
 * Loads, repairs and saves one account's document of shared folders. `load_unlocked` does the main
 * work: it reads the file, adds the built-in folders that are lacking, cleans stored paths and
 * writes back only when something changed. `load_folder_config` and `update_folder_config` run it
 * under the account's lock, while `read_folder_config` and `backups_root_dir` take no lock and
 * repair nothing. Lock, reads and writes all derive their file from `folder_config_path`, which
 * keeps them on the same one.
 */
#include "files/folder_config.h"

#include <fmt/format.h>

#include "auth/account_session.h"
#include "config/data_folders.h"
#include "platform/system.h"
#include "util/encoding.h"
#include "util/json_store.h"
#include "util/log.h"
#include "util/text.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace tessary::files {

namespace {

// Sets neither `permissions` nor the `is_inbox` or `is_backups` flag; `load_unlocked` adds those
// for each folder.
json builtin_record(const char* name, const fs::path& dir, bool is_default) {
  return json{{"name", name},
              {"path", path_text(dir)},
              {"is_default", is_default},
              {"password_protected", false},
              {"password_hash", nullptr},
              {"smb_share_name", nullptr},
              {"smb_share_enabled", false}};
}

// `folder_allows_device` admits no other device to type "private", so the `can_` values here come
// into play only if the type is changed later.
json private_builtin_permissions() {
  return json{{"type", "private"},   {"allowed_devices", json::array()},
              {"can_upload", false}, {"can_download", true},
              {"can_delete", true},  {"owner_device", config::local_device_id()}};
}

// Built-in folders are recognised by their flag, not their id, so a flagged record under another
// id keeps a second one from being added.
bool any_member_flagged(const json& folders, const char* flag) {
  for (const auto& [id, folder] : folders.items())
    if (json_flag(folder, flag)) return true;
  return false;
}

void make_dirs(const fs::path& dir) {
  std::error_code ec;
  // The error is dropped on purpose of the flow: the record is added even when its directory could
  // not be made.
  fs::create_directories(dir, ec);
}

// The caller holds `folder_config_lock`, since this may write the file. It does not lock by itself
// because `update_folder_config` must keep the same lock until its own save.
Result<json> load_unlocked(std::string_view account_key) {
  const fs::path path = folder_config_path(account_key);
  auto read = util::read_json_file(path);
  // Not a fault of the file: rebuilding it from the built-ins now would lose every shared folder.
  if (read.state == util::FileState::unreadable) return error("read folder configuration: " + read.error);
  json doc = json::object();
  bool replace_unreadable = false;
  if (read.state == util::FileState::ok && read.value.is_object()) {
    doc = std::move(read.value);
  } else if (read.state != util::FileState::missing) {
    // Keep what was there: replacing it with the built-ins alone would lose every shared folder.
    replace_unreadable = true;
  }

  // A file holding `[]` parses but is no object, so it starts out dirty: it is set aside and a new
  // document with Default, Received and Backups takes its place. A missing file starts clean and
  // becomes dirty through the additions below.
  bool dirty = replace_unreadable;
  auto folders_empty = [&] {
    const auto it = doc.find("shared_folders");
    return it == doc.end() || !it->is_object() || it->empty();
  };
  // Default comes back only when there are no members at all. Received and Backups count as
  // members, so a Default removed beside them stays removed.
  if (folders_empty()) {
    const fs::path dir = account_root_dir(account_key) / "Default";
    make_dirs(dir);
    json record = builtin_record("Default", dir, true);
    record["permissions"] = default_folder_permissions();
    doc["shared_folders"] = json{{util::uuid_v4(), std::move(record)}};
    dirty = true;
  }
  // Sure to be an object by now. The reference stays valid because later steps change only members
  // inside it, not `doc` itself.
  json& folders = doc["shared_folders"];
  if (!any_member_flagged(folders, "is_inbox")) {
    const fs::path dir = account_root_dir(account_key) / "Received";
    make_dirs(dir);
    json record = builtin_record("Received", dir, false);
    record["is_inbox"] = true;
    record["permissions"] = private_builtin_permissions();
    // Assigning under the fixed id replaces a record already stored there whose flag is not JSON
    // true.
    folders[RECEIVED_FOLDER_ID] = std::move(record);
    dirty = true;
  }
  if (!any_member_flagged(folders, "is_backups")) {
    // Lies in the data folder, not under the account's root, so the path is the same for every
    // account and matches the fallback of `backups_root_dir`.
    const fs::path dir = config::data_dir() / "Backups";
    util::ensure_private_dir(dir);
    json record = builtin_record("Backups", dir, false);
    record["is_backups"] = true;
    record["permissions"] = private_builtin_permissions();
    folders[BACKUPS_FOLDER_ID] = std::move(record);
    dirty = true;
  }
  for (auto& [id, folder] : folders.items()) {
    if (!folder.is_object()) continue;
    const auto stored = json_text(folder, "path");
    if (!stored) continue;
    std::string cleaned = strip_verbatim_prefix(*stored);
    // Compared first so that a load with nothing to clean causes no write.
    if (cleaned != *stored) {
      folder["path"] = std::move(cleaned);
      dirty = true;
    }
  }

  if (dirty) {
    if (replace_unreadable) {
      // Has to come before the save, which writes to this same path and would replace the old
      // content.
      util::set_aside(path);
      util::log_line(fmt::format("folder configuration {} could not be read; kept aside as a .corrupt copy",
                                 path.filename().string()));
    }
    // A failed write is only logged, and the caller still gets the document. The next load then
    // repeats the additions, with a new random id for Default.
    save_folder_config(account_key, doc);
  }
  return doc;
}

}  // namespace

fs::path folder_config_path(std::string_view account_key) {
  return config::data_dir() / fmt::format("config_{}.json", config::sanitize_file_key(account_key));
}

std::mutex& folder_config_lock(std::string_view account_key) {
  return util::file_lock(folder_config_path(account_key));
}

// Goes without the lock: saves replace the file atomically, so a reader meets the old document or
// the new one, not a mix.
Result<json> read_folder_config(std::string_view account_key) {
  auto read = util::read_json_file(folder_config_path(account_key));
  if (read.state == util::FileState::unreadable) return error("read folder configuration: " + read.error);
  if (read.state != util::FileState::ok) return json::object();
  return std::move(read.value);
}

Result<json> load_folder_config(std::string_view account_key) {
  // Not to be reached from inside a `change` callback, which already runs under this mutex and
  // would lock it a second time.
  std::lock_guard guard(folder_config_lock(account_key));
  return load_unlocked(account_key);
}

Result<void> update_folder_config(std::string_view account_key, const std::function<bool(json&)>& change) {
  std::lock_guard guard(folder_config_lock(account_key));
  auto doc = load_unlocked(account_key);
  if (!doc) return error(doc.error());
  // When `change` returns false its edits are dropped, though repairs made by the load may already
  // be on disk. A failed save still ends in `ok()`.
  if (change(*doc)) save_folder_config(account_key, *doc);
  return ok();
}

void save_folder_config(std::string_view account_key, const json& doc) {
  config::ensure_data_dir();
  const auto written = util::write_file_atomic(folder_config_path(account_key), util::dump_document(doc));
  if (!written) util::log_line("save folder configuration: " + written.error());
}

json default_folder_permissions() {
  return json{{"type", "account_wide"}, {"allowed_devices", json::array()},
              {"can_upload", true},     {"can_download", true},
              {"can_delete", true},     {"owner_device", config::local_device_id()}};
}

fs::path account_root_dir(std::string_view account_key) {
  std::string name = "TSY_";
  for (const char c : account_key) {
    // Where `char` is signed, UTF-8 bytes from 0x80 up would compare as below 0x20 and turn into
    // '_'; the cast keeps them. A key "../x" gives "TSY_.._x".
    const auto byte = static_cast<unsigned char>(c);
    name += (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7F) ? '_' : c;
  }
  return platform::known_folder(platform::KnownFolder::profile).value_or(fs::path(".")) / name;
}

fs::path backups_root_dir() {
  if (const auto key = auth::account_key()) {
    // A failed read counts as an empty document, so the answer falls through to the data folder
    // instead of an error.
    const json doc = read_folder_config(*key).value_or(json::object());
    const auto it = doc.is_object() ? doc.find("shared_folders") : doc.end();
    if (it != doc.end() && it->is_object()) {
      for (const auto& [id, folder] : it->items()) {
        if (!json_flag(folder, "is_backups")) continue;
        const auto path = json_text(folder, "path");
        if (path && !path->empty()) return fs::path(strip_verbatim_prefix(*path));
      }
    }
  }
  return config::data_dir() / "Backups";
}

std::string strip_verbatim_prefix(std::string_view path) {
  constexpr std::string_view unc = "\\\\?\\UNC\\";
  constexpr std::string_view verbatim = "\\\\?\\";
  // The longer prefix is tested first because it begins with the shorter one; the other way round
  // "\\?\UNC\server\share" would become "UNC\server\share".
  if (path.starts_with(unc)) return "\\\\" + std::string(path.substr(unc.size()));
  if (path.starts_with(verbatim)) return std::string(path.substr(verbatim.size()));
  return std::string(path);
}

bool json_flag(const json& record, const char* key) {
  if (!record.is_object()) return false;
  const auto it = record.find(key);
  return it != record.end() && it->is_boolean() && it->get<bool>();
}

// An empty string is returned as text, not as none, so a caller that needs content tests for it,
// as `backups_root_dir` does.
std::optional<std::string> json_text(const json& record, const char* key) {
  if (!record.is_object()) return std::nullopt;
  const auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// File names may hold any bytes, but JSON text must be valid UTF-8, and nlohmann's `dump` throws
// by default when it is not.
std::string path_text(const fs::path& path) { return util::to_valid_utf8(path.native()); }

}  // namespace tessary::files
