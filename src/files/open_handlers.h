#pragma once
// Opening things on this device for its own user: a file in a shared folder, a path, a web link. Each goes to
// the desktop's default handler as one argument; no shell ever sees it.

#include <filesystem>
#include <string>

#include "server/route_context.h"
#include "util/result.h"

namespace tessary::files {

// POST /api/open, body OpenFileBody
server::HttpResponse handle_open_file(server::RequestContext& ctx);
// POST /api/open-path, body OpenPathBody
server::HttpResponse handle_open_path(server::RequestContext& ctx);
// POST /api/open-url, body OpenUrlBody
server::HttpResponse handle_open_url(server::RequestContext& ctx);

// Opens a local file with the program associated with it, without waiting for that program. A leading
// extended-length prefix ("\\?\") is removed first. Error: the opener's text.
Result<void> launch_file(const std::filesystem::path& path);

}  // namespace tessary::files
