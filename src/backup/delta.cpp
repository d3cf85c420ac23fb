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
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "backup/run_state.h"
#include "config/data_folders.h"
#include "util/encoding.h"
#include "util/json_store.h"
#include "util/json_writer.h"
#include "util/log.h"
#include "util/rooted_folder.h"
#include "util/text.h"
#include "util/unique_fd.h"
#include "util/work_pool.h"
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

// One entry of a listed folder. A subfolder's name carries a '/' at the end, so that sorting the names puts
// every entry where the keys below it belong: the walk then meets the keys in their final order.
struct ScanEntry {
  std::string name;
  bool folder = false;
  FileMeta meta;
};

// A folder being walked: its entries sorted, and the next one to take.
struct ScanFolder {
  util::UniqueFd fd;
  std::string prefix;  // key prefix: "" or ending in '/'
  bool ok = true;      // whether every component so far can be part of a key
  std::vector<ScanEntry> entries;
  std::size_t next = 0;
};

// Walks with a stack of folders on the heap (a deep tree costs no call stack) and one directory buffer, with
// one stat per file through the folder's descriptor.
class Scanner {
 public:
  SourceScan result;

  void run(util::UniqueFd root) {
    std::vector<ScanFolder> stack;
    stack.push_back(list(std::move(root), {}, true));
    while (!stack.empty()) {
      ScanFolder& folder = stack.back();
      if (folder.next == folder.entries.size()) {
        stack.pop_back();
        continue;
      }
      ScanEntry& e = folder.entries[folder.next++];
      const bool name_ok = folder.ok && representable(e.name);
      std::string key;
      key.reserve(folder.prefix.size() + e.name.size());
      key.append(folder.prefix).append(e.name);
      if (!e.folder) {
        if (!name_ok)
          note_unrepresentable(key);
        else
          result.files.emplace(key, e.meta);
        continue;
      }
      const std::string name(e.name, 0, e.name.size() - 1);
      util::UniqueFd sub(::openat(folder.fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) {
        // Gone since it was listed, or a link put in its place: nothing left out.
        if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) note_unreadable(key, errno);
        continue;
      }
      // `folder` and `e` are not used past this point: the push may move them.
      stack.push_back(list(std::move(sub), std::move(key), name_ok));
    }
  }

  void note_unreadable(const std::string& path, int error) {
    if (result.unreadable++ == 0)
      result.first_unreadable = util::to_valid_utf8(path) + " (" + util::os_error_text(error) + ")";
  }

 private:
  static constexpr std::size_t LISTING_BUFFER = 64 * 1024;
  std::unique_ptr<std::uint64_t[]> buffer_ = std::make_unique<std::uint64_t[]>(LISTING_BUFFER / 8);

  // The files (with their metadata) and subfolders of the open folder, in key order. A folder that fails
  // part way is taken as far as it was listed, and counted as unreadable.
  ScanFolder list(util::UniqueFd fd, std::string prefix, bool ok) {
    ScanFolder folder{std::move(fd), std::move(prefix), ok, {}, 0};
    const int dir = folder.fd.get();
    char* const buf = reinterpret_cast<char*>(buffer_.get());
    while (true) {
      const ssize_t n = ::getdents64(dir, buf, LISTING_BUFFER);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) note_unreadable(folder.prefix.empty() ? std::string(".") : folder.prefix, errno);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* d = reinterpret_cast<const struct dirent64*>(buf + at);
        at += d->d_reclen;
        const char* name = d->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        add(folder, dir, name, d->d_type);
      }
    }
    std::sort(folder.entries.begin(), folder.entries.end(),
              [](const ScanEntry& a, const ScanEntry& b) { return a.name < b.name; });
    return folder;
  }

  void add(ScanFolder& folder, int dir, const char* name, unsigned char type) {
    struct stat st {};
    bool is_dir = type == DT_DIR;
    if (type == DT_UNKNOWN) {
      if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return note_unreadable(folder, name, errno);
      is_dir = S_ISDIR(st.st_mode);
      if (!is_dir && !S_ISLNK(st.st_mode) && !S_ISREG(st.st_mode)) return;
    } else if (!is_dir && type != DT_REG && type != DT_LNK) {
      return;
    }
    if (is_dir) {
      ScanEntry& e = folder.entries.emplace_back();
      e.name.assign(name).push_back('/');
      e.folder = true;
      return;
    }
    // Metadata through links: a link to a file counts with its target's size and time.
    if (::fstatat(dir, name, &st, 0) != 0) return note_unreadable(folder, name, errno);
    if (!S_ISREG(st.st_mode)) return;
    folder.entries.push_back({name, false, {static_cast<std::uint64_t>(st.st_size), whole_seconds(st.st_mtim)}});
  }

  // A file removed between the listing and its look-up, or a link that leads nowhere, is no file to keep.
  void note_unreadable(const ScanFolder& folder, const char* name, int error) {
    if (error == ENOENT || error == ELOOP || error == ENOTDIR) return;
    note_unreadable(folder.prefix + name, error);
  }

  void note_unrepresentable(const std::string& path) {
    if (result.unrepresentable++ == 0) result.first_unrepresentable = util::to_valid_utf8(path);
  }
};

// The state file's text in pieces of about a mebibyte: a state of millions of files is never held as one text.
class StateText {
 public:
  explicit StateText(const BackupState& state) : state_(state) {}

  // The next piece; empty at the end.
  std::string_view next() {
    piece_.clear();
    if (done_) return {};
    if (at_ == 0) piece_ += '{';
    while (at_ < state_.size() && piece_.size() < PIECE) {
      const auto [key, meta] = state_[at_];
      if (at_++ > 0) piece_ += ',';
      util::append_json_string(piece_, key);
      piece_ += R"(:{"size":)";
      util::append_json_number(piece_, meta.size);
      piece_ += R"(,"mtime":)";
      util::append_json_number(piece_, meta.mtime);
      piece_ += '}';
    }
    if (at_ == state_.size()) {
      piece_ += '}';
      done_ = true;
    }
    return piece_;
  }

 private:
  static constexpr std::size_t PIECE = 1 << 20;
  const BackupState& state_;
  std::size_t at_ = 0;
  bool done_ = false;
  std::string piece_;
};

// Reads the text exactly as StateText writes it: no white space, keys in strictly increasing order, each with
// {"size":<u64>,"mtime":<i64>}. This takes a state of many files without building a JSON tree of it, and reads
// it in pieces: a file is never held whole beside the state. Anything else (hand edits, damage) gets none here
// and goes through the general reader, whose judgement stands.
class WrittenStateReader {
 public:
  // `more` appends the next piece of the text to its argument; false when there is none.
  explicit WrittenStateReader(std::function<bool(std::string&)> more) : more_(std::move(more)) {}

  std::optional<BackupState> read() {
    BackupState state;
    if (!whole([&] { return take('{'); })) return std::nullopt;
    if (whole([&] { return take('}'); })) return at_end() ? std::optional(std::move(state)) : std::nullopt;
    std::string key;
    while (true) {
      FileMeta meta;
      if (!whole([&] {
            return string(key) && take(R"(:{"size":)") && number(meta.size) && take(R"(,"mtime":)") &&
                   signed_number(meta.mtime) && take('}');
          }))
        return std::nullopt;
      // Strictly increasing keys: also no key twice, which the general reader refuses.
      if (!state.empty() && !(state.path(state.size() - 1) < key)) return std::nullopt;
      state.emplace(key, meta);
      if (whole([&] { return take('}'); })) return at_end() ? std::optional(std::move(state)) : std::nullopt;
      if (!whole([&] { return take(','); })) return std::nullopt;
    }
  }

 private:
  std::function<bool(std::string&)> more_;
  std::string text_;
  std::size_t pos_ = 0;
  bool ended_ = false;    // `more_` has nothing left
  bool hit_end_ = false;  // a step looked past the text read so far

  // Runs one step of the grammar; when it failed only for want of text, it runs again from its start with
  // more of it. What came before the step is dropped first, so the text held stays about one piece.
  template <class Step>
  bool whole(Step step) {
    while (true) {
      const std::size_t start = pos_;
      hit_end_ = false;
      if (step()) return true;
      if (!hit_end_ || !read_more(start)) return false;
    }
  }

  bool read_more(std::size_t keep_from) {
    if (ended_) return false;
    text_.erase(0, keep_from);
    pos_ = 0;
    const std::size_t had = text_.size();
    while (text_.size() == had)
      if (!more_(text_)) {
        ended_ = true;
        return false;
      }
    return true;
  }

  bool at_end() {
    while (pos_ == text_.size())
      if (!read_more(pos_)) return true;
    return false;
  }
  bool available(std::size_t n) {
    if (text_.size() - pos_ >= n) return true;
    hit_end_ = true;
    return false;
  }
  bool take(char c) {
    if (!available(1) || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  bool take(std::string_view s) {
    if (!available(s.size()) || std::string_view(text_).substr(pos_, s.size()) != s) return false;
    pos_ += s.size();
    return true;
  }

  // A JSON string. Raw runs must be valid UTF-8 (the structure around them is ASCII, so this is the same as
  // the whole text being valid); escapes as JSON has them, surrogates only in pairs.
  bool string(std::string& out) {
    out.clear();
    if (!take('"')) return false;
    std::size_t run = pos_;
    auto flush = [&] {
      const std::string_view raw = std::string_view(text_).substr(run, pos_ - run);
      if (!util::is_valid_utf8(raw)) return false;
      out.append(raw);
      return true;
    };
    while (available(1)) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        if (!flush()) return false;
        ++pos_;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        ++pos_;
        continue;
      }
      if (!flush()) return false;
      ++pos_;
      if (!available(1)) return false;
      const char e = text_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/': out += e; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          char32_t unit = 0;
          if (!hex4(unit) || (unit >= 0xDC00 && unit <= 0xDFFF)) return false;
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            char32_t low = 0;
            if (!take(R"(\u)") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          }
          util::append_utf8(out, unit);
          break;
        }
        default: return false;
      }
      run = pos_;
    }
    return false;
  }

  bool hex4(char32_t& out) {
    if (!available(4)) return false;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
      if (digit < 0) return false;
      out = out * 16 + static_cast<char32_t>(digit);
    }
    return true;
  }

  // JSON digits without sign, fraction or exponent ("0" or no leading zero) that fit 64 bits. Digits cut off
  // at the end of the text read so far are caught by the step that follows, which then looks past it.
  bool number(std::uint64_t& out) {
    const std::size_t start = pos_;
    out = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      const auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
      if (out > (UINT64_MAX - digit) / 10) return false;
      out = out * 10 + digit;
      ++pos_;
    }
    if (pos_ == start) available(1);
    return pos_ != start && (text_[start] != '0' || pos_ - start == 1);
  }

  bool signed_number(std::int64_t& out) {
    const bool negative = take('-');
    std::uint64_t magnitude = 0;
    if (!number(magnitude)) return false;
    const auto max = static_cast<std::uint64_t>(INT64_MAX);
    if (negative) {
      // "-0" is left to the general reader.
      if (magnitude == 0 || magnitude > max + 1) return false;
      out = magnitude == max + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
    } else {
      if (magnitude > max) return false;
      out = static_cast<std::int64_t>(magnitude);
    }
    return true;
  }
};

// Any strict JSON object of objects with "size" and "mtime" (the format's general form).
std::optional<BackupState> read_state_json(std::string_view text) {
  const auto value = util::parse_json_record(text);
  if (!value || !value->is_object()) return std::nullopt;
  BackupState state;
  for (const auto& [key, entry] : value->items()) {
    auto meta = file_meta_from_json(entry);
    if (!meta) return std::nullopt;
    state.emplace(key, *meta);
  }
  return state;
}

// The size of each listed file below the folder `root` that is a regular file now (links followed), or -1. One
// stat per file is most of the time before an archive of many small files starts, so a long list is looked up
// side by side in chunks, on this thread and on the pool threads that are free.
std::vector<std::int64_t> regular_file_sizes(int root, const std::vector<std::string_view>& names) {
  constexpr std::size_t CHUNK = 256;
  std::vector<std::int64_t> sizes(names.size(), -1);
  util::WorkPool::shared().run_parts((names.size() + CHUNK - 1) / CHUNK, [&](std::size_t c) {
    const std::size_t end = std::min(names.size(), (c + 1) * CHUNK);
    for (std::size_t i = c * CHUNK; i < end; ++i) {
      struct stat st {};
      const std::string name(names[i]);
      if (::fstatat(root, name.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode)) sizes[i] = st.st_size;
    }
  });
  return sizes;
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
  {
    const util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return {};
    bool failed = false;
    auto state = WrittenStateReader([&](std::string& text) {
                   constexpr std::size_t PIECE = 1 << 20;
                   const std::size_t had = text.size();
                   text.resize(had + PIECE);
                   ssize_t n;
                   do n = ::read(fd.get(), text.data() + had, PIECE);
                   while (n < 0 && errno == EINTR);
                   text.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
                   failed = failed || n < 0;
                   return n > 0;
                 }).read();
    if (state && !failed) return std::move(*state);
    if (failed) return {};
  }
  // Not as written here (a hand edit, or damage): the general reading of the whole text judges it.
  const auto read = util::read_text_file(path);
  if (read.state != util::FileState::ok) return {};
  if (auto state = read_state_json(read.text)) return std::move(*state);
  // An empty state only makes the next run send everything again; the damaged file is kept for a look.
  util::set_aside(path);
  return {};
}

std::optional<BackupState> parse_backup_state(std::string_view text) {
  bool given = false;
  auto state = WrittenStateReader([&](std::string& out) {
                 if (given || text.empty()) return false;
                 given = true;
                 out.append(text);
                 return true;
               }).read();
  if (state) return state;
  return read_state_json(text);
}

void save_backup_state(const std::string& job_id, const std::string& device_id, const BackupState& state) {
  const fs::path path = backup_state_path(job_id, device_id);
  StateText text(state);
  std::lock_guard guard(util::file_lock(path));
  if (auto written = util::write_file_atomic(path, [&] { return text.next(); }); !written)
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
  util::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd)
    scanner.run(std::move(fd));
  else
    scanner.note_unreadable(".", errno);
  if (scanner.result.unreadable > 0)
    util::log_line(fmt::format("backup scan of {}: {} folder(s) or file(s) could not be read, the first {}",
                               util::to_valid_utf8(root.string()), scanner.result.unreadable,
                               scanner.result.first_unreadable));
  if (scanner.result.unrepresentable > 0)
    util::log_line(fmt::format(
        "backup scan of {}: {} file(s) left out whose names are not valid UTF-8 or hold a "
        "backslash, the first {}",
        util::to_valid_utf8(root.string()), scanner.result.unrepresentable, scanner.result.first_unrepresentable));
  return std::move(scanner.result);
}

std::vector<std::string_view> compute_changed_files(const BackupState& scan, const BackupState& old_state) {
  // Both in key order: one walk side by side rather than a lookup per file.
  std::vector<std::string_view> out;
  std::size_t old = 0;
  for (const auto& [key, meta] : scan) {
    while (old < old_state.size() && old_state.path(old) < key) ++old;
    if (old == old_state.size() || old_state.path(old) != key || old_state.meta(old) != meta) out.push_back(key);
  }
  return out;
}

Compression compression_for_entry(std::string_view entry_name) {
  const auto dot = entry_name.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? entry_name : entry_name.substr(dot + 1);
  // Compared without a lower-case copy: this runs once per file of a delta.
  return std::any_of(STORED_EXTENSIONS.begin(), STORED_EXTENSIONS.end(),
                     [ext](std::string_view stored) { return util::iequals_ascii(ext, stored); })
             ? Compression::stored
             : Compression::deflated;
}

Result<DeltaArchive> build_delta_zip(const fs::path& source_root, const std::vector<std::string_view>& changed,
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

  // The files that are still regular files now (each looked up below the source folder, not through its whole
  // path again); one that stops being one while the archive is written is left out by writing the archive again
  // without it.
  std::vector<util::ZipWriteEntry> entries;
  entries.reserve(changed.size());
  {
    const util::UniqueFd root(::open(source_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    const std::vector<std::int64_t> sizes =
        root ? regular_file_sizes(root.get(), changed) : std::vector<std::int64_t>(changed.size(), -1);
    std::string base = source_root.string();
    if (!base.empty() && base.back() != '/') base += '/';
    for (std::size_t i = 0; i < changed.size(); ++i) {
      if (sizes[i] < 0) continue;
      const std::string_view rel = changed[i];
      std::string path;
      path.reserve(base.size() + rel.size());
      path.append(base).append(rel);
      entries.push_back({std::string(rel), std::move(path), static_cast<std::uint64_t>(sizes[i]),
                         compression_for_entry(rel) == Compression::deflated});
    }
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
      // Entries come in order: at the end is where a sorted list's next key goes.
      delta.hashes.insert_or_assign(delta.hashes.end(), entries[i].name, std::move(digest));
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
