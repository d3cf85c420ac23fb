#include "files/open_handlers.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "auth/account_session.h"
#include "files/folder_config.h"
#include "files/folder_paths.h"
#include "platform/opener.h"
#include "server/body_records.h"
#include "server/error_response.h"
#include "util/text.h"

namespace fs = std::filesystem;

namespace tessary::files {

namespace {

using server::error_response;
using server::HttpResponse;

HttpResponse opened() { return server::json_response(nlohmann::json{{"status", "opened"}}); }

// The file `filename` names in `place` (a folder inside the shared folder `root`): it must resolve, links
// followed, to a regular file that still lies inside the shared folder, so neither ".." nor a link can open
// something elsewhere on the disk.
std::optional<fs::path> file_inside(const fs::path& root, const fs::path& place, const std::string& filename) {
  if (filename.empty() || filename.find('\0') != std::string::npos) return std::nullopt;
  std::error_code ec;
  const fs::path resolved_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  const fs::path target = fs::canonical(place / filename, ec);
  if (ec || !path_starts_with(target, resolved_root)) return std::nullopt;
  if (!fs::is_regular_file(target, ec)) return std::nullopt;
  return target;
}

}  // namespace

Result<void> launch_file(const fs::path& path) {
  std::string text = path.string();
  while (text.starts_with("\\\\?\\")) text.erase(0, 4);
  return platform::open_with_default_handler(text);
}

HttpResponse handle_open_file(server::RequestContext& ctx) {
  const auto account = auth::account_key();
  if (!account) return error_response(401, "Not logged in");
  const auto config = load_folder_config(*account);

  const auto& body = ctx.body_as<server::OpenFileBody>();
  const auto key = body.folder_id ? body.folder_id : body.folder;
  auto folder = resolve_folder_path(config, key, body.subpath);
  if (!folder) return std::move(folder.refusal());
  const auto root = resolve_folder(config, key);  // resolved above, so present
  const auto target = file_inside(root->path, *folder, body.filename);
  if (!target) return error_response(404, "File not found");
  if (auto launched = launch_file(*target); !launched)
    return error_response(500, "Could not open file: " + launched.error());
  return opened();
}

HttpResponse handle_open_path(server::RequestContext& ctx) {
  const std::string path(util::trim_unicode(ctx.body_as<server::OpenPathBody>().path));
  if (path.empty()) return error_response(400, "Path required");
  // Network paths and URLs are handed on as they are: they may be slow or impossible to test from here.
  const bool network_or_url = path.starts_with("\\\\") || path.find("://") != std::string::npos;
  struct stat st {};
  if (!network_or_url && (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0))
    return error_response(404,
                          "That folder no longer exists on disk \xE2\x80\x94 it was moved or deleted. You can Stop "
                          "this share to remove it.");
  if (auto launched = platform::open_with_default_handler(path); !launched)
    return error_response(500, "Could not open: " + launched.error());
  return opened();
}

HttpResponse handle_open_url(server::RequestContext& ctx) {
  const std::string url(util::trim_unicode(ctx.body_as<server::OpenUrlBody>().url));
  const std::string lower = util::ascii_lower(url);
  if (!lower.starts_with("http://") && !lower.starts_with("https://"))
    return error_response(400, "Only http(s) links can be opened");
  if (auto launched = platform::open_with_default_handler(url); !launched)
    return error_response(500, "Could not open link: " + launched.error());
  return opened();
}

}  // namespace tessary::files
