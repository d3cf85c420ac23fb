// Folder archives: the walk decides the entries, then the parallel writer reads and compresses the files, a
// bounded number of pieces at a time, so memory stays small whatever the files hold.

#include "files/zip_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "util/text.h"
#include "util/zip_write.h"

namespace fs = std::filesystem;

namespace tessary::files {

namespace {

constexpr std::size_t CANCEL_CHECK_EVERY = 1024;  // entries walked between two questions to `cancelled`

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
  Walker(const util::RootedFolder& root, std::optional<std::pair<dev_t, ino_t>> skip,
         const std::function<bool()>& cancelled)
      : root_(root), skip_(skip), cancelled_(cancelled) {}

  // Adds the entries below the open directory `fd` (at `path` inside the root) under `prefix`.
  Result<void> walk(int fd, const std::string& path, const std::string& prefix) {
    std::vector<DirEntry> entries = read_entries(fd);
    // Names that need no change keep them; a changed name that collides gets a numbered one. Only siblings
    // can collide, so the names in use are those of this folder.
    std::unordered_set<std::string> used;
    for (const auto& e : entries)
      if (e.component == e.name) used.insert(e.component);

    for (const auto& e : entries) {
      struct stat st {};
      if (::fstatat(fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const std::string base = prefix + (e.component == e.name ? e.component : unique_name(used, e.component));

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

  std::vector<util::ZipEngineEntry>& entries() { return entries_; }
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

  static std::string unique_name(std::unordered_set<std::string>& used, const std::string& base) {
    std::string name = base;
    for (int n = 2; used.count(name) != 0; ++n) name = fmt::format("{}~{}", base, n);
    used.insert(name);
    return name;
  }

  Result<void> add_dir(const std::string& base) { return add(util::ZipEngineEntry{base + "/", {}, 0, false, true}); }

  // The file is opened again from the zipped folder when its entry is written: whatever was put in its place
  // since the walk saw it, a link out or a pipe, neither redirects nor blocks the archive.
  Result<void> add_file(const std::string& base, std::string relative, std::uint64_t size) {
    file_bytes_ += size;
    return add(util::ZipEngineEntry{base, std::move(relative), size, true, false});
  }

  Result<void> add(util::ZipEngineEntry entry) {
    entries_.push_back(std::move(entry));
    // A large tree takes a while to walk: a client that left meanwhile need not wait for the end of it.
    if (entries_.size() % CANCEL_CHECK_EVERY == 0 && cancelled_ && cancelled_()) return error(ZIP_CANCELLED);
    return ok();
  }

  const util::RootedFolder& root_;
  std::optional<std::pair<dev_t, ino_t>> skip_;
  const std::function<bool()>& cancelled_;
  std::vector<util::ZipEngineEntry> entries_;
  std::uint64_t file_bytes_ = 0;
};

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

  Walker walker(root, skip, options.cancelled);
  auto walked = walker.walk(root_fd, "", "");
  ::close(root_fd);
  if (!walked) return walked;
  if (walker.entries().empty()) return util::write_empty_zip(archive, true);
  if (options.before_writing)
    if (auto go_on = options.before_writing(walker.file_bytes()); !go_on) return go_on;

  util::UniqueFd fd(::open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd) return error("open archive: " + util::os_error_text(errno));
  util::ZipEngineOptions engine;
  engine.root = &root;
  engine.time = util::dos_time(options.time.value_or(std::time(nullptr)));
  engine.cancelled = options.cancelled;
  auto failure = util::write_zip_entries(fd.get(), walker.entries(), engine);
  if (failure) {
    ::unlink(archive.c_str());
    return error(failure->cancelled ? std::string(ZIP_CANCELLED) : std::move(failure->text));
  }
  return ok();
}

}  // namespace tessary::files
