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
#include "files/transfer_handlers.h"
#include "server/error_response.h"
#include "server/query_records.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace tessary::files {

namespace {

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// Removes the directory `name` in the open directory `parent` with everything beneath it, depth first. Every
// step goes through descriptors and never follows a link, so a link swapped in during the removal cannot lead
// it out of the tree. Stops at the first failure; returns the error number, 0 on success.
int remove_tree(int parent, const std::string& name) {
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* d = ::readdir(stream)) {
    const std::string entry = d->d_name;
    if (entry != "." && entry != "..") names.push_back(entry);
  }
  int err = errno;
  for (const auto& entry : names) {
    if (err != 0) break;
    struct stat st {};
    if (::fstatat(fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) err = errno;
      continue;
    }
    if (S_ISDIR(st.st_mode))
      err = remove_tree(fd, entry);
    else if (::unlinkat(fd, entry.c_str(), 0) != 0 && errno != ENOENT)
      err = errno;
  }
  ::closedir(stream);
  if (err != 0) return err;
  return ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

}  // namespace

server::HttpResponse handle_delete_file(server::RequestContext& ctx) {
  const auto& query = ctx.query_as<server::FileQuery>();
  FolderAccessRules rules;
  rules.right = FolderRight::remove;
  rules.peer_no_folder = "Delete permission denied";
  rules.device_denied = "Delete permission denied";
  rules.right_denied = "Delete permission denied";
  rules.right_before_password = true;
  auto access = authorize_folder_request(
      ctx,
      FolderRequest{query.folder_id ? query.folder_id : query.folder, query.subpath, query.device_id,
                    query.device_owner, query.cap, query.password},
      rules);
  if (!access) return std::move(access.refusal());

  const std::string& filename = ctx.param("filename");
  const auto not_found = [] { return server::error_response(404, "File or folder not found"); };
  if (filename.find('\0') != std::string::npos) return not_found();
  const fs::path dir = canonical_or_given(access->place);
  const fs::path joined = dir / filename;
  std::error_code ec;
  const fs::path resolved = fs::canonical(joined, ec);
  if (ec || !path_starts_with(resolved, dir)) return not_found();

  // The entry is removed as named: a link itself, not what it points to. Its parent is taken resolved and
  // must lie inside the directory too, so the removal never acts outside it.
  fs::path parent = fs::canonical(joined.parent_path(), ec);
  std::string name = joined.filename().string();
  if (ec || name.empty() || name == "." || name == "..") {
    parent = resolved.parent_path();
    name = resolved.filename().string();
  }
  // A name such as "." or "sub/.." that comes back to the directory itself would take the folder with it.
  if (parent / name == dir) return server::error_response(400, "Cannot delete the folder itself");
  if (!path_starts_with(parent, dir)) return not_found();

  const int parent_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (parent_fd < 0) return not_found();
  struct stat st {};
  int err = 0;
  if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    ::close(parent_fd);
    return not_found();
  }
  if (S_ISDIR(st.st_mode))
    err = remove_tree(parent_fd, name);
  else if (::unlinkat(parent_fd, name.c_str(), 0) != 0)
    err = errno;
  ::close(parent_fd);
  if (err != 0) return server::error_response(500, "Delete failed: " + os_error(err));
  return server::json_response(json{{"status", "deleted"}});
}

}  // namespace tessary::files
