// Deleting one entry of a shared folder: a file, a link, or a folder with everything beneath it.

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "files/folder_access.h"
#include "files/folder_paths.h"
#include "files/records.h"
#include "files/transfer_handlers.h"
#include "server/error_response.h"
#include "util/text.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace tessary::files {

namespace {}  // namespace

server::HttpResponse handle_delete_file(server::RequestContext& ctx) {
  const auto& query = ctx.query_as<FileQuery>();
  const auto rules = transfer_rules(FolderRight::remove, "Delete permission denied", "Delete permission denied");
  auto access = authorize_folder_request(ctx, file_request(query), rules);
  if (!access) return std::move(access.error());

  const std::string& filename = ctx.param("filename");
  const auto not_found = [] { return server::error_response(404, "File or folder not found"); };
  const auto& place = access->target.place;
  if (!place) return not_found();
  // What the name leads to must exist inside the place, links followed; the entry itself is what goes (a link,
  // not its target), and the place itself never does.
  if (!place->stat(filename)) return not_found();
  auto entry = place->entry(filename);
  if (!entry) {
    if (entry.error() == std::errc::device_or_resource_busy)
      return server::error_response(400, "Cannot delete the folder itself");
    return not_found();
  }
  if (auto e = util::remove_entry(*entry)) {
    if (e == std::errc::no_such_file_or_directory) return not_found();
    return server::error_response(500, "Delete failed: " + util::os_error_text(e.value()));
  }
  return server::json_response(json{{"status", "deleted"}});
}

}  // namespace tessary::files
