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

#include "util/text.h"
#include "util/zip_write.h"

namespace fs = std::filesystem;

namespace tessary::files {

namespace {

constexpr zip_uint32_t FILE_MODE = 0100644;
constexpr zip_uint32_t DIR_MODE = 040755;
constexpr zip_uint32_t DEFLATE_LEVEL = 6;

using util::dos_time;
using util::DosTime;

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
  Walker(zip_t* archive, const util::RootedFolder& root, DosTime time, std::optional<std::pair<dev_t, ino_t>> skip,
         util::ZipSourceFailure* failure, const std::function<bool()>& cancelled)
      : archive_(archive), root_(root), time_(time), skip_(skip), failure_(failure), cancelled_(cancelled) {}

  // Adds the entries below the open directory `fd` (at `path` inside the root) under `prefix`.
  Result<void> walk(int fd, const std::string& path, const std::string& prefix) {
    std::vector<DirEntry> entries = read_entries(fd);
    // Names that need no change keep them; a changed name that collides gets a numbered one.
    for (const auto& e : entries)
      if (e.component == e.name) used_.insert(prefix + e.component);

    for (const auto& e : entries) {
      struct stat st {};
      if (::fstatat(fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const std::string base = e.component == e.name ? prefix + e.component : unique_name(prefix + e.component);

      const std::string relative = path.empty() ? e.name : path + "/" + e.name;
      if (S_ISLNK(st.st_mode)) {
        // Taken only when what it names lies inside the zipped folder.
        auto target = root_.stat(relative);
        if (!target) continue;
        if (S_ISDIR(target->st_mode)) {
          if (auto r = add_dir(base); !r) return r;
        } else if (S_ISREG(target->st_mode)) {
          if (auto r = add_file(base, relative, static_cast<std::uint64_t>(target->st_size)); !r) return r;
        }
      } else if (S_ISDIR(st.st_mode)) {
        if (skip_ && skip_->first == st.st_dev && skip_->second == st.st_ino) continue;
        if (auto r = add_dir(base); !r) return r;
        const int sub = ::openat(fd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) continue;  // unreadable: the entry stays empty
        auto r = walk(sub, relative, base + "/");
        ::close(sub);
        if (!r) return r;
      } else if (S_ISREG(st.st_mode)) {
        if (auto r = add_file(base, relative, static_cast<std::uint64_t>(st.st_size)); !r) return r;
      }
    }
    return ok();
  }

  std::size_t entries() const { return entries_; }
  std::uint64_t file_bytes() const { return file_bytes_; }

 private:
  static std::vector<DirEntry> read_entries(int fd) {
    std::vector<DirEntry> out;
    for (auto& listed : util::list_names(fd)) {
      std::string component = entry_component(listed.name);
      out.push_back(DirEntry{std::move(listed.name), std::move(component)});
    }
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

  Result<void> add_file(const std::string& base, std::string relative, std::uint64_t size) {
    // Walked again from the zipped folder when libzip writes the entry: whatever was put in the file's place
    // since the walk saw it, a link out or a pipe, neither redirects nor blocks the archive.
    util::ZipFileEntry entry;
    entry.root = &root_;
    entry.path = std::move(relative);
    entry.size = size;
    file_bytes_ += size;
    zip_source_t* source = util::zip_file_source(archive_, std::move(entry), failure_);
    if (source == nullptr) return library_error("add file");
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
    // A large tree takes a while to walk: a client that left meanwhile need not wait for the end of it.
    if (++entries_ % 1024 == 0 && cancelled_ && cancelled_()) return error(ZIP_CANCELLED);
    if (zip_file_set_external_attributes(archive_, index, 0, ZIP_OPSYS_UNIX, mode << 16) != 0)
      return library_error("set attributes");
    if (zip_file_set_dostime(archive_, index, time_.time, time_.date, 0) != 0) return library_error("set time");
    return ok();
  }

  zip_t* archive_;
  const util::RootedFolder& root_;
  DosTime time_;
  std::optional<std::pair<dev_t, ino_t>> skip_;
  util::ZipSourceFailure* failure_;
  const std::function<bool()>& cancelled_;
  std::unordered_set<std::string> used_;
  std::size_t entries_ = 0;
  std::uint64_t file_bytes_ = 0;
};

int cancel_check(zip_t*, void* state) {
  const auto* cancelled = static_cast<const std::function<bool()>*>(state);
  return (*cancelled)() ? 1 : 0;
}

}  // namespace

Result<void> zip_folder(const fs::path& dir, const fs::path& archive, const ZipFolderOptions& options) {
  auto root = util::RootedFolder::open(dir);
  if (!root) return error(util::os_error_text(root.error().value()));
  return zip_folder(*root, archive, options);
}

Result<void> zip_folder(const util::RootedFolder& root, const fs::path& archive, const ZipFolderOptions& options) {
  const int root_fd = ::openat(root.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return error(util::os_error_text(errno));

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

  util::ZipSourceFailure failure;
  Walker walker(za, root, dos_time(options.time.value_or(std::time(nullptr))), skip, &failure, options.cancelled);
  auto walked = walker.walk(root_fd, "", "");
  ::close(root_fd);
  if (!walked) {
    zip_discard(za);
    return walked;
  }
  if (walker.entries() == 0) {
    zip_discard(za);
    return util::write_empty_zip(archive, true);
  }
  if (options.before_writing)
    if (auto go_on = options.before_writing(walker.file_bytes()); !go_on) {
      zip_discard(za);
      return go_on;
    }
  if (options.cancelled)
    zip_register_cancel_callback_with_state(za, &cancel_check, nullptr,
                                            const_cast<std::function<bool()>*>(&options.cancelled));
  if (zip_close(za) != 0) {
    const bool cancelled = zip_error_code_zip(zip_get_error(za)) == ZIP_ER_CANCELLED;
    std::string text = cancelled              ? std::string(ZIP_CANCELLED)
                       : failure.text.empty() ? std::string(zip_error_strerror(zip_get_error(za)))
                                              : failure.text;
    zip_discard(za);
    return error(text);
  }
  return ok();
}

}  // namespace tessary::files
