#include "backup/delta.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "backup/run_state.h"
#include "config/data_folders.h"
#include "util/encoding.h"
#include "util/json_store.h"
#include "util/log.h"
#include "util/rooted_folder.h"
#include "util/text.h"
#include "util/zip_write.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace tessary::backup {

namespace {

constexpr std::array<std::string_view, 44> STORED_EXTENSIONS = {
    "zip",  "gz",   "tgz", "bz2", "xz",  "7z",   "rar",  "zst",  "lz4",  "jpg",  "jpeg", "png",  "gif", "webp", "heic",
    "heif", "avif", "bmp", "mp3", "m4a", "aac",  "ogg",  "oga",  "opus", "flac", "wma",  "mp4",  "m4v", "mov",  "avi",
    "mkv",  "webm", "wmv", "flv", "pdf", "docx", "xlsx", "pptx", "odt",  "ods",  "odp",  "epub", "apk", "jar"};

std::int64_t whole_seconds(const struct timespec& ts) { return ts.tv_sec < 0 ? 0 : ts.tv_sec; }

// A name that can stand as one component of a key.
bool representable(const std::string& name) {
  return util::is_valid_utf8(name) && name.find('\\') == std::string::npos;
}

using Listed = util::ListedName;
using util::list_names;

class Scanner {
 public:
  SourceScan result;

  // The folder open as `fd`, whose key prefix is `prefix` ("" or ending in '/'); `shown` is the same prefix made
  // valid for the log, and `ok` whether every component so far can be a key.
  void walk(int fd, const std::string& prefix, bool ok) {
    for (const Listed& e : list_names(fd)) {
      struct stat st {};
      bool is_dir = e.type == DT_DIR;
      bool is_file = false;
      if (e.type == DT_REG || e.type == DT_LNK || e.type == DT_UNKNOWN) {
        if (e.type == DT_UNKNOWN) {
          if (::fstatat(fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
          is_dir = S_ISDIR(st.st_mode);
          if (!is_dir && !S_ISLNK(st.st_mode) && !S_ISREG(st.st_mode)) continue;
        }
        if (!is_dir) {
          // Metadata through links: a link to a file counts with its target's size and time.
          if (::fstatat(fd, e.name.c_str(), &st, 0) != 0) continue;
          is_file = S_ISREG(st.st_mode);
        }
      }
      const bool name_ok = ok && representable(e.name);
      if (is_file) {
        if (!name_ok) {
          note_unrepresentable(prefix + e.name);
          continue;
        }
        result.files.emplace(prefix + e.name,
                             FileMeta{static_cast<std::uint64_t>(st.st_size), whole_seconds(st.st_mtim)});
      } else if (is_dir) {
        const int sub = ::openat(fd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) continue;
        walk(sub, prefix + e.name + "/", name_ok);
        ::close(sub);
      }
    }
  }

 private:
  void note_unrepresentable(const std::string& path) {
    if (result.unrepresentable++ == 0) result.first_unrepresentable = util::to_valid_utf8(path);
  }
};

std::string state_text(const BackupState& state) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, meta] : state) {
    if (!first) out += ',';
    first = false;
    out += json(key).dump(-1, ' ', false, json::error_handler_t::replace);
    out += fmt::format(":{{\"size\":{},\"mtime\":{}}}", meta.size, meta.mtime);
  }
  out += '}';
  return out;
}

fs::path state_dir() { return config::data_dir() / "backup_state"; }
fs::path temp_dir() { return config::data_dir() / "tmp"; }

}  // namespace

std::string sanitize_backup_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = util::decode_utf8(text, pos);
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    out += keep ? static_cast<char>(c) : '_';
  }
  return out;
}

fs::path backup_state_path(const std::string& job_id, const std::string& device_id) {
  return state_dir() / fmt::format("{}__{}.json", sanitize_backup_name(job_id), sanitize_backup_name(device_id));
}

BackupState load_backup_state(const std::string& job_id, const std::string& device_id) {
  const fs::path path = backup_state_path(job_id, device_id);
  std::lock_guard guard(util::file_lock(path));
  const auto read = util::read_text_file(path);
  if (read.state != util::FileState::ok) return {};
  BackupState state;
  const auto value = util::parse_json_record(read.text);
  bool valid = value && value->is_object();
  if (valid) {
    for (const auto& [key, entry] : value->items()) {
      auto meta = file_meta_from_json(entry);
      if (!meta) {
        valid = false;
        break;
      }
      state.emplace(key, *meta);
    }
  }
  if (valid) return state;
  // An empty state only makes the next run send everything again; the damaged file is kept for a look.
  util::set_aside(path);
  return {};
}

void save_backup_state(const std::string& job_id, const std::string& device_id, const BackupState& state) {
  const fs::path path = backup_state_path(job_id, device_id);
  const std::string text = state_text(state);
  std::lock_guard guard(util::file_lock(path));
  if (auto written = util::write_file_atomic(path, text); !written)
    util::log_line(fmt::format("save backup state {}: {}", path.filename().string(), written.error()));
}

void delete_backup_state(const std::string& job_id, const std::optional<std::string>& device_id) {
  if (device_id) {
    const fs::path path = backup_state_path(job_id, *device_id);
    std::lock_guard guard(util::file_lock(path));
    std::error_code ec;
    fs::remove(path, ec);
    return;
  }
  const std::string prefix = sanitize_backup_name(job_id) + "__";
  const int fd = ::open(state_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  for (const Listed& e : list_names(fd))
    if (e.name.starts_with(prefix)) ::unlinkat(fd, e.name.c_str(), 0);
  ::close(fd);
}

SourceScan scan_source_folder(const fs::path& root) {
  Scanner scanner;
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    scanner.walk(fd, "", true);
    ::close(fd);
  }
  if (scanner.result.unrepresentable > 0)
    util::log_line(fmt::format(
        "backup scan of {}: {} file(s) left out whose names are not valid UTF-8 or hold a "
        "backslash, the first {}",
        util::to_valid_utf8(root.string()), scanner.result.unrepresentable, scanner.result.first_unrepresentable));
  return std::move(scanner.result);
}

std::vector<std::string> compute_changed_files(const BackupState& scan, const BackupState& old_state) {
  // Both in key order: one walk side by side rather than a lookup per file.
  std::vector<std::string> out;
  auto old = old_state.begin();
  for (const auto& [key, meta] : scan) {
    while (old != old_state.end() && old->first < key) ++old;
    if (old == old_state.end() || old->first != key || old->second != meta) out.push_back(key);
  }
  return out;
}

Compression compression_for_entry(std::string_view entry_name) {
  const auto dot = entry_name.rfind('.');
  const std::string ext = util::ascii_lower(dot == std::string_view::npos ? entry_name : entry_name.substr(dot + 1));
  return std::find(STORED_EXTENSIONS.begin(), STORED_EXTENSIONS.end(), ext) != STORED_EXTENSIONS.end()
             ? Compression::stored
             : Compression::deflated;
}

Result<DeltaArchive> build_delta_zip(const fs::path& source_root, const std::vector<std::string>& changed,
                                     const std::string& job_id) {
  DeltaArchive delta;
  delta.path = temp_file_path("delta");
  {
    const int fd = ::open(delta.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return error(util::os_error_text(errno));
    ::close(fd);
  }
  auto fail = [&](std::string text) -> Result<DeltaArchive> {
    std::error_code ec;
    fs::remove(delta.path, ec);
    return error(std::move(text));
  };

  // The files that are still regular files now; one that stops being one while the archive is written is left
  // out by writing the archive again without it.
  std::vector<util::ZipWriteEntry> entries;
  std::vector<std::string> names;
  for (const std::string& rel : changed) {
    const fs::path path = source_root / rel;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    entries.push_back({rel, path.string(), static_cast<std::uint64_t>(st.st_size),
                       compression_for_entry(rel) == Compression::deflated});
    names.push_back(rel);
  }

  const std::size_t n = changed.size();
  while (true) {
    delta.hashes.clear();
    std::size_t written = 0;
    util::ZipWriteOptions options;
    options.time = std::time(nullptr);
    options.follow_links = true;
    options.sha256 = true;
    options.before_entry = [&](std::size_t) -> std::optional<std::string> {
      if (is_cancel_requested(job_id)) return std::string("cancelled");
      return std::nullopt;
    };
    options.after_entry = [&](std::size_t i, std::string digest) {
      delta.hashes.insert_or_assign(names[i], std::move(digest));
      ++written;
      if (written % ZIP_PROGRESS_EVERY == 0 || written == n) {
        const float pct = n == 0 ? 100.0f : static_cast<float>(written) / static_cast<float>(n) * 100.0f;
        set_job_progress(job_id, "Compressing", pct, fmt::format("{} / {} files", written, n));
      }
    };
    const auto failure = util::write_zip(delta.path, entries, options);
    if (!failure) break;
    if (!failure->vanished) return fail(failure->text);
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(*failure->vanished));
    names.erase(names.begin() + static_cast<std::ptrdiff_t>(*failure->vanished));
  }
  return delta;
}

fs::path temp_file_path(std::string_view prefix) {
  util::ensure_private_dir(temp_dir());
  std::string id = util::uuid_v4();
  std::erase(id, '-');
  return temp_dir() / fmt::format("{}_{}.tmp", prefix, id);
}

void sweep_temp_dir(std::optional<std::chrono::system_clock::time_point> now) {
  const auto at = now.value_or(std::chrono::system_clock::now());
  const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  const int fd = ::open(temp_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  for (const Listed& e : list_names(fd)) {
    struct stat st {};
    if (::fstatat(fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::int64_t written_ns = std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
    if (written_ns > now_ns) continue;
    if ((now_ns - written_ns) / 1'000'000'000 > TEMP_FILE_MAX_AGE.count()) ::unlinkat(fd, e.name.c_str(), 0);
  }
  ::close(fd);
}

}  // namespace tessary::backup
