// Downloads: one file streamed from disk, or a folder as a zip archive built in the data folder's `tmp` and
// streamed from there.

#include "files/download.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/data_folders.h"
#include "files/folder_access.h"
#include "files/folder_paths.h"
#include "files/transfer_handlers.h"
#include "files/zip_folder.h"
#include "server/error_response.h"
#include "server/file_body.h"
#include "server/query_records.h"

namespace fs = std::filesystem;

namespace tessary::files {

namespace {

bool valid_folder_name(const std::string& name) {
  if (name.empty()) return false;
  if (name.find_first_of(std::string("/\\:\0", 4)) != std::string::npos) return false;
  return name.find("..") == std::string::npos;
}

// A private folder for one archive under data_dir/tmp, removed with everything in it when the holder goes.
class ScratchDir {
 public:
  static Result<ScratchDir> create() {
    const fs::path tmp = config::data_dir() / "tmp";
    std::error_code ec;
    config::ensure_data_dir();
    fs::create_directories(tmp, ec);
    fs::permissions(tmp, fs::perms::owner_all, ec);
    std::string pattern = (tmp / "zip-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr)
      return error(std::string("create temporary folder: ") + std::strerror(errno));
    return ScratchDir(fs::path(buffer.data()));
  }
  ScratchDir(ScratchDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit ScratchDir(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

}  // namespace

std::string attachment_disposition(std::string_view name) {
  std::string clean;
  clean.reserve(name.size());
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\' || byte < 0x20 || byte == 0x7F) continue;  // a '\' would escape the quote
    clean += c;
  }
  return "attachment; filename=\"" + clean + "\"";
}

server::HttpResponse attachment_response(util::UniqueFd file, std::uint64_t size, std::string_view content_type,
                                         std::string_view file_name) {
  server::HttpResponse response;
  response.status = 200;
  response.headers.set("content-type", std::string(content_type));
  response.headers.set("content-disposition", attachment_disposition(file_name));
  response.stream = server::file_body(std::move(file), size);
  return response;
}

server::HttpResponse handle_download_file(server::RequestContext& ctx) {
  const auto& query = ctx.query_as<server::FileQuery>();
  const auto rules = transfer_rules(FolderRight::download, "Download permission denied", "Access denied");
  auto access = authorize_folder_request(ctx, file_request(query), rules);
  if (!access) return std::move(access.error());

  const std::string& filename = ctx.param("filename");
  const auto& place = access->target.place;
  auto file = place ? place->open_file(filename) : std::error_code(ENOENT, std::generic_category());
  if (!file) return server::error_response(404, "File not found");
  return attachment_response(std::move(file->fd), file->size, "application/octet-stream", filename);
}

server::HttpResponse handle_download_folder_zip(server::RequestContext& ctx) {
  const auto& query = ctx.query_as<server::FileQuery>();
  auto rules = transfer_rules(FolderRight::download, "Download permission denied", "Download permission denied");
  rules.resolve_before_caller_test = true;
  auto access = authorize_folder_request(ctx, file_request(query), rules);
  if (!access) return std::move(access.error());

  const std::string& foldername = ctx.param("foldername");
  if (!valid_folder_name(foldername)) return server::error_response(400, "Invalid folder name");
  // The folder may lie anywhere inside the shared folder, also through a link that stays inside it.
  const auto& root = access->target.root;
  auto target =
      root ? root->folder(access->target.inside(foldername)) : std::error_code(ENOENT, std::generic_category());
  if (!target) return server::error_response(404, "Folder not found");

  auto scratch = ScratchDir::create();
  if (!scratch) return server::error_response(500, "zip failed: " + scratch.error());
  const fs::path archive = scratch->path() / "archive.zip";
  ZipFolderOptions options;
  options.skip_dir = config::data_dir() / "tmp";
  if (auto zipped = zip_folder(*target, archive, options); !zipped)
    return server::error_response(500, "zip failed: " + zipped.error());

  auto scratch_folder = util::RootedFolder::open(scratch->path());
  auto file = scratch_folder ? scratch_folder->open_file(archive.filename().string()) : scratch_folder.error();
  if (!file) return server::error_response(500, "zip failed: the archive could not be reopened");
  // The open descriptor keeps the archive readable; its name and folder go now, so nothing stays behind
  // whether the transfer ends well, early, or never starts.
  return attachment_response(std::move(file->fd), file->size, "application/zip", foldername + ".zip");
}

}  // namespace tessary::files
