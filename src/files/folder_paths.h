#pragma once
// How a request names a shared folder and a place inside it, and how untrusted names become file names.
//
// Containment is always decided on resolved paths: the longest existing prefix of a path is canonicalised
// (links followed) and the rest, which does not exist, is appended as it is. So a link inside a shared folder
// can never carry a path, existing or still to be created, outside the folder.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "server/http_types.h"
#include "util/result.h"
#include "util/rooted_folder.h"

namespace tessary::files {

// A value, or the JSON error answer that ends the request.
template <class T>
using OrRefusal = Result<T, server::HttpResponse>;

struct ResolvedFolder {
  std::string id;
  std::string path;  // the stored path text
};

// The folder a key (an id, else a stored path) names; an unknown key names the default folder, then the first
// folder in id order. None when there is no folder, or the chosen one has no text path.
std::optional<ResolvedFolder> resolve_folder(const nlohmann::json& doc, const std::optional<std::string>& key);

// resolve_folder, then join_subpath: 404 "Folder not found" or 400 "Invalid subpath: <cause>".
OrRefusal<std::filesystem::path> resolve_folder_path(const nlohmann::json& doc, const std::optional<std::string>& key,
                                                     const std::optional<std::string>& subpath);

// Joins a relative path ('\' or '/' separated, leading and trailing separators ignored) to a folder root.
// Refuses empty, ".", ".." and ':'-holding components ("invalid subpath component: <c>") and any result that
// does not lie inside the resolved root ("subpath escapes folder root"). The result is resolved: the canonical
// form of its longest existing prefix followed by the components that do not exist yet.
Result<std::filesystem::path> join_subpath(const std::filesystem::path& root, std::string_view subpath);

// A subpath checked name by name ('\' or '/' separated, leading and trailing separators ignored): empty, ".",
// ".." and ':'-holding components are refused ("invalid subpath component: <c>"). The names joined by '/'.
Result<std::string> check_subpath(std::string_view subpath);

// Whether a walk failed because the path leads out of its folder (also through a link with a missing target).
bool leads_outside(const std::error_code& error);

// A shared folder and the place a subpath names in it, opened through a rooted walk from the folder.
struct FolderPlace {
  ResolvedFolder folder;
  std::string relative;                     // the checked subpath, '/'-separated; empty for the folder itself
  std::optional<util::RootedFolder> root;   // none while the folder does not exist
  std::optional<util::RootedFolder> place;  // none while the subpath does not name an existing folder
  // Where the place is (or would be).
  std::filesystem::path path() const;
  // `relative` followed by `name`: a path inside the shared folder.
  std::string inside(std::string_view name) const;
  // Opens the folder and the place, making the folders that are missing.
  std::error_code create();
};

// resolve_folder, then the subpath, checked and walked: 404 "Folder not found", 400 "Invalid subpath: <cause>"
// (the subpath's text, or "subpath escapes folder root" when it leads out of the folder).
OrRefusal<FolderPlace> open_folder_place(const nlohmann::json& doc, const std::optional<std::string>& key,
                                         const std::optional<std::string>& subpath);

// The canonical path when canonicalising worked, else the path as given.
std::filesystem::path canonical_or_given(const std::filesystem::path& path);

using util::path_starts_with;
using util::resolve_existing_prefix;

// Keeps letters and digits (any script), space, '-', '.', '_' and '@'; every other character becomes '_'.
std::string map_file_component_chars(std::string_view text);
// One safe file or folder name: mapped as above, ".." runs replaced by "_", trimmed; never empty, "." or "..".
std::string sanitize_file_component(std::string_view text);

// One component of where a file sent into a conversation is kept, the same on the sending node and on every
// node that receives it: control characters written as %XX first (as the upload's part header carries them,
// so the name the receiver reads gives the same component), then sanitize_file_component.
std::string message_file_component(std::string_view text);
// "<file id>__<file name>", each part a message file component, the file name cut (its extension kept) so that
// the whole fits in one folder entry's 255 bytes.
std::string message_file_stored_name(std::string_view file_id, std::string_view file_name);
// "Messages/<sender name>/<stored name>", relative to the account folder.
std::string message_file_rel_path(std::string_view sender_name, std::string_view file_id, std::string_view file_name);

// "Messages/<sanitized conversation>" in the account folder. Creates nothing.
std::filesystem::path message_files_dir(std::string_view account_key, std::string_view conversation);
// An existing file under the account's Messages folder named by a path relative to the account folder.
std::optional<std::filesystem::path> resolve_message_file(std::string_view account_key, std::string_view relative);

// Small answers shared by the file handlers: none when there is no error.
std::optional<server::HttpResponse> inbox_error_response(const std::optional<std::error_code>& error);
std::optional<server::HttpResponse> write_error_response(const std::optional<std::error_code>& error);
// The canonical form of a folder's path, or 404 "Folder not found" when it cannot be canonicalised.
OrRefusal<std::filesystem::path> folder_not_found_response(const std::filesystem::path& folder_path);

}  // namespace tessary::files
