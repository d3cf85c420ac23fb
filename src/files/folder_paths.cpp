/*
 * Turns a folder key and a subpath from a request into a place on disk, and turns free text into
 * file names. resolve_folder picks the record, check_subpath tests the subpath by its text alone,
 * and open_folder_place then walks it from the folder's root, because links can be judged only on
 * disk. A place that does not exist yet is still a valid result, which FolderPlace::create can
 * make later. The message functions build names from the same character mapping, and
 * resolve_message_file finds such files again.
 */
#include "files/folder_paths.h"

#include <fmt/format.h>

#include <vector>

#include "files/folder_config.h"
#include "server/error_response.h"
#include "util/encoding.h"
#include "util/text.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace tessary::files {

namespace {

std::optional<ResolvedFolder> folder_with_text_path(const std::string& id, const json& folder) {
  auto path = json_text(folder, "path");
  if (!path) return std::nullopt;
  return ResolvedFolder{id, std::move(*path)};
}

}  // namespace

// Tries the key as an id, then as a stored path, then takes the default folder, then the first
// one. Once a record is chosen the search ends: if it has no text path the result is none, not the
// next candidate.
std::optional<ResolvedFolder> resolve_folder(const json& doc, const std::optional<std::string>& key) {
  if (!doc.is_object()) return std::nullopt;
  const auto it = doc.find("shared_folders");
  if (it == doc.end() || !it->is_object() || it->empty()) return std::nullopt;
  const json& folders = *it;
  if (key) {
    if (const auto named = folders.find(*key); named != folders.end()) return folder_with_text_path(*key, *named);
    for (const auto& [id, folder] : folders.items())
      if (json_text(folder, "path") == *key) return ResolvedFolder{id, *key};
  }
  for (const auto& [id, folder] : folders.items())
    if (json_flag(folder, "is_default")) return folder_with_text_path(id, folder);
  return folder_with_text_path(folders.begin().key(), folders.begin().value());
}

// Keeps only the path from open_folder_place; the opened folders are released on return. The path
// may name something that does not exist.
OrRefusal<fs::path> resolve_folder_path(const json& doc, const std::optional<std::string>& key,
                                        const std::optional<std::string>& subpath) {
  auto place = open_folder_place(doc, key, subpath);
  if (!place) return std::move(place.error());
  return place->path();
}

fs::path canonical_or_given(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  return ec ? path : canonical;
}

// Works on text alone. "\a\b//" becomes "/a/b//" and then "a/b", while "a//b" is refused for its
// empty middle component. Only separators, or nothing, gives an empty text, meaning the folder
// itself.
Result<std::string> check_subpath(std::string_view subpath) {
  std::string cleaned(subpath);
  for (char& c : cleaned)
    if (c == '\\') c = '/';
  const auto first = cleaned.find_first_not_of('/');
  if (first == std::string::npos) return std::string();
  // Both ends are trimmed before the split, so any empty component found below lies between two
  // separators.
  cleaned = cleaned.substr(first, cleaned.find_last_not_of('/') - first + 1);

  std::size_t pos = 0;
  while (true) {
    const auto slash = cleaned.find('/', pos);
    const std::string component = cleaned.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    if (component.empty() || component == "." || component == ".." || component.find(':') != std::string::npos ||
        component.find('\0') != std::string::npos)
      return error("invalid subpath component: " + component);
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  return cleaned;
}

// Errors outside these three, such as a missing directory, are not treated as an escape, and
// open_folder_place then returns a place that is not open.
bool leads_outside(const std::error_code& error) {
  return error == std::errc::cross_device_link || error == std::errc::too_many_symbolic_link_levels ||
         error == std::errc::no_link;
}

Result<fs::path> join_subpath(const fs::path& root, std::string_view subpath) {
  std::error_code ec;
  // The root is resolved as well, since a root reached through a link would otherwise never be a
  // prefix of the resolved result.
  const fs::path root_resolved = resolve_existing_prefix(root).value_or(fs::absolute(root, ec));
  auto relative = check_subpath(subpath);
  if (!relative) return error(relative.error());
  if (relative->empty()) return root_resolved;
  const auto resolved = resolve_existing_prefix(root / *relative);
  if (!resolved || !path_starts_with(*resolved, root_resolved)) return error("subpath escapes folder root");
  return *resolved;
}

// Uses the most exact source there is: the opened place, else the opened root plus `relative`,
// else the stored path made absolute.
fs::path FolderPlace::path() const {
  if (place) return place->path();
  std::error_code ec;
  const fs::path base = root ? root->path() : fs::absolute(folder.path, ec);
  // Appending an empty path would add a trailing separator, hence the separate case.
  return relative.empty() ? base : base / relative;
}

std::string FolderPlace::inside(std::string_view name) const {
  if (relative.empty()) return std::string(name);
  return relative + "/" + std::string(name);
}

// Does nothing when the place is already open. If the subpath cannot be made, a root opened here
// stays open, so a later call continues from it.
std::error_code FolderPlace::create() {
  if (place) return {};
  if (!root) {
    auto opened = util::RootedFolder::open(folder.path, true);
    if (!opened) return opened.error();
    root = std::move(*opened);
  }
  auto opened = root->folder(relative, true);
  if (!opened) return opened.error();
  place = std::move(*opened);
  return {};
}

// A failed open is not by itself a refusal: without an escape, `root` or `place` is left empty and
// the caller decides whether to report that or call create().
OrRefusal<FolderPlace> open_folder_place(const json& doc, const std::optional<std::string>& key,
                                         const std::optional<std::string>& subpath) {
  auto folder = resolve_folder(doc, key);
  if (!folder) return server::error_response(404, "Folder not found");
  // No name holds NUL: such a subpath names nothing (it is not the folder root it would read as in C).
  if (subpath && subpath->find('\0') != std::string::npos) return server::error_response(404, "Folder not found");
  auto relative = check_subpath(subpath.value_or(""));
  if (!relative) return server::error_response(400, "Invalid subpath: " + relative.error());
  FolderPlace out{std::move(*folder), std::move(*relative), std::nullopt, std::nullopt};
  if (auto root = util::RootedFolder::open(out.folder.path)) {
    out.root = std::move(*root);
    auto place = out.root->folder(out.relative);
    if (place)
      out.place = std::move(*place);
    else if (leads_outside(place.error()))
      return server::error_response(400, "Invalid subpath: subpath escapes folder root");
  } else if (!out.relative.empty() && leads_outside(root.error())) {
    return server::error_response(400, "Invalid subpath: subpath escapes folder root");
  }
  return out;
}

// A character that is not kept becomes one '_' however many bytes it has, so "a/b.txt" gives
// "a_b.txt". U+FFFD is excluded before the letter test.
std::string map_file_component_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t c = util::decode_utf8(text, pos);
    const bool keep =
        c == ' ' || c == '-' || c == '.' || c == '_' || c == '@' || (c != 0xFFFD && util::is_letter_or_digit(c));
    if (keep)
      out.append(text.substr(start, pos - start));
    else
      out += '_';
  }
  return out;
}

std::string sanitize_file_component(std::string_view text) {
  const std::string mapped = map_file_component_chars(text);
  std::string out;
  out.reserve(mapped.size());
  for (std::size_t i = 0; i < mapped.size();) {
    // Dots are taken in pairs from the left: "a...b" becomes "a_.b" and "...." becomes "__", so no
    // ".." is left.
    if (mapped.compare(i, 2, "..") == 0) {
      out += '_';
      i += 2;
    } else {
      out += mapped[i++];
    }
  }
  std::string trimmed = util::trim_unicode_copy(out);
  if (trimmed.empty()) return "Unknown";
  if (trimmed == ".") return "_";  // a name must never mean the folder itself
  return trimmed;
}

// The '%' of an escape is itself mapped to '_': byte 0x01 between "a" and "b" gives "a%01b" and
// then "a_01b", so the code of the control character stays visible in the name.
std::string message_file_component(std::string_view text) {
  return sanitize_file_component(util::percent_escape(text, [](unsigned char b) { return b < 0x20 || b == 0x7F; }));
}

namespace {

// The longest name of one folder entry, in bytes, on the file systems a node keeps files on.
constexpr std::size_t MAX_ENTRY_NAME = 255;
// An extension longer than this is taken as part of the name when a name is cut.
constexpr std::size_t MAX_KEPT_EXTENSION = 16;

// `name` cut to at most `room` bytes: its extension kept, the rest cut on a character boundary.
std::string cut_component(const std::string& name, std::size_t room) {
  if (name.size() <= room) return name;
  // A dot at the very start does not begin an extension, and the 16-byte limit includes the dot.
  const std::size_t dot = name.rfind('.');
  const std::size_t extension =
      dot != std::string::npos && dot > 0 && name.size() - dot <= MAX_KEPT_EXTENSION ? name.size() - dot : 0;
  // With 217 bytes of room and ".txt", the stem gets 213. The loop below steps back while the
  // first dropped byte is a UTF-8 continuation byte, so the stem does not end inside a character.
  std::size_t stem = room > extension ? room - extension : 0;
  while (stem > 0 && (static_cast<unsigned char>(name[stem]) & 0xC0) == 0x80) --stem;
  if (stem == 0) return name.substr(0, room);  // no room beside the extension: the name's start alone
  return name.substr(0, stem) + name.substr(name.size() - extension);
}

}  // namespace

std::string message_file_stored_name(std::string_view file_id, std::string_view file_name) {
  // Any name the sender's file system allows must fit once the id is in front of it (control characters also
  // grow threefold as %XX), or the file could be stored nowhere and the message never delivered.
  std::string prefix = message_file_component(file_id) + "__";
  const std::size_t room = prefix.size() < MAX_ENTRY_NAME ? MAX_ENTRY_NAME - prefix.size() : 1;
  return prefix + cut_component(message_file_component(file_name), room);
}

// No component can contain '/', so the result has exactly three parts.
std::string message_file_rel_path(std::string_view sender_name, std::string_view file_id, std::string_view file_name) {
  return "Messages/" + message_file_component(sender_name) + "/" + message_file_stored_name(file_id, file_name);
}

fs::path message_files_dir(std::string_view account_key, std::string_view conversation) {
  return account_root_dir(account_key) / "Messages" / sanitize_file_component(conversation);
}

// An absolute `relative` would replace the base in the join, and ".." could climb out of it, so
// the test is made on canonical paths. A missing file, a directory or a missing Messages folder
// gives none.
std::optional<fs::path> resolve_message_file(std::string_view account_key, std::string_view relative) {
  std::error_code ec;
  const fs::path base = account_root_dir(account_key);
  const fs::path root = fs::canonical(base / "Messages", ec);
  if (ec) return std::nullopt;
  const fs::path candidate = fs::canonical(base / fs::path(std::string(relative)), ec);
  if (ec) return std::nullopt;
  if (!path_starts_with(candidate, root) || !fs::is_regular_file(candidate, ec)) return std::nullopt;
  return candidate;
}

std::optional<server::HttpResponse> inbox_error_response(const std::optional<std::error_code>& error) {
  if (!error) return std::nullopt;
  return server::error_response(500, "Inbox error: " + error->message());
}

// 400 for the two errors listed below, 500 for the rest.
std::optional<server::HttpResponse> write_error_response(const std::optional<std::error_code>& error) {
  if (!error) return std::nullopt;
  // A name too long, or a file where the request names a folder, is the request's own fault.
  const bool callers = *error == std::errc::filename_too_long || *error == std::errc::not_a_directory;
  return server::error_response(callers ? 400 : 500, "Write failed: " + error->message());
}

// Despite the name, success returns the canonical path; the 404 is only for a path that cannot be
// resolved.
OrRefusal<fs::path> folder_not_found_response(const fs::path& folder_path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(folder_path, ec);
  if (ec) return server::error_response(404, "Folder not found");
  return canonical;
}

}  // namespace tessary::files
