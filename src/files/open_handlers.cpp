/*
 * Hands a shared file, a local path or a web link from a request to the desktop's default handler
 * and answers {"status": "opened"} once the launch call succeeds. Each handler first checks its
 * own kind of target: a file is opened through its shared folder's root, a local path must exist,
 * and a link must be http or https. Refused input ends as 400, 401 or 404 before anything is
 * launched, while a failed launch is a 500 carrying the opener's text.
 */
#include "files/open_handlers.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "auth/account_session.h"
#include "files/folder_config.h"
#include "files/folder_paths.h"
#include "files/handler_support.h"
#include "files/records.h"
#include "platform/opener.h"
#include "server/error_response.h"
#include "util/text.h"

namespace fs = std::filesystem;

namespace tessary::files {

namespace {

using server::error_response;
using server::HttpResponse;

HttpResponse opened() { return server::json_response(nlohmann::json{{"status", "opened"}}); }

}  // namespace

Result<void> launch_file(const fs::path& path) {
  // The prefix is stripped repeatedly, so a doubled one goes too: `\\?\C:\a.txt` becomes
  // `C:\a.txt`.
  std::string text = path.string();
  while (text.starts_with("\\\\?\\")) text.erase(0, 4);
  return platform::open_with_default_handler(text);
}

HttpResponse handle_open_file(server::RequestContext& ctx) {
  const auto account = auth::account_key();
  if (!account) return error_response(401, "Not logged in");
  const auto loaded = folder_config_or_refusal(*account);
  if (!loaded) return loaded.error();
  const nlohmann::json& config = *loaded;

  const auto& body = ctx.body_as<OpenFileBody>();
  // `folder_id` wins when both are given; `folder` is only the fallback.
  const auto key = body.folder_id ? body.folder_id : body.folder;
  auto place = open_folder_place(config, key, body.subpath);
  if (!place) return std::move(place.error());
  // Only a regular file inside the shared folder: neither ".." nor a link opens something elsewhere.
  if (body.filename.empty() || !place->root) return error_response(404, "File not found");
  // The launched path is read back from the opened descriptor, not joined from the request's
  // parts, so it names the file that passed the checks.
  auto file = place->root->open_file(place->inside(body.filename));
  const auto target = file ? util::path_of(file->fd) : std::nullopt;
  if (!target) return error_response(404, "File not found");
  if (auto launched = launch_file(*target); !launched)
    return error_response(500, "Could not open file: " + launched.error());
  return opened();
}

HttpResponse handle_open_path(server::RequestContext& ctx) {
  const std::string path(util::trim_unicode(ctx.body_as<OpenPathBody>().path));
  if (path.empty()) return error_response(400, "Path required");
  // Network paths and URLs are handed on as they are: they may be slow or impossible to test from here.
  const bool network_or_url = path.starts_with("\\\\") || path.find("://") != std::string::npos;
  // The NUL test must come first: c_str() ends at a NUL, so stat would check only the part before
  // it.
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
  const std::string url(util::trim_unicode(ctx.body_as<OpenUrlBody>().url));
  const std::string lower = util::ascii_lower(url);
  if (!lower.starts_with("http://") && !lower.starts_with("https://"))
    return error_response(400, "Only http(s) links can be opened");
  if (auto launched = platform::open_with_default_handler(url); !launched)
    return error_response(500, "Could not open link: " + launched.error());
  return opened();
}

}  // namespace tessary::files
