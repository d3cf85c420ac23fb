// Downloads: one file streamed from disk, or a folder as a zip archive built in the data folder's `tmp` and
// streamed from there.

#include "files/download.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/data_folders.h"
#include "files/folder_access.h"
#include "files/folder_paths.h"
#include "files/records.h"
#include "files/transfer_handlers.h"
#include "files/zip_folder.h"
#include "server/error_response.h"
#include "server/file_body.h"
#include "util/temp_path.h"

namespace fs = std::filesystem;

namespace tessary::files {

namespace {

bool valid_folder_name(const std::string& name) {
  if (name.empty()) return false;
  if (name.find_first_of(std::string("/\\:\0", 4)) != std::string::npos) return false;
  return name.find("..") == std::string::npos;
}

// A private folder for one archive under data_dir/tmp, removed with everything in it when the holder goes.
Result<util::TempPath> scratch_folder() {
  const fs::path tmp = config::data_dir() / "tmp";
  std::error_code ec;
  config::ensure_data_dir();
  fs::create_directories(tmp, ec);
  fs::permissions(tmp, fs::perms::owner_all, ec);
  return util::TempPath::folder(tmp, "zip-");
}

// Archives being built at once: each holds a worker and a full copy on disk while it is built.
constexpr int MAX_ZIP_BUILDS = 4;
// What a build leaves free on the disk of the temporary folder, whatever the archive.
constexpr std::uint64_t ZIP_FREE_SPACE_RESERVE = 256ull << 20;

std::mutex g_zip_builds_mutex;
int g_zip_builds = 0;

// One of the build places, held for the life of the build; none when all are taken.
class ZipBuildSlot {
 public:
  static std::optional<ZipBuildSlot> take() {
    std::lock_guard lock(g_zip_builds_mutex);
    if (g_zip_builds >= MAX_ZIP_BUILDS) return std::nullopt;
    ++g_zip_builds;
    return ZipBuildSlot();
  }
  ZipBuildSlot(ZipBuildSlot&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  ZipBuildSlot& operator=(ZipBuildSlot&&) = delete;
  ~ZipBuildSlot() {
    if (!held_) return;
    std::lock_guard lock(g_zip_builds_mutex);
    --g_zip_builds;
  }

 private:
  ZipBuildSlot() = default;
  bool held_ = true;
};

// The archive is at most about as large as the files it holds (deflate adds a few bytes per 64 KiB block, and
// each entry its headers); it must fit with the reserve to spare.
Result<void> check_free_space(const fs::path& dir, std::uint64_t file_bytes) {
  struct statvfs fs_info {};
  if (::statvfs(dir.c_str(), &fs_info) != 0) return ok();  // nothing to go by: the write itself will tell
  const std::uint64_t available = static_cast<std::uint64_t>(fs_info.f_bavail) * fs_info.f_frsize;
  const std::uint64_t needed = file_bytes + file_bytes / 1000 + ZIP_FREE_SPACE_RESERVE;
  if (available < needed) return error("not enough free disk space to build the archive");
  return ok();
}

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
  const auto& query = ctx.query_as<FileQuery>();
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
  const auto& query = ctx.query_as<FileQuery>();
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

  auto slot = ZipBuildSlot::take();
  if (!slot) {
    auto busy = server::error_response(503, "Too many archives are being built. Try again shortly.");
    busy.headers.set("Retry-After", "5");
    return busy;
  }
  auto scratch = scratch_folder();
  if (!scratch) return server::error_response(500, "zip failed: " + scratch.error());
  const fs::path archive = scratch->path() / "archive.zip";
  ZipFolderOptions options;
  options.skip_dir = config::data_dir() / "tmp";
  // A client that has gone needs no archive.
  options.cancelled = [&ctx] { return ctx.request.client_gone(); };
  bool short_of_space = false;
  options.before_writing = [&](std::uint64_t file_bytes) {
    auto room = check_free_space(scratch->path(), file_bytes);
    short_of_space = !room;
    return room;
  };
  if (auto zipped = zip_folder(*target, archive, options); !zipped)
    return server::error_response(short_of_space ? 507 : 500, "zip failed: " + zipped.error());

  auto scratch_folder = util::RootedFolder::open(scratch->path());
  auto file = scratch_folder ? scratch_folder->open_file(archive.filename().string()) : scratch_folder.error();
  if (!file) return server::error_response(500, "zip failed: the archive could not be reopened");
  // The open descriptor keeps the archive readable; its name and folder go now, so nothing stays behind
  // whether the transfer ends well, early, or never starts.
  auto response = attachment_response(std::move(file->fd), file->size, "application/zip", foldername + ".zip");
  // The archive holds its disk space until the transfer ends, and so does its build place.
  response.stream->write = [write = std::move(response.stream->write),
                            held = std::make_shared<ZipBuildSlot>(std::move(*slot))](const auto& sink) {
    return write(sink);
  };
  return response;
}

}  // namespace tessary::files
