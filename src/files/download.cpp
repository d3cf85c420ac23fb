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
#include "server/query_records.h"

namespace fs = std::filesystem;

namespace tessary::files {

namespace {

// Large enough that the per-chunk costs vanish against the copy, small enough for many transfers at once.
constexpr std::size_t CHUNK_SIZE = 1u << 20;

struct OpenFile {
  int fd;
  explicit OpenFile(int f) : fd(f) {}
  ~OpenFile() { ::close(fd); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
};

FolderRequest folder_request(const server::FileQuery& query) {
  return FolderRequest{query.folder_id ? query.folder_id : query.folder, query.subpath, query.device_id,
                       query.device_owner, query.cap, query.password};
}

// Opens a regular file at a resolved path (no link left in it) for reading; -1 when it is anything else.
int open_regular_file(const fs::path& path, std::uint64_t& size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  size = static_cast<std::uint64_t>(st.st_size);
  return fd;
}

bool valid_folder_name(const std::string& name) {
  if (name.empty()) return false;
  if (name.find_first_of(std::string("/\\:\0", 4)) != std::string::npos) return false;
  return name.find("..") == std::string::npos;
}

// A private folder for one archive under data_dir/tmp, removed with everything in it when the holder goes.
class ScratchDir {
 public:
  static std::optional<ScratchDir> create(std::string& failure) {
    const fs::path tmp = config::data_dir() / "tmp";
    std::error_code ec;
    config::ensure_data_dir();
    fs::create_directories(tmp, ec);
    fs::permissions(tmp, fs::perms::owner_all, ec);
    std::string pattern = (tmp / "zip-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
      failure = std::string("create temporary folder: ") + std::strerror(errno);
      return std::nullopt;
    }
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
    if (c == '"' || byte < 0x20 || byte == 0x7F) continue;
    clean += c;
  }
  return "attachment; filename=\"" + clean + "\"";
}

server::StreamBody file_stream(int fd, std::uint64_t size) {
  auto file = std::make_shared<OpenFile>(fd);
  server::StreamBody body;
  body.length = size;
  body.write = [file, size](const std::function<bool(std::string_view)>& sink) {
    ::posix_fadvise(file->fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::unique_ptr<char[]> buffer(new char[CHUNK_SIZE]);
    std::uint64_t offset = 0;
    while (offset < size) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK_SIZE, size - offset));
      const ssize_t n = ::pread(file->fd, buffer.get(), want, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;  // a read error, or the file became shorter: the client sees a cut body
      if (!sink(std::string_view(buffer.get(), static_cast<std::size_t>(n)))) return false;
      offset += static_cast<std::uint64_t>(n);
    }
    return true;
  };
  return body;
}

server::HttpResponse attachment_response(int fd, std::uint64_t size, std::string_view content_type,
                                         std::string_view file_name) {
  server::HttpResponse response;
  response.status = 200;
  response.headers.set("content-type", std::string(content_type));
  response.headers.set("content-disposition", attachment_disposition(file_name));
  response.stream = file_stream(fd, size);
  return response;
}

server::HttpResponse handle_download_file(server::RequestContext& ctx) {
  const auto& query = ctx.query_as<server::FileQuery>();
  FolderAccessRules rules;
  rules.right = FolderRight::download;
  rules.peer_no_folder = "Access denied";
  rules.device_denied = "Access denied";
  rules.right_denied = "Download permission denied";
  rules.right_before_password = true;
  auto access = authorize_folder_request(ctx, folder_request(query), rules);
  if (!access) return std::move(access.refusal());

  const std::string& filename = ctx.param("filename");
  const auto not_found = [] { return server::error_response(404, "File not found"); };
  if (filename.find('\0') != std::string::npos) return not_found();
  std::error_code ec;
  const fs::path dir = canonical_or_given(access->place);
  const fs::path target = fs::canonical(dir / filename, ec);
  if (ec || !path_starts_with(target, dir)) return not_found();

  std::uint64_t size = 0;
  const int fd = open_regular_file(target, size);
  if (fd < 0) return not_found();
  return attachment_response(fd, size, "application/octet-stream", filename);
}

server::HttpResponse handle_download_folder_zip(server::RequestContext& ctx) {
  const auto& query = ctx.query_as<server::FileQuery>();
  FolderAccessRules rules;
  rules.right = FolderRight::download;
  rules.resolve_before_caller_test = true;
  rules.peer_no_folder = "Download permission denied";
  rules.device_denied = "Download permission denied";
  rules.right_denied = "Download permission denied";
  rules.right_before_password = true;
  auto access = authorize_folder_request(ctx, folder_request(query), rules);
  if (!access) return std::move(access.refusal());

  const std::string& foldername = ctx.param("foldername");
  if (!valid_folder_name(foldername)) return server::error_response(400, "Invalid folder name");
  const auto not_found = [] { return server::error_response(404, "Folder not found"); };
  std::error_code ec;
  const fs::path target = fs::canonical(access->place / foldername, ec);
  if (ec) return not_found();
  const fs::path root = canonical_or_given(access->folder_path);
  if (!path_starts_with(target, root) || !fs::is_directory(target, ec)) return not_found();

  std::string failure;
  auto scratch = ScratchDir::create(failure);
  if (!scratch) return server::error_response(500, "zip failed: " + failure);
  const fs::path archive = scratch->path() / "archive.zip";
  ZipFolderOptions options;
  options.skip_dir = config::data_dir() / "tmp";
  if (auto zipped = zip_folder(target, archive, options); !zipped)
    return server::error_response(500, "zip failed: " + zipped.error());

  std::uint64_t size = 0;
  const int fd = open_regular_file(archive, size);
  if (fd < 0) return server::error_response(500, "zip failed: the archive could not be reopened");
  // The open descriptor keeps the archive readable; its name and folder go now, so nothing stays behind
  // whether the transfer ends well, early, or never starts.
  return attachment_response(fd, size, "application/zip", foldername + ".zip");
}

}  // namespace tessary::files
