// Listing the shared folders and the entries of one folder.

#include "files/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "access/callers.h"
#include "auth/account_session.h"
#include "files/folder_access.h"
#include "files/folder_config.h"
#include "files/handler_support.h"
#include "files/records.h"
#include "files/transfer_handlers.h"
#include "server/error_response.h"
#include "server/query_records.h"
#include "util/json_writer.h"
#include "util/text.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace tessary::files {

namespace {

// Times before 1970 become 0, since casting a negative tv_sec to unsigned would wrap to a huge
// number. The fraction is cut, not rounded: 5 s and 250999999 ns give 5250.
std::uint64_t millis_since_epoch(const struct timespec& t) {
  if (t.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(t.tv_sec) * 1000u + static_cast<std::uint64_t>(t.tv_nsec) / 1000000u;
}

// A missing or non-text "type" counts as a file. The is_string test must come before get_ref,
// which throws on any other JSON type.
bool is_folder_entry(const json& entry) {
  const auto type = entry.find("type");
  return type != entry.end() && type->is_string() && type->get_ref<const std::string&>() == "folder";
}

// An entry without a text name gets the empty key and so sorts first within its group.
std::string sort_key(const json& entry) {
  const auto name = entry.find("name");
  if (name == entry.end() || !name->is_string()) return {};
  return util::unicode_lower(name->get_ref<const std::string&>());
}

// The folder flag decides before any key is looked at, so folder "z" precedes file "a". Both the
// table sort and compare_listing_entries go through here, which keeps their orders the same.
int compare_keys(bool a_folder, const std::string& a_key, bool b_folder, const std::string& b_key) {
  if (a_folder != b_folder) return a_folder ? -1 : 1;
  const int c = a_key.compare(b_key);  // std::string compares as unsigned bytes
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

// Names differing only in case, such as "A" and "a", compare as 0, so a caller that needs a fixed
// order for them must sort stably.
int compare_listing_entries(const json& a, const json& b) {
  return compare_keys(is_folder_entry(a), sort_key(a), is_folder_entry(b), sort_key(b));
}

std::string list_directory_text(const util::RootedFolder& dir) {
  struct Item {
    std::string name;  // valid UTF-8, as sent
    std::string key;
    std::uint64_t modified;
    std::uint64_t size;
    std::uint32_t order;  // listing position: equal keys keep it
    bool folder;
  };
  std::vector<Item> items;
  std::size_t text_size = 2;
  const auto listed = dir.for_each_entry([&](std::string_view name, const struct stat& st) {
    // Directories are sent with size 0, because st_size of a directory says nothing about its
    // contents.
    const bool folder = S_ISDIR(st.st_mode);
    // `order` is the table size before the push, so the first entry gets 0, the next 1.
    Item item{util::to_valid_utf8(name),
              {},
              millis_since_epoch(st.st_mtim),
              folder ? std::uint64_t{0} : static_cast<std::uint64_t>(st.st_size),
              static_cast<std::uint32_t>(items.size()),
              folder};
    // The key is computed once per entry, not in every comparison, and from the cleaned name, so
    // the order matches the text that is sent.
    item.key = util::unicode_lower(item.name);
    // 80 bytes allow for member names, punctuation and numbers around each name. It only sizes the
    // reservation: escaped characters may need more, and the string then grows.
    text_size += item.name.size() + 80;
    items.push_back(std::move(item));
  });
  if (!listed) return "[]";

  // std::sort is not stable, so equal keys fall back to the listing position, which also makes the
  // result repeatable for the same input.
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    const int c = compare_keys(a.folder, a.key, b.folder, b.key);
    return c != 0 ? c < 0 : a.order < b.order;
  });
  std::string text;
  text.reserve(text_size);
  util::JsonWriter out(text);
  out.begin_array();
  for (const auto& item : items) {
    // Members go out alphabetically, the order in which nlohmann::json dumps an object by default.
    out.begin_object()
        .key("modified")
        .value(item.modified)
        .key("name")
        .value(item.name)
        .key("size")
        .value(item.size)
        .key("type")
        .value(item.folder ? "folder" : "file")
        .end_object();
  }
  out.end_array();
  return text;
}

// Parsing the finished text keeps one source for fields and order, at the cost of holding both
// text and tree.
json list_directory(const util::RootedFolder& dir) { return json::parse(list_directory_text(dir)); }

json list_directory(const fs::path& dir) {
  auto folder = util::RootedFolder::open(dir);
  return folder ? list_directory(*folder) : json::array();
}

// Being signed out yields an empty map, not a 401. A trusted caller gets every folder without a
// token check; others must pass the capability check and then see only the folders that allow
// their device.
server::HttpResponse handle_list_folders(server::RequestContext& ctx) {
  const auto& query = ctx.query_as<FolderListQuery>();
  const auto key = auth::account_key();
  if (!key) return server::json_response(json{{"shared_folders", json::object()}});
  const auto loaded = folder_config_or_refusal(*key);
  if (!loaded) return loaded.error();
  const json& config = *loaded;
  const auto it = config.find("shared_folders");
  const json folders = it != config.end() ? *it : json::object();

  if (is_trusted_caller(ctx, query.device_owner, query.device_id))
    return server::json_response(json{{"shared_folders", folders_for_reply(folders)}});
  if (auto refusal = access::verify_capability_token(ctx.headers(), query.cap)) return std::move(*refusal);

  // A folder map that is not an object leaves this empty.
  json visible = json::object();
  if (folders.is_object())
    for (const auto& [id, folder] : folders.items())
      if (folder_allows_device(folder, query.device_id)) visible[id] = folder;
  return server::json_response(json{{"shared_folders", folders_for_reply(visible)}});
}

server::HttpResponse handle_list_files(server::RequestContext& ctx) {
  const auto& query = ctx.query_as<FileQuery>();
  const FolderRequest request = file_request(query, true);
  FolderAccessRules rules;
  rules.resolve_before_caller_test = true;
  rules.peer_no_folder = "Access denied for this folder";
  rules.device_denied = "Access denied for this folder";
  auto access = authorize_folder_request(ctx, request, rules);
  if (!access) return std::move(access.error());

  const auto& place = access->target.place;
  // An authorized request without a place to list is answered with an empty array, not an error.
  return server::json_text_response(place ? list_directory_text(*place) : std::string("[]"));
}

}  // namespace tessary::files
