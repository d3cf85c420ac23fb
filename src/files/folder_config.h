#pragma once
// The per-account folder configuration "config_<account>.json" in data_dir: the `shared_folders` object
// (folder id -> SharedFolder record), handled as an untyped JSON tree and written back whole.
//
// Every change goes through `update_folder_config`, which holds the account's configuration lock from the load
// to the save, so two requests that change the same configuration never lose each other's change. Nothing
// slow (the permission sync, HTTP calls) may run while that lock is held.

#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace tessary::files {

inline constexpr const char* RECEIVED_FOLDER_ID = "received_inbox";
inline constexpr const char* BACKUPS_FOLDER_ID = "backups_mirror";

std::filesystem::path folder_config_path(std::string_view account_key);

// The lock held over every load-change-save of one account's configuration (not re-entrant).
std::mutex& folder_config_lock(std::string_view account_key);

// The parsed document as stored: {} when the file is missing or corrupt; a document that is not an object is
// returned as it is; an error ("read folder configuration: <cause>") when the file could not be read. Adds
// nothing and writes nothing.
Result<nlohmann::json> read_folder_config(std::string_view account_key);

// The document with the built-in folders ensured and stored paths cleaned; always an object whose
// `shared_folders` is an object. Writes the file when it had to add or clean something. A file that does not
// parse, or does not hold an object, is set aside ("<name>.corrupt-<time>") before the new one replaces it; a
// file that could not be read (descriptors, I/O) is an error ("read folder configuration: <cause>") and nothing
// is written. Takes the configuration lock.
Result<nlohmann::json> load_folder_config(std::string_view account_key);

// Loads (as above) and hands the document to `change` while holding the lock; saves it when `change`
// returns true. The load's error otherwise, without calling `change`.
Result<void> update_folder_config(std::string_view account_key, const std::function<bool(nlohmann::json&)>& change);

// Writes the whole document atomically. The caller holds `folder_config_lock`. A failure is logged and
// otherwise ignored: the caller goes on with its copy.
void save_folder_config(std::string_view account_key, const nlohmann::json& doc);

// {type "account_wide", allowed_devices [], can_upload/can_download/can_delete true, owner_device: this device}.
nlohmann::json default_folder_permissions();

// "TSY_<account key>" in the user's profile folder. The key is used as it stands, except that '/', '\' and
// control characters become '_', so the folder is always one component directly under the profile. Creates
// nothing.
std::filesystem::path account_root_dir(std::string_view account_key);

// Where received backups go: the path of the signed-in account's Backups folder (first member in id order
// with `is_backups` true and a non-empty text path), else data_dir/Backups.
std::filesystem::path backups_root_dir();

// Removes the extended-length prefix: "\\?\UNC\server\share" -> "\\server\share", "\\?\C:\x" -> "C:\x".
std::string strip_verbatim_prefix(std::string_view path);

// Reading rules of the stored records: a flag counts only when it is JSON true, a text only when it is a
// JSON string.
bool json_flag(const nlohmann::json& record, const char* key);
std::optional<std::string> json_text(const nlohmann::json& record, const char* key);

// A path as the text stored in the configuration (invalid UTF-8 replaced by U+FFFD).
std::string path_text(const std::filesystem::path& path);

}  // namespace tessary::files
