#include "backup/received.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "backup/delta.h"
#include "config/data_folders.h"
#include "files/folder_config.h"
#include "util/encoding.h"
#include "util/json_store.h"
#include "util/rooted_folder.h"
#include "util/sha256.h"
#include "util/text.h"
#include "util/unique_fd.h"
#include "util/work_pool.h"
#include "util/zip_patch.h"
#include "util/zip_write.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace tessary::backup {

namespace {

using util::UniqueFd;

struct ZipDiscard {
  void operator()(zip_t* za) const {
    if (za != nullptr) zip_discard(za);
  }
};
using ZipPtr = std::unique_ptr<zip_t, ZipDiscard>;

std::string zip_code_text(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  std::string text = zip_error_strerror(&e);
  zip_error_fini(&e);
  return text;
}

std::string errno_text(int err) { return util::os_error_text(err); }

// Reads an open file as a zip archive; the descriptor is the archive's from then on.
Result<ZipPtr> zip_from_fd(UniqueFd fd) {
  int code = 0;
  zip_t* za = zip_fdopen(fd.get(), 0, &code);
  if (za == nullptr) return error(zip_code_text(code));
  fd.release();
  return ZipPtr(za);
}

Result<ZipPtr> open_zip_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return error(errno_text(errno));
  return zip_from_fd(std::move(fd));
}

bool is_folder_name(std::string_view stored) {
  return !stored.empty() && (stored.back() == '/' || stored.back() == '\\');
}

struct EntryInfo {
  zip_uint64_t index = 0;
  std::string name;        // normalised ('\\' as '/'); the stored name is the archive's, read when needed
  bool backslash = false;  // the stored name differs from `name`
  std::uint64_t size = 0;
  std::uint64_t compressed = 0;
  std::uint16_t method = 0;
  bool special = false;  // its attributes say link, device or FIFO: never stored
};

// The file entries of an archive in stored order (folder entries left out).
Result<std::vector<EntryInfo>> file_entries(zip_t* za) {
  std::vector<EntryInfo> out;
  const zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    if (zip_stat_index(za, index, ZIP_FL_ENC_RAW, &st) != 0) return error(zip_error_strerror(zip_get_error(za)));
    if ((st.valid & ZIP_STAT_NAME) == 0 || st.name == nullptr) continue;
    const std::string_view stored = st.name;
    if (is_folder_name(stored)) continue;
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) != 0)
      return error(zip_error_strerror(zip_get_error(za)));
    out.push_back({index, normalised_entry_name(stored), stored.find('\\') != std::string_view::npos,
                   (st.valid & ZIP_STAT_SIZE) ? st.size : 0, (st.valid & ZIP_STAT_COMP_SIZE) ? st.comp_size : 0,
                   (st.valid & ZIP_STAT_COMP_METHOD) ? st.comp_method : std::uint16_t{0xFFFF},
                   special_entry_attributes(attributes)});
  }
  return out;
}

// The entries of a delta to store: names and attributes judged, of a repeated name the last only. The rest are
// counted.
std::vector<EntryInfo> entries_to_apply(std::vector<EntryInfo> all, std::uint64_t& skipped) {
  // Which entry is the last of its name, found among the indices sorted by name: no copy of the names.
  std::vector<std::uint32_t> order;
  order.reserve(all.size());
  for (std::size_t i = 0; i < all.size(); ++i)
    if (valid_backup_rel(all[i].name) && !all[i].special) order.push_back(static_cast<std::uint32_t>(i));
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return all[a].name < all[b].name; });
  std::vector<bool> kept(all.size());
  for (std::size_t i = 0; i < order.size(); ++i)
    if (i + 1 == order.size() || all[order[i]].name != all[order[i + 1]].name) kept[order[i]] = true;
  std::vector<std::uint32_t>().swap(order);
  std::size_t out = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (!kept[i]) {
      ++skipped;
      continue;
    }
    if (out != i) all[out] = std::move(all[i]);
    ++out;
  }
  all.resize(out);
  all.shrink_to_fit();
  return all;
}

// Whether two entries share a name: by the indices sorted by name, without a copy of the names.
bool repeats_a_name(const std::vector<EntryInfo>& entries) {
  std::vector<std::uint32_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
  std::sort(order.begin(), order.end(),
            [&](std::uint32_t a, std::uint32_t b) { return entries[a].name < entries[b].name; });
  for (std::size_t i = 1; i < order.size(); ++i)
    if (entries[order[i - 1]].name == entries[order[i]].name) return true;
  return false;
}

bool write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      return false;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Decompresses one entry into `out` (none: read only), returning the SHA-256 of its bytes. The CRC is checked at
// the end, and an entry that inflates beyond its declared size is refused as it goes.
Result<std::string> copy_entry(zip_t* za, const EntryInfo& entry, int out) {
  zip_file_t* zf = zip_fopen_index(za, entry.index, 0);
  if (zf == nullptr) return error(zip_error_strerror(zip_get_error(za)));
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> closer(zf, zip_fclose);
  auto buffer = std::make_unique_for_overwrite<char[]>(RECEIVE_COPY_BUFFER);
  util::Sha256 digest;
  std::uint64_t total = 0;
  while (true) {
    const zip_int64_t n = zip_fread(zf, buffer.get(), RECEIVE_COPY_BUFFER);
    if (n < 0) return error(zip_file_strerror(zf));
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > entry.size) return error(zip_code_text(ZIP_ER_INCONS));
    digest.update(buffer.get(), static_cast<std::size_t>(n));
    if (out >= 0 && !write_all(out, buffer.get(), static_cast<std::size_t>(n))) return error(errno_text(errno));
  }
  if (total != entry.size) return error(zip_code_text(ZIP_ER_INCONS));
  return digest.hex();
}

bool digest_passes(const DigestMap& digests, const std::string& name, const std::string& digest) {
  const auto it = digests.find(name);
  return it == digests.end() || it->second == digest;
}

// The folder holding `file` (made with `create`) and the file's name in it.
Result<util::RootedFolder, std::error_code> open_parent(const fs::path& file, bool create) {
  return util::RootedFolder::open(file.parent_path(), create);
}

std::error_code sync_folder(int dirfd) {
  UniqueFd fd(::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || ::fsync(fd.get()) != 0) return {errno, std::generic_category()};
  return {};
}

// ---- the record of targets that deliveries made --------------------------------------------------------------

fs::path targets_file() { return config::data_dir() / "received_backups.json"; }

std::string target_key(const fs::path& target) { return target.lexically_normal().string(); }

void remember_target(const fs::path& target, const struct stat& st) {
  const fs::path file = targets_file();
  std::lock_guard guard(util::file_lock(file));
  auto read = util::read_json_file(file);
  // A record that could not be read is left as it is: the target then only goes unpruned.
  if (read.state == util::FileState::unreadable) return;
  if (read.state == util::FileState::corrupt) util::set_aside(file);
  json doc = read.state == util::FileState::ok && read.value.is_object() ? read.value : json::object();
  doc[target_key(target)] =
      json{{"dev", static_cast<std::uint64_t>(st.st_dev)}, {"ino", static_cast<std::uint64_t>(st.st_ino)}};
  (void)util::write_file_atomic(file, util::dump_document(doc));
}

bool is_remembered_target(const fs::path& target, const struct stat& st) {
  const fs::path file = targets_file();
  std::lock_guard guard(util::file_lock(file));
  const auto read = util::read_json_file(file);
  if (read.state != util::FileState::ok || !read.value.is_object()) return false;
  const auto it = read.value.find(target_key(target));
  if (it == read.value.end() || !it->is_object()) return false;
  return it->value("dev", std::uint64_t{0}) == static_cast<std::uint64_t>(st.st_dev) &&
         it->value("ino", std::uint64_t{0}) == static_cast<std::uint64_t>(st.st_ino);
}

void remember_file_target(int dirfd, const std::string& name, const fs::path& target) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) remember_target(target, st);
}

// ---- archive rewrite ---------------------------------------------------------------------------------------------

std::string rewrite_name(const fs::path& archive) {
  fs::path p = archive.filename();
  p.replace_extension("ziptmp");
  return p.string();
}

// What a rewrite adds after the carried-over entries: entries of a delta, then staged files.
struct NewEntries {
  zip_t* delta = nullptr;
  fs::path delta_path;
  std::vector<EntryInfo> from_delta;
  std::vector<StagedEntry> staged;
  std::size_t size() const { return from_delta.size() + staged.size(); }
};

// Renames the finished and synced rewrite file over the archive, then syncs the folder.
Result<void> place_rewrite(const util::RootedFolder& parent, const fs::path& archive, bool remember) {
  const std::string name = archive.filename().string();
  const std::string tmp = rewrite_name(archive);
  if (::renameat(parent.fd(), tmp.c_str(), parent.fd(), name.c_str()) != 0) return error(errno_text(errno));
  (void)sync_folder(parent.fd());
  if (remember) remember_file_target(parent.fd(), name, archive);
  return ok();
}

// Writes the carried-over entries of `old` (indices in order) and the new entries as a new archive through the
// rewrite file, syncs it and renames it over the archive. A delta's entry in Stored or Deflate is copied as it is
// compressed, so the archive grows by what the sender sent, never by what it inflates to.
// `remember`: the archive is one that deliveries made, and stays known as such under its new identity.
Result<void> rewrite_archive(const util::RootedFolder& parent, const fs::path& archive, zip_t* old,
                             const std::vector<EntryInfo>& carried, const NewEntries& added, bool remember) {
  const std::vector<StagedEntry>& staged = added.staged;
  const std::string tmp = rewrite_name(archive);
  ::unlinkat(parent.fd(), tmp.c_str(), 0);
  const std::string tmp_path = fmt::format("/proc/self/fd/{}/{}", parent.fd(), tmp);

  if (carried.empty() && added.size() == 0) {
    if (auto written = util::write_empty_zip(tmp_path, true); !written) return written;
  } else {
    int code = 0;
    ZipPtr out(zip_open(tmp_path.c_str(), ZIP_CREATE | ZIP_EXCL, &code));
    if (!out) return error(zip_code_text(code));
    auto lib_error = [&] { return error(zip_error_strerror(zip_get_error(out.get()))); };
    for (const EntryInfo& e : carried) {
      zip_source_t* src = zip_source_zip(out.get(), old, e.index, ZIP_FL_COMPRESSED, 0, -1);
      if (src == nullptr) return lib_error();
      const char* stored = zip_get_name(old, e.index, ZIP_FL_ENC_RAW);
      const zip_int64_t at =
          stored == nullptr ? -1 : zip_file_add(out.get(), stored, src, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
      if (at < 0) {
        zip_source_free(src);
        return lib_error();
      }
      zip_uint8_t opsys = 0;
      zip_uint32_t attributes = 0;
      if (zip_file_get_external_attributes(old, e.index, 0, &opsys, &attributes) == 0)
        zip_file_set_external_attributes(out.get(), static_cast<zip_uint64_t>(at), 0, opsys, attributes);
    }
    const util::DosTime when = util::dos_time(std::time(nullptr));
    for (const EntryInfo& e : added.from_delta) {
      const bool raw = e.method == ZIP_CM_STORE || e.method == ZIP_CM_DEFLATE;
      zip_source_t* src = zip_source_zip(out.get(), added.delta, e.index, raw ? ZIP_FL_COMPRESSED : 0, 0, -1);
      if (src == nullptr) return lib_error();
      const zip_int64_t index = zip_file_add(out.get(), e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
      if (index < 0) {
        zip_source_free(src);
        return lib_error();
      }
      const auto at = static_cast<zip_uint64_t>(index);
      const bool deflate = compression_for_entry(e.name) == Compression::deflated;
      if ((!raw &&
           zip_set_file_compression(out.get(), at, deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, deflate ? 6 : 0) != 0) ||
          zip_file_set_external_attributes(out.get(), at, 0, ZIP_OPSYS_UNIX, 0100644u << 16) != 0 ||
          zip_file_set_dostime(out.get(), at, when.time, when.date, 0) != 0)
        return lib_error();
    }
    util::ZipSourceFailure failure;
    for (const StagedEntry& s : staged) {
      struct stat st {};
      if (::stat(s.path.c_str(), &st) != 0) return error(errno_text(errno));
      util::ZipFileEntry file;
      file.path = s.path.string();
      file.size = static_cast<std::uint64_t>(st.st_size);
      zip_source_t* src = util::zip_file_source(out.get(), std::move(file), &failure);
      if (src == nullptr) return lib_error();
      const zip_int64_t index = zip_file_add(out.get(), s.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
      if (index < 0) {
        zip_source_free(src);
        return lib_error();
      }
      const auto at = static_cast<zip_uint64_t>(index);
      const bool deflate = compression_for_entry(s.name) == Compression::deflated;
      if (zip_set_file_compression(out.get(), at, deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, deflate ? 6 : 0) != 0 ||
          zip_file_set_external_attributes(out.get(), at, 0, ZIP_OPSYS_UNIX, 0100644u << 16) != 0 ||
          zip_file_set_dostime(out.get(), at, when.time, when.date, 0) != 0)
        return lib_error();
    }
    if (zip_close(out.get()) != 0) {
      Error e{failure.text.empty() ? zip_error_strerror(zip_get_error(out.get())) : failure.text};
      ::unlinkat(parent.fd(), tmp.c_str(), 0);
      return e;
    }
    (void)out.release();
  }
  {
    UniqueFd fd(::openat(parent.fd(), tmp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd || ::fsync(fd.get()) != 0) return error(errno_text(errno));
  }
  return place_rewrite(parent, archive, remember);
}

// The archive as it stands: none when there is none; an error when something is there that cannot be read as
// one (it is never replaced by the new entries alone).
Result<std::optional<ZipPtr>> open_existing_archive(const util::RootedFolder& parent, const fs::path& archive) {
  UniqueFd fd(::openat(parent.fd(), archive.filename().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    if (errno == ENOENT) return std::optional<ZipPtr>();
    return error(fmt::format("existing archive cannot be read: {}", errno_text(errno)));
  }
  auto za = zip_from_fd(std::move(fd));
  if (!za) return error(fmt::format("existing archive cannot be read: {}", za.error()));
  return std::optional<ZipPtr>(std::move(*za));
}

// Staged entries with a repeated name reduced to the last one, in the order of those.
std::vector<StagedEntry> last_of_each_name(const std::vector<StagedEntry>& staged) {
  std::unordered_map<std::string, std::size_t> last;
  for (std::size_t i = 0; i < staged.size(); ++i) last[staged[i].name] = i;
  std::vector<StagedEntry> out;
  for (std::size_t i = 0; i < staged.size(); ++i)
    if (last[staged[i].name] == i) out.push_back(staged[i]);
  return out;
}

// Writes the archive anew through the rewrite file with our own writer: the old archive's entries that `keep`
// says stay (the bytes before its directory copied as they are, or compacted when mostly dead), then the
// additions raw from `from` and the files. False, with nothing left behind, when either archive is of a kind the writer does not
// handle: libzip's way reads anything.
Result<bool> patched_rewrite(const util::RootedFolder& parent, const fs::path& archive, int old_fd,
                             const std::function<bool(const util::ZipRecord&)>& keep, int from_fd,
                             std::vector<util::ZipAddition> additions, std::vector<util::ZipFileAddition> files,
                             bool remember) {
  const std::string tmp = rewrite_name(archive);
  ::unlinkat(parent.fd(), tmp.c_str(), 0);
  UniqueFd out(::openat(parent.fd(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!out) return error(errno_text(errno));
  util::ZipUpdate update{
      old_fd, keep, from_fd, std::move(additions), std::move(files), util::dos_time(std::time(nullptr))};
  auto written = util::write_updated_zip(out.get(), update);
  if (written && ::fsync(out.get()) != 0) written = util::ZipPatchProblem{false, errno_text(errno)};
  out.reset();
  if (!written) {
    ::unlinkat(parent.fd(), tmp.c_str(), 0);
    if (written.error().unsupported) return false;
    return error(written.error().text);
  }
  if (auto placed = place_rewrite(parent, archive, remember); !placed) return error(placed.error());
  return true;
}

// The names an update adds, and what of the old archive stands in their way: an entry of the same name, a file
// where an added entry needs a folder ("x" beside a new "x/y"), and entries below a name that is now a file
// ("x/y" beside a new "x"). Those go, so that the archive unpacks as the source now stands.
class AddedNames {
 public:
  void add(const std::string& name) {
    names_.insert(name);
    for (std::size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
      folders_.insert(name.substr(0, slash));
  }
  bool in_the_way(const std::string& name) const {
    if (names_.contains(name) || folders_.contains(name)) return true;
    for (std::size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1))
      if (names_.contains(name.substr(0, slash))) return true;
    return false;
  }

 private:
  std::unordered_set<std::string> names_;
  std::unordered_set<std::string> folders_;  // the folders the added names lie in
};

// The new entries (raw from the delta, and staged files) added to the archive by our own writer, replacing the
// old entries of their names; false when libzip's way must do it.
Result<bool> patch_archive(const util::RootedFolder& parent, const fs::path& archive, const NewEntries& added) {
  UniqueFd old(::openat(parent.fd(), archive.filename().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!old && errno != ENOENT) return false;  // libzip's way words the failure
  // A new archive is remembered as one that deliveries made; an existing one keeps its standing.
  bool remember = !old;
  if (old) {
    struct stat st {};
    remember = ::fstat(old.get(), &st) == 0 && is_remembered_target(archive, st);
  }
  AddedNames replaced;
  std::vector<util::ZipAddition> additions;
  UniqueFd from;
  if (!added.from_delta.empty()) {
    from.reset(::open(added.delta_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!from) return false;
    auto listing = util::ZipDirectory::open(from.get());
    if (!listing) return false;
    // The delta's records of the entries to add, found by their index in libzip's listing (directory order).
    std::size_t next = 0;
    for (zip_uint64_t index = 0; next < added.from_delta.size(); ++index) {
      util::ZipRecord r;
      auto more = listing->next(r);
      if (!more || !*more) return false;
      if (index != added.from_delta[next].index) continue;
      const EntryInfo& e = added.from_delta[next++];
      if (normalised_entry_name(r.name) != e.name) return false;
      replaced.add(e.name);
      additions.push_back({e.name, std::move(r)});
    }
  }
  std::vector<UniqueFd> opened;
  std::vector<util::ZipFileAddition> files;
  for (const StagedEntry& s : added.staged) {
    UniqueFd fd(::open(s.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return error(errno_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return error(errno_text(errno));
    if (!S_ISREG(st.st_mode)) return error(errno_text(EINVAL));
    if (static_cast<std::uint64_t>(st.st_size) >= util::ZIP_PATCH_FILE_LIMIT) return false;
    replaced.add(s.name);
    files.push_back({s.name, fd.get(), compression_for_entry(s.name) == Compression::deflated});
    opened.push_back(std::move(fd));
  }
  // An old entry is replaced by its name exactly as stored; folder entries and special files go.
  auto keep = [&](const util::ZipRecord& r) {
    if (is_folder_name(r.name) || special_entry_attributes(r.external)) return false;
    return r.name.find('\\') != std::string::npos || !replaced.in_the_way(r.name);
  };
  return patched_rewrite(parent, archive, old ? old.get() : -1, keep, from.get(), std::move(additions),
                         std::move(files), remember);
}

// Rewrites the archive with its old entries not named by `added` carried over, then the added ones. Nothing is
// touched when nothing is added. The number added.
Result<std::uint64_t> upsert_entries(const fs::path& archive, const NewEntries& added) {
  if (added.size() == 0) return std::uint64_t{0};
  auto parent = open_parent(archive, true);
  if (!parent) return error(errno_text(parent.error().value()));
  {
    auto patched = patch_archive(*parent, archive, added);
    if (!patched) return error(patched.error());
    if (*patched) return static_cast<std::uint64_t>(added.size());
  }
  auto old = open_existing_archive(*parent, archive);
  if (!old) return error(old.error());

  // A new archive, or one that deliveries made, is remembered as theirs; an archive that was there before stays
  // the user's own (pruning never touches it).
  bool remember = !*old;
  if (*old) {
    struct stat st {};
    remember = ::fstatat(parent->fd(), archive.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
               is_remembered_target(archive, st);
  }
  std::vector<EntryInfo> carried;
  if (*old) {
    AddedNames replaced;
    for (const auto& e : added.from_delta) replaced.add(e.name);
    for (const auto& s : added.staged) replaced.add(s.name);
    auto entries = file_entries((*old)->get());
    if (!entries) return error(entries.error());
    // An entry is replaced by its name exactly as stored.
    for (auto& e : *entries)
      if ((e.backslash || !replaced.in_the_way(e.name)) && !e.special) carried.push_back(std::move(e));
  }
  if (auto written = rewrite_archive(*parent, archive, *old ? (*old)->get() : nullptr, carried, added, remember);
      !written)
    return error(written.error());
  return static_cast<std::uint64_t>(added.size());
}

// Whether the file system of the open folder `dir` has room for `bytes` more and, where it counts files, for
// `files` more. Unknown room passes: the writes themselves then tell.
Result<void> ensure_room(int dir, std::uint64_t bytes, std::uint64_t files) {
  struct statvfs v {};
  if (::fstatvfs(dir, &v) != 0) return ok();
  const std::uint64_t available = static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize;
  if (bytes > available)
    return error(fmt::format("not enough free space: {} bytes needed, {} available", bytes, available));
  if (v.f_files != 0 && files > v.f_favail)
    return error(fmt::format("not enough free space: {} files needed, room for {}", files, v.f_favail));
  return ok();
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// Room below the open folder `dir` for the entries' declared sizes (an entry never inflates beyond its own) and
// one file each.
Result<void> room_for_files(int dir, const std::vector<EntryInfo>& entries) {
  std::uint64_t bytes = 0;
  for (const EntryInfo& e : entries) bytes = saturating_add(bytes, e.size);
  return ensure_room(dir, bytes, entries.size());
}

// ---- fast path -----------------------------------------------------------------------------------------------------

// A file flushed to disk on a thread of its own, so that the flush overlaps what is done meanwhile. `wait` gives
// its outcome: 0, or the error number of the open or the flush.
class BackgroundFlush {
 public:
  explicit BackgroundFlush(const fs::path& file) : fd_(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)) {
    if (!fd_) {
      error_ = errno;
      return;
    }
    try {
      thread_ = std::thread([this] { flush(); });
    } catch (const std::system_error&) {
      flush();
    }
  }
  ~BackgroundFlush() { (void)wait(); }
  BackgroundFlush(const BackgroundFlush&) = delete;
  BackgroundFlush& operator=(const BackgroundFlush&) = delete;

  int wait() {
    if (thread_.joinable()) thread_.join();
    return error_;
  }

 private:
  void flush() {
    if (::fsync(fd_.get()) != 0) error_ = errno;
  }
  UniqueFd fd_;
  int error_ = 0;
  std::thread thread_;
};

// Moves the delta into place as the archive: a rename, or across file systems a synced copy through the rewrite
// file. The delta's own flush was started before (`flushed`). False when the fast path cannot finish and the
// general path must run.
Result<bool> adopt_delta(const util::RootedFolder& parent, const fs::path& archive, const fs::path& delta,
                         BackgroundFlush& flushed) {
  if (const int err = flushed.wait()) return error(errno_text(err));
  const std::string name = archive.filename().string();
  const std::error_code moved = util::rename_no_replace(AT_FDCWD, delta.c_str(), parent.fd(), name.c_str());
  if (!moved) {
    (void)sync_folder(parent.fd());
    remember_file_target(parent.fd(), name, archive);
    return true;
  }
  if (moved.value() == EEXIST) return false;
  if (moved.value() != EXDEV) return error(errno_text(moved.value()));

  const std::string tmp = rewrite_name(archive);
  ::unlinkat(parent.fd(), tmp.c_str(), 0);
  UniqueFd in(::open(delta.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in) return error(errno_text(errno));
  UniqueFd out(::openat(parent.fd(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!out) return error(errno_text(errno));
  auto buffer = std::make_unique_for_overwrite<char[]>(RECEIVE_COPY_BUFFER);
  auto fail = [&](int err) -> Result<bool> {
    ::unlinkat(parent.fd(), tmp.c_str(), 0);
    return error(errno_text(err));
  };
  while (true) {
    const ssize_t n = ::read(in.get(), buffer.get(), RECEIVE_COPY_BUFFER);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    if (n == 0) break;
    if (!write_all(out.get(), buffer.get(), static_cast<std::size_t>(n))) return fail(errno);
  }
  if (::fsync(out.get()) != 0) return fail(errno);
  out.reset();
  const std::error_code placed = util::rename_no_replace(parent.fd(), tmp.c_str(), parent.fd(), name.c_str());
  if (placed) {
    ::unlinkat(parent.fd(), tmp.c_str(), 0);
    if (placed.value() == EEXIST) return false;
    return error(errno_text(placed.value()));
  }
  (void)sync_folder(parent.fd());
  remember_file_target(parent.fd(), name, archive);
  ::unlink(delta.c_str());
  return true;
}

// Whether entries [begin, end) of the delta pass (digests, CRCs), read through `za`; stops early once `failed`.
bool entries_pass(zip_t* za, const std::vector<EntryInfo>& entries, std::size_t begin, std::size_t end,
                  const DigestMap& digests, const std::atomic<bool>& failed) {
  for (std::size_t i = begin; i < end; ++i) {
    if (failed.load(std::memory_order_relaxed)) return false;
    auto digest = copy_entry(za, entries[i], -1);
    if (!digest || !digest_passes(digests, entries[i].name, *digest)) return false;
  }
  return true;
}

// Whether every entry of the delta passes (names, no repeats, digests, CRCs); the count of file entries. A large
// delta is read back in runs of consecutive entries side by side, on this thread and on the pool threads that are
// free, each through an archive handle of its own (a handle reads one entry at a time).
std::optional<std::uint64_t> delta_passes_whole(const fs::path& delta, const DigestMap& digests) {
  auto za = open_zip_file(delta);
  if (!za) return std::nullopt;
  auto listed = file_entries(za->get());
  if (!listed) return std::nullopt;
  const std::vector<EntryInfo>& entries = *listed;
  std::uint64_t total = 0;
  for (const EntryInfo& e : entries) {
    if (!valid_backup_rel(e.name) || e.special) return std::nullopt;
    total += e.size;
  }
  if (repeats_a_name(entries)) return std::nullopt;

  util::WorkPool& pool = util::WorkPool::shared();
  const std::uint64_t count = std::max<std::uint64_t>(entries.size(), 1);
  const auto runs = static_cast<std::size_t>(std::min<std::uint64_t>(
      {total / VERIFY_RUN_BYTES + 1, std::uint64_t{pool.size()} + 1, VERIFY_LISTED_ENTRIES / count + 1, count}));
  // Run r ends where the running total of sizes first reaches r + 1 shares of the whole.
  std::vector<std::size_t> ends;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < entries.size() && ends.size() + 1 < runs; ++i) {
    sum += entries[i].size;
    if (sum * runs >= total * (ends.size() + 1)) ends.push_back(i + 1);
  }
  if (ends.empty() || ends.back() != entries.size()) ends.push_back(entries.size());

  // Run 0 reads through the handle that listed the entries, which nothing else uses meanwhile.
  std::atomic<bool> failed{false};
  pool.run_parts(ends.size(), [&](std::size_t r) {
    bool passed = false;
    try {
      const std::size_t begin = r == 0 ? 0 : ends[r - 1];
      if (r == 0) {
        passed = entries_pass(za->get(), entries, begin, ends[r], digests, failed);
      } else {
        auto own = open_zip_file(delta);
        passed = own && entries_pass(own->get(), entries, begin, ends[r], digests, failed);
      }
    } catch (const std::exception&) {
    }
    if (!passed) failed = true;
  });
  if (failed) return std::nullopt;
  return entries.size();
}

// ---- folder form ---------------------------------------------------------------------------------------------------

std::vector<std::string> components(std::string_view rel) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= rel.size()) {
    const auto slash = rel.find('/', pos);
    const auto end = slash == std::string_view::npos ? rel.size() : slash;
    out.emplace_back(rel.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// Opens folders below a root by their components, never through a link. The folders along the last path opened
// stay open up to PRUNE_HELD_FOLDERS deep, so a depth-first walk reopens little; deeper ones are opened from the
// deepest kept, and only the last of them stays open.
class FolderPath {
 public:
  explicit FolderPath(int root) : root_(root) {}

  // The folder's descriptor, valid until the next call.
  Result<int, std::error_code> open(const std::vector<std::string>& parts) {
    std::size_t kept = 0;
    while (kept < held_.size() && kept < parts.size() && held_[kept].second == parts[kept]) ++kept;
    held_.resize(kept);
    beyond_.reset();
    int at = held_.empty() ? root_ : held_.back().first.get();
    for (std::size_t i = kept; i < parts.size(); ++i) {
      auto next = util::open_folder_at(at, parts[i], false);
      if (!next) return next.error();
      if (held_.size() == i && i < PRUNE_HELD_FOLDERS) {
        held_.emplace_back(std::move(*next), parts[i]);
        at = held_.back().first.get();
      } else {
        beyond_ = std::move(*next);
        at = beyond_.get();
      }
    }
    return at;
  }

 private:
  int root_;
  std::vector<std::pair<UniqueFd, std::string>> held_;
  UniqueFd beyond_;
};

std::error_code last_error() { return {errno, std::generic_category()}; }

// The names in an open folder but "." and "..".
Result<std::vector<std::string>, std::error_code> names_in(int dir) {
  UniqueFd listing(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing) return last_error();
  DIR* stream = ::fdopendir(listing.get());
  if (stream == nullptr) return last_error();
  (void)listing.release();
  std::vector<std::string> names;
  while (const dirent* d = ::readdir(stream))
    if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) names.emplace_back(d->d_name);
  ::closedir(stream);
  return names;
}

// Removes the folder `name` in `dir` with everything below it; a link inside is removed itself, never followed.
// Descriptors held stay bounded however deep the tree.
std::error_code remove_tree(int dir, const std::string& name) {
  FolderPath opened(dir);
  struct Step {
    std::vector<std::string> parts;
    bool emptied = false;  // its content is gone: the folder itself goes
  };
  std::vector<Step> stack{{{name}, false}};
  while (!stack.empty()) {
    Step step = std::move(stack.back());
    stack.pop_back();
    if (step.emptied) {
      const std::string last = step.parts.back();
      step.parts.pop_back();
      auto parent = opened.open(step.parts);
      if (!parent) return parent.error();
      if (::unlinkat(*parent, last.c_str(), AT_REMOVEDIR) != 0) return last_error();
      continue;
    }
    auto at = opened.open(step.parts);
    if (!at) return at.error();
    auto names = names_in(*at);
    if (!names) return names.error();
    std::vector<std::string> subfolders;
    for (const std::string& n : *names) {
      struct stat st {};
      if (::fstatat(*at, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
      if (S_ISDIR(st.st_mode))
        subfolders.push_back(n);
      else if (::unlinkat(*at, n.c_str(), 0) != 0)
        return last_error();
    }
    stack.push_back({step.parts, true});
    for (const std::string& n : subfolders) {
      std::vector<std::string> sub = step.parts;
      sub.push_back(n);
      stack.push_back({std::move(sub), false});
    }
  }
  return {};
}

// The folder that holds `rel` below `root`, made as needed (a new folder's parent is synced), never through a link
// (ELOOP). A file of the backup in the way of a folder is one the sender has since turned into a folder: it is
// replaced.
Result<UniqueFd, std::error_code> parent_folder_of(const util::RootedFolder& root,
                                                   const std::vector<std::string>& parts) {
  UniqueFd current(::fcntl(root.fd(), F_DUPFD_CLOEXEC, 0));
  if (!current) return last_error();
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto next = util::open_folder_at(current.get(), parts[i], false);
    if (!next && next.error().value() == ENOTDIR) {
      struct stat st {};
      if (::fstatat(current.get(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
      if (!S_ISREG(st.st_mode)) return next.error();
      if (::unlinkat(current.get(), parts[i].c_str(), 0) != 0 && errno != ENOENT) return last_error();
    }
    if (!next && (next.error().value() == ENOTDIR || next.error().value() == ENOENT)) {
      if (::mkdirat(current.get(), parts[i].c_str(), 0777) != 0 && errno != EEXIST) return last_error();
      if (const std::error_code synced = sync_folder(current.get())) return synced;
      next = util::open_folder_at(current.get(), parts[i], false);
    }
    if (!next) return next.error();
    current = std::move(*next);
  }
  return current;
}

// The backup folder, made when missing (and then remembered as one that deliveries made).
Result<util::RootedFolder, std::error_code> open_target_folder(const fs::path& folder) {
  auto existing = util::RootedFolder::open(folder, false);
  if (existing || existing.error().value() != ENOENT) return existing;
  auto made = util::RootedFolder::open(folder, true);
  if (made) {
    struct stat st {};
    if (::fstat(made->fd(), &st) == 0) remember_target(folder, st);
  }
  return made;
}

// Bytes a part file's name adds to its target's.
constexpr std::size_t PART_NAME_EXTRA = 22;

// A new part file beside the target `name` in `dir`: named after its target while the name leaves room, otherwise
// (or when the file system allows shorter names than usual) by a random name alone, so that every name a file
// system allows can be stored. The part's name and descriptor, or the error number.
Result<std::pair<std::string, UniqueFd>, int> create_part(int dir, const std::string& name) {
  const bool room = name.size() + PART_NAME_EXTRA <= NAME_MAX;
  for (const bool named : {room, false}) {
    std::string part = named ? fmt::format(".{}.{}.tsypart", name, util::random_hex(6))
                             : fmt::format(".{}.tsypart", util::random_hex(12));
    UniqueFd fd(::openat(dir, part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (fd) return std::pair{std::move(part), std::move(fd)};
    if (!named || errno != ENAMETOOLONG) return errno;
  }
  return ENAMETOOLONG;
}

// Moves the finished part file onto its target. A folder in the target's place is one the sender has since turned
// into a file: it goes, with what it held.
int place_part(int dir, const std::string& part, const std::string& name) {
  if (::renameat(dir, part.c_str(), dir, name.c_str()) == 0) return 0;
  if (errno != EISDIR && errno != ENOTEMPTY && errno != EEXIST) return errno;
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return EISDIR;
  if (const std::error_code removed = remove_tree(dir, name)) return removed.value();
  if (::renameat(dir, part.c_str(), dir, name.c_str()) != 0) return errno;
  return 0;
}

// Syncs each folder that files were moved into once it is done with: the folder of the entries before, when the
// next entry lies elsewhere, and the last one at the end.
class FolderSyncs {
 public:
  // Files are about to go into `dir`, the folder of `key`.
  std::error_code entering(int dir, std::string_view key) {
    if (fd_ && key == key_) return {};
    if (auto e = flush()) return e;
    fd_.reset(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    if (!fd_) return last_error();
    key_ = key;
    return {};
  }
  std::error_code flush() {
    if (!fd_) return {};
    const std::error_code e = sync_folder(fd_.get());
    fd_.reset();
    return e;
  }

 private:
  UniqueFd fd_;
  std::string key_;
};

// Copies a file by descriptor into a new part file in `dir`, synced; the part's name.
Result<std::string, int> copy_into_part(int dir, const std::string& name, const fs::path& from) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in) return errno;
  auto created = create_part(dir, name);
  if (!created) return created.error();
  auto& [part, out] = *created;
  auto buffer = std::make_unique_for_overwrite<char[]>(RECEIVE_COPY_BUFFER);
  while (true) {
    const ssize_t n = ::read(in.get(), buffer.get(), RECEIVE_COPY_BUFFER);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 && ::fsync(out.get()) == 0) break;
    if (n <= 0 || !write_all(out.get(), buffer.get(), static_cast<std::size_t>(n))) {
      const int err = errno;
      ::unlinkat(dir, part.c_str(), 0);
      return err;
    }
  }
  return std::move(part);
}

}  // namespace

std::string backup_name_or_default(const json* value, std::string_view fallback) {
  if (value == nullptr || !value->is_string()) return std::string(fallback);
  return backup_name_or_default(std::optional<std::string>(value->get<std::string>()), fallback);
}

std::string backup_name_or_default(const std::optional<std::string>& value, std::string_view fallback) {
  if (!value || value->find_first_not_of('.') == std::string::npos) return std::string(fallback);
  return *value;
}

fs::path received_archive_path(std::string_view source, std::string_view folder) {
  return files::backups_root_dir() / sanitize_backup_name(source) / (sanitize_backup_name(folder) + ".zip");
}

fs::path received_folder_path(std::string_view source, std::string_view folder) {
  return files::backups_root_dir() / sanitize_backup_name(source) / sanitize_backup_name(folder);
}

KeepSet keep_set_from_json(const json& array) {
  KeepSet out;
  if (!array.is_array()) return out;
  for (const auto& element : array)
    if (element.is_string()) out.insert(normalised_entry_name(element.get<std::string>()));
  return out;
}

std::unique_lock<std::mutex> lock_backup_target(const fs::path& target) {
  return std::unique_lock(util::file_lock(target.lexically_normal()));
}

ApplyResult apply_backup_delta(const fs::path& target, const fs::path& delta, const DigestMap& digests,
                               bool archive_form, const std::optional<KeepSet>& keep, const ArrivalVerdict& arrival) {
  const auto lock = lock_backup_target(target);
  auto applied = archive_form ? merge_delta_into_archive(target, delta, digests, arrival)
                              : extract_delta_to_dir(target, delta, digests);
  if (!applied) return applied;
  if (keep) (void)(archive_form ? prune_archive(target, *keep) : prune_directory(target, *keep));
  return applied;
}

ApplyResult merge_delta_into_archive(const fs::path& archive, const fs::path& delta, const DigestMap& digests,
                                     const ArrivalVerdict& arrival) {
  auto parent = open_parent(archive, true);
  if (!parent) return ApplyFailure{errno_text(parent.error().value())};

  struct stat st {};
  const bool exists = ::fstatat(parent->fd(), archive.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists) {
    // The delta reaches the disk while it is checked: it becomes the archive as it is when every entry passes.
    BackgroundFlush flushed(delta);
    std::optional<std::uint64_t> count;
    if (arrival.kind == ArrivalVerdict::Kind::passed)
      count = arrival.files;
    else if (arrival.kind == ArrivalVerdict::Kind::unknown)
      count = delta_passes_whole(delta, digests);
    if (count) {
      auto adopted = adopt_delta(*parent, archive, delta, flushed);
      if (!adopted) return ApplyFailure{adopted.error()};
      if (*adopted) return ApplyCount{*count, 0};
    }
  }

  auto za = open_zip_file(delta);
  if (!za) return ApplyFailure{za.error()};
  auto all = file_entries(za->get());
  if (!all) return ApplyFailure{all.error()};
  ApplyCount count;
  NewEntries added;
  added.delta = za->get();
  added.delta_path = delta;
  added.from_delta = entries_to_apply(std::move(*all), count.skipped);

  // The rewrite holds the old archive's entries and the delta's as they are compressed (an entry in another
  // method is written anew, at most its own size): room for that before anything is written.
  std::uint64_t needed = exists ? static_cast<std::uint64_t>(st.st_size) : 0;
  for (const EntryInfo& e : added.from_delta)
    needed = saturating_add(needed, e.method == ZIP_CM_STORE || e.method == ZIP_CM_DEFLATE ? e.compressed : e.size);
  if (auto room = ensure_room(parent->fd(), needed, 1); !room) return ApplyFailure{room.error()};

  // Each entry is read once to check its digest and CRC; it is not written anywhere before the rewrite.
  std::vector<EntryInfo> passing;
  for (EntryInfo& e : added.from_delta) {
    auto digest = copy_entry(za->get(), e, -1);
    if (!digest) return ApplyFailure{digest.error()};
    if (digest_passes(digests, e.name, *digest))
      passing.push_back(std::move(e));
    else
      ++count.skipped;
  }
  added.from_delta = std::move(passing);
  auto upserted = upsert_entries(archive, added);
  if (!upserted) return ApplyFailure{upserted.error()};
  count.applied = *upserted;
  return count;
}

Result<std::uint64_t> upsert_archive_entries(const fs::path& archive, const std::vector<StagedEntry>& staged) {
  NewEntries added;
  added.staged = last_of_each_name(staged);
  return upsert_entries(archive, added);
}

Result<std::uint64_t> prune_archive(const fs::path& archive, const KeepSet& keep) {
  auto parent = open_parent(archive, false);
  if (!parent) return std::uint64_t{0};
  struct stat st {};
  if (::fstatat(parent->fd(), archive.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return std::uint64_t{0};
  if (!is_remembered_target(archive, st)) return std::uint64_t{0};
  {
    // Our own writer first: the directory streamed, never held whole.
    UniqueFd fd(::openat(parent->fd(), archive.filename().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    auto listing = fd ? util::ZipDirectory::open(fd.get())
                      : util::ZipPatchResult<util::ZipDirectory>(util::ZipPatchProblem{true, "not open"});
    auto kept = [&](const util::ZipRecord& r) {
      return !is_folder_name(r.name) && !special_entry_attributes(r.external) &&
             keep.contains(normalised_entry_name(r.name));
    };
    std::uint64_t removed = 0;
    bool listed = listing.has_value();
    util::ZipRecord r;
    while (listed) {
      auto more = listing->next(r);
      if (!more && !more.error().unsupported) return error(more.error().text);
      if (!more || !*more) {
        listed = more.has_value();
        break;
      }
      if (!is_folder_name(r.name) && !kept(r)) ++removed;
    }
    if (listed) {
      if (removed == 0) return std::uint64_t{0};
      auto patched = patched_rewrite(*parent, archive, fd.get(), kept, -1, {}, {}, true);
      if (!patched) return error(patched.error());
      if (*patched) return removed;
    }
  }
  auto old = open_existing_archive(*parent, archive);
  if (!old || !*old) return std::uint64_t{0};
  auto entries = file_entries((*old)->get());
  if (!entries) return error(entries.error());
  std::vector<EntryInfo> kept;
  for (auto& e : *entries)
    if (keep.contains(e.name) && !e.special) kept.push_back(std::move(e));
  const std::uint64_t removed = entries->size() - kept.size();
  if (removed == 0) return std::uint64_t{0};
  if (auto written = rewrite_archive(*parent, archive, (*old)->get(), kept, {}, true); !written)
    return error(written.error());
  return removed;
}

ApplyResult extract_delta_to_dir(const fs::path& folder, const fs::path& delta, const DigestMap& digests) {
  auto root = open_target_folder(folder);
  if (!root) return ApplyFailure{errno_text(root.error().value())};
  auto za = open_zip_file(delta);
  if (!za) return ApplyFailure{za.error()};
  auto all = file_entries(za->get());
  if (!all) return ApplyFailure{all.error()};
  ApplyCount count;
  const auto entries = entries_to_apply(std::move(*all), count.skipped);
  if (auto room = room_for_files(root->fd(), entries); !room) return ApplyFailure{room.error()};

  FolderSyncs syncs;
  for (const EntryInfo& e : entries) {
    const auto parts = components(e.name);
    auto dir = parent_folder_of(*root, parts);
    if (!dir) {
      // A link on the way is never followed: the entry is refused, as a bad name is.
      if (dir.error().value() == ELOOP) {
        ++count.skipped;
        continue;
      }
      return ApplyFailure{errno_text(dir.error().value()), count.applied};
    }
    const std::string& name = parts.back();
    auto created = create_part(dir->get(), name);
    if (!created) return ApplyFailure{errno_text(created.error()), count.applied};
    auto& [part, out] = *created;
    auto digest = copy_entry(za->get(), e, out.get());
    const bool passes = digest && digest_passes(digests, e.name, *digest);
    // On disk before it takes the target's place: a power loss never leaves the target empty.
    const int synced = passes && ::fsync(out.get()) != 0 ? errno : 0;
    out.reset();
    if (!passes || synced != 0) {
      ::unlinkat(dir->get(), part.c_str(), 0);
      if (!digest) return ApplyFailure{digest.error(), count.applied};
      if (synced != 0) return ApplyFailure{errno_text(synced), count.applied};
      ++count.skipped;
      continue;
    }
    const std::string_view key = std::string_view(e.name).substr(0, e.name.size() - name.size());
    if (auto entered = syncs.entering(dir->get(), key)) return ApplyFailure{errno_text(entered.value()), count.applied};
    if (const int err = place_part(dir->get(), part, name)) {
      ::unlinkat(dir->get(), part.c_str(), 0);
      return ApplyFailure{errno_text(err), count.applied};
    }
    ++count.applied;
  }
  if (auto synced = syncs.flush()) return ApplyFailure{errno_text(synced.value()), count.applied};
  return count;
}

Result<std::uint64_t> prune_directory(const fs::path& folder, const KeepSet& keep) {
  auto root = util::RootedFolder::open(folder, false);
  if (!root) return std::uint64_t{0};
  struct stat st {};
  if (::fstat(root->fd(), &st) != 0 || !is_remembered_target(folder, st)) return std::uint64_t{0};

  std::uint64_t removed = 0;
  FolderPath opened(root->fd());
  // Folders waiting their turn, by their components below the root: opened only then, depth first.
  std::vector<std::vector<std::string>> pending{{}};
  while (!pending.empty()) {
    const std::vector<std::string> parts = std::move(pending.back());
    pending.pop_back();
    auto dir = opened.open(parts);
    if (!dir) continue;
    std::string prefix;
    for (const std::string& part : parts) prefix += part + "/";
    UniqueFd listing(::openat(*dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing) return error(errno_text(errno));
    DIR* stream = ::fdopendir(listing.get());
    if (stream == nullptr) return error(errno_text(errno));
    (void)listing.release();
    std::vector<std::string> names;
    while (const dirent* d = ::readdir(stream))
      if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) names.emplace_back(d->d_name);
    ::closedir(stream);
    std::vector<std::string> subfolders;
    for (const std::string& name : names) {
      struct stat entry {};
      if (::fstatat(*dir, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(entry.st_mode)) {
        subfolders.push_back(name);
        continue;
      }
      struct stat through {};
      if (S_ISLNK(entry.st_mode) && ::fstatat(*dir, name.c_str(), &through, 0) == 0 && S_ISDIR(through.st_mode))
        continue;
      if (keep.contains(prefix + name)) continue;
      if (::unlinkat(*dir, name.c_str(), 0) == 0) ++removed;
    }
    for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) {
      std::vector<std::string> sub = parts;
      sub.push_back(std::move(*it));
      pending.push_back(std::move(sub));
    }
  }
  return removed;
}

std::uint64_t store_files_in_folder(const fs::path& folder, const std::vector<StagedEntry>& staged) {
  if (staged.empty()) return 0;
  auto root = open_target_folder(folder);
  if (!root) return 0;
  std::uint64_t stored = 0;
  FolderSyncs syncs;
  for (const StagedEntry& s : staged) {
    if (!valid_backup_rel(s.name)) continue;
    const auto parts = components(s.name);
    auto dir = parent_folder_of(*root, parts);
    if (!dir) continue;
    const std::string& name = parts.back();
    const std::string_view key = std::string_view(s.name).substr(0, s.name.size() - name.size());
    if (syncs.entering(dir->get(), key)) continue;
    {
      // The staged file is moved as it is when it can be: synced first, as a part file would be.
      UniqueFd staged_fd(::open(s.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
      if (staged_fd && ::fsync(staged_fd.get()) == 0 &&
          ::renameat(AT_FDCWD, s.path.c_str(), dir->get(), name.c_str()) == 0) {
        ++stored;
        continue;
      }
    }
    auto part = copy_into_part(dir->get(), name, s.path);
    if (!part) continue;
    if (place_part(dir->get(), *part, name) == 0) {
      ++stored;
      ::unlink(s.path.c_str());
    } else {
      ::unlinkat(dir->get(), part->c_str(), 0);
    }
  }
  (void)syncs.flush();
  return stored;
}

void for_each_backup_file(const fs::path& folder,
                          const std::function<void(std::string_view rel, std::uint64_t size)>& visit) {
  auto root = util::RootedFolder::open(folder, false);
  if (!root) return;
  // A folder waiting its turn is opened only then, below its parent, which stays open meanwhile: open
  // descriptors grow with the depth, not with the number of subfolders.
  struct Pending {
    std::shared_ptr<const UniqueFd> parent;
    std::string name;  // empty: the root itself
    std::string prefix;
  };
  std::vector<Pending> stack;
  stack.push_back({std::make_shared<const UniqueFd>(::fcntl(root->fd(), F_DUPFD_CLOEXEC, 0)), "", ""});
  while (!stack.empty()) {
    Pending next = std::move(stack.back());
    stack.pop_back();
    std::shared_ptr<const UniqueFd> dir = next.parent;
    if (!next.name.empty()) {
      auto sub = util::open_folder_at(next.parent->get(), next.name, false);
      if (!sub) continue;
      dir = std::make_shared<const UniqueFd>(std::move(*sub));
    }
    next.parent.reset();
    UniqueFd listing(::openat(dir->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing) continue;
    DIR* stream = ::fdopendir(listing.get());
    if (stream == nullptr) continue;
    (void)listing.release();
    std::vector<Pending> subfolders;
    while (const dirent* d = ::readdir(stream)) {
      if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
      struct stat st {};
      if (::fstatat(dir->get(), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        subfolders.push_back({dir, d->d_name, next.prefix + d->d_name + "/"});
      } else if (S_ISREG(st.st_mode)) {
        visit(util::to_valid_utf8(next.prefix + d->d_name), static_cast<std::uint64_t>(st.st_size));
      }
    }
    ::closedir(stream);
    // Depth first, folders in the order they were listed.
    for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it) stack.push_back(std::move(*it));
  }
}

std::vector<ListedFile> list_backup_folder(const fs::path& folder) {
  std::vector<ListedFile> out;
  for_each_backup_file(folder, [&](std::string_view rel, std::uint64_t size) {
    out.push_back({std::string(rel), size});
  });
  return out;
}

}  // namespace tessary::backup
