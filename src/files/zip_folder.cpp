// Folder archives with libzip: the walk decides the entries, libzip reads each file only while it writes the
// archive, so memory stays small whatever the folder holds.

#include "files/zip_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "files/folder_paths.h"
#include "util/text.h"

namespace fs = std::filesystem;

namespace tessary::files {

namespace {

constexpr zip_uint32_t FILE_MODE = 0100644;
constexpr zip_uint32_t DIR_MODE = 040755;
constexpr zip_uint32_t DEFLATE_LEVEL = 6;

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// One regular file, opened when libzip starts writing its entry and closed right after.
struct FileSource {
  std::string path;
  std::uint64_t size = 0;
  std::string* failure = nullptr;  // the first I/O error of any source, in the system's words
  int fd = -1;
  zip_error_t error{};

  zip_int64_t fail(int zip_code, int err) {
    if (failure->empty()) *failure = os_error(err);
    zip_error_set(&error, zip_code, err);
    return -1;
  }
};

zip_int64_t file_source(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<FileSource*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN: {
      // The walk saw a regular file here; O_NOFOLLOW and O_NONBLOCK keep a link or a pipe put in its place
      // from redirecting or blocking the archive.
      s->fd = ::open(s->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
      if (s->fd < 0) return s->fail(ZIP_ER_OPEN, errno);
      struct stat st {};
      const int err = ::fstat(s->fd, &st) != 0 ? errno : (S_ISREG(st.st_mode) ? 0 : EINVAL);
      if (err != 0) {
        ::close(s->fd);
        s->fd = -1;
        return s->fail(ZIP_ER_OPEN, err);
      }
      ::posix_fadvise(s->fd, 0, 0, POSIX_FADV_SEQUENTIAL);
      return 0;
    }
    case ZIP_SOURCE_READ:
      while (true) {
        const ssize_t n = ::read(s->fd, data, len);
        if (n >= 0) return n;
        if (errno != EINTR) return s->fail(ZIP_ER_READ, errno);
      }
    case ZIP_SOURCE_CLOSE:
      if (s->fd >= 0) ::close(s->fd);
      s->fd = -1;
      return 0;
    case ZIP_SOURCE_STAT: {
      if (len < sizeof(zip_stat_t)) {
        zip_error_set(&s->error, ZIP_ER_INVAL, 0);
        return -1;
      }
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->valid = ZIP_STAT_SIZE;  // a known size lets libzip choose ZIP64 records up front for large files
      st->size = s->size;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_FREE:
      if (s->fd >= 0) ::close(s->fd);
      zip_error_fini(&s->error);
      delete s;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

struct DosTime {
  zip_uint16_t time = 0;
  zip_uint16_t date = (1 << 5) | 1;  // 1980-01-01 00:00:00
};

DosTime dos_time(std::time_t t) {
  std::tm tm{};
  DosTime out;
  if (::gmtime_r(&t, &tm) == nullptr) return out;
  const int year = tm.tm_year + 1900;
  if (year < 1980 || year > 2107) return out;
  out.time = static_cast<zip_uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  out.date = static_cast<zip_uint16_t>(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  return out;
}

// The name of one path component inside an entry name: valid UTF-8, and never a separator of its own.
std::string entry_component(const std::string& name) {
  std::string out = util::to_valid_utf8(name);
  for (char& c : out)
    if (c == '\\') c = '_';
  return out;
}

struct DirEntry {
  std::string name;       // as the system lists it
  std::string component;  // as it goes into the entry name
};

class Walker {
 public:
  Walker(zip_t* archive, const fs::path& root, DosTime time, std::optional<std::pair<dev_t, ino_t>> skip,
         std::string* failure)
      : archive_(archive), root_(root), time_(time), skip_(skip), failure_(failure) {}

  // Adds the entries below the open directory `fd` (whose canonical path is `path`) under `prefix`.
  Result<void> walk(int fd, const fs::path& path, const std::string& prefix) {
    std::vector<DirEntry> entries = read_entries(fd);
    // Names that need no change keep them; a changed name that collides gets a numbered one.
    for (const auto& e : entries)
      if (e.component == e.name) used_.insert(prefix + e.component);

    for (const auto& e : entries) {
      struct stat st {};
      if (::fstatat(fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const std::string base = e.component == e.name ? prefix + e.component : unique_name(prefix + e.component);

      if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        const fs::path target = fs::canonical(path / e.name, ec);
        if (ec || !path_starts_with(target, root_)) continue;
        struct stat ts {};
        if (::stat(target.c_str(), &ts) != 0) continue;
        if (S_ISDIR(ts.st_mode)) {
          if (auto r = add_dir(base); !r) return r;
        } else if (S_ISREG(ts.st_mode)) {
          if (auto r = add_file(base, target.string(), static_cast<std::uint64_t>(ts.st_size)); !r) return r;
        }
      } else if (S_ISDIR(st.st_mode)) {
        if (skip_ && skip_->first == st.st_dev && skip_->second == st.st_ino) continue;
        if (auto r = add_dir(base); !r) return r;
        const int sub = ::openat(fd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) continue;  // unreadable: the entry stays empty
        auto r = walk(sub, path / e.name, base + "/");
        ::close(sub);
        if (!r) return r;
      } else if (S_ISREG(st.st_mode)) {
        if (auto r = add_file(base, (path / e.name).string(), static_cast<std::uint64_t>(st.st_size)); !r)
          return r;
      }
    }
    return ok();
  }

  std::size_t entries() const { return entries_; }

 private:
  static std::vector<DirEntry> read_entries(int fd) {
    std::vector<DirEntry> out;
    const int copy = ::dup(fd);
    if (copy < 0) return out;
    DIR* stream = ::fdopendir(copy);
    if (stream == nullptr) {
      ::close(copy);
      return out;
    }
    while (const dirent* d = ::readdir(stream)) {
      const std::string name = d->d_name;
      if (name == "." || name == "..") continue;
      out.push_back(DirEntry{name, entry_component(name)});
    }
    ::closedir(stream);
    return out;
  }

  std::string unique_name(const std::string& base) {
    std::string name = base;
    for (int n = 2; used_.count(name) != 0; ++n) name = fmt::format("{}~{}", base, n);
    used_.insert(name);
    return name;
  }

  Result<void> library_error(const char* step) {
    return error(fmt::format("{}: {}", step, zip_error_strerror(zip_get_error(archive_))));
  }

  Result<void> add_dir(const std::string& base) {
    const zip_int64_t index = zip_dir_add(archive_, (base + "/").c_str(), ZIP_FL_ENC_UTF_8);
    if (index < 0) return library_error("add directory");
    return set_attributes(static_cast<zip_uint64_t>(index), DIR_MODE);
  }

  Result<void> add_file(const std::string& base, std::string path, std::uint64_t size) {
    auto* state = new FileSource;
    state->path = std::move(path);
    state->size = size;
    state->failure = failure_;
    zip_error_init(&state->error);
    zip_source_t* source = zip_source_function(archive_, file_source, state);
    if (source == nullptr) {
      zip_error_fini(&state->error);
      delete state;
      return library_error("add file");
    }
    const zip_int64_t index = zip_file_add(archive_, base.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
      return library_error("add file");
    }
    if (zip_set_file_compression(archive_, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, DEFLATE_LEVEL) != 0)
      return library_error("set compression");
    return set_attributes(static_cast<zip_uint64_t>(index), FILE_MODE);
  }

  Result<void> set_attributes(zip_uint64_t index, zip_uint32_t mode) {
    ++entries_;
    if (zip_file_set_external_attributes(archive_, index, 0, ZIP_OPSYS_UNIX, mode << 16) != 0)
      return library_error("set attributes");
    if (zip_file_set_dostime(archive_, index, time_.time, time_.date, 0) != 0) return library_error("set time");
    return ok();
  }

  zip_t* archive_;
  fs::path root_;
  DosTime time_;
  std::optional<std::pair<dev_t, ino_t>> skip_;
  std::string* failure_;
  std::unordered_set<std::string> used_;
  std::size_t entries_ = 0;
};

// libzip writes no file for an archive without entries; this is the valid empty one.
Result<void> write_empty_archive(const fs::path& archive) {
  static const char END[22] = {'P', 'K', 5, 6};
  const int fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return error(os_error(errno));
  const bool written = ::write(fd, END, sizeof END) == static_cast<ssize_t>(sizeof END);
  const int err = errno;
  ::close(fd);
  if (!written) return error(os_error(err));
  return ok();
}

}  // namespace

Result<void> zip_folder(const fs::path& dir, const fs::path& archive, const ZipFolderOptions& options) {
  std::error_code ec;
  const fs::path root = fs::canonical(dir, ec);
  if (ec) return error(os_error(ec.value()));
  const int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return error(os_error(errno));

  std::optional<std::pair<dev_t, ino_t>> skip;
  struct stat st {};
  if (options.skip_dir && ::stat(options.skip_dir->c_str(), &st) == 0) skip = std::make_pair(st.st_dev, st.st_ino);

  int code = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_CREATE | ZIP_EXCL, &code);
  if (za == nullptr) {
    ::close(root_fd);
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    std::string text = zip_error_strerror(&e);
    zip_error_fini(&e);
    return error("open archive: " + text);
  }

  std::string failure;
  Walker walker(za, root, dos_time(options.time.value_or(std::time(nullptr))), skip, &failure);
  auto walked = walker.walk(root_fd, root, "");
  ::close(root_fd);
  if (!walked) {
    zip_discard(za);
    return walked;
  }
  if (walker.entries() == 0) {
    zip_discard(za);
    return write_empty_archive(archive);
  }
  if (zip_close(za) != 0) {
    std::string text = failure.empty() ? std::string(zip_error_strerror(zip_get_error(za))) : failure;
    zip_discard(za);
    return error(text);
  }
  return ok();
}

}  // namespace tessary::files
