/*
 * Reads state files whole and replaces them in one step, so a reader finds either the old content
 * or the new. A read goes from descriptor to text and, for JSON, on through a strict parser, and
 * its state keeps a missing file, an unreadable one and one that does not parse apart. The reading
 * and writing functions take no lock themselves: a caller that reads, changes and writes back
 * holds the mutex from file_lock throughout, and calls set_aside before it writes over a corrupt
 * file.
 */
#include "util/json_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <unordered_set>
#include <vector>

#include "util/text.h"

namespace fs = std::filesystem;

namespace tessary::util {

std::optional<nlohmann::json> parse_json_strict(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;  // the parser would skip a BOM silently
  if (!is_valid_utf8(text)) return std::nullopt;
  // With exceptions off, bad text comes back as a discarded value. The JSON literal null is a real
  // value and stays distinct from nullopt.
  auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

JsonRead read_json_file(const fs::path& path) {
  TextRead read = read_text_file(path);
  if (read.state != FileState::ok) return {read.state, nullptr, std::move(read.error)};
  auto value = parse_json_strict(read.text);
  // An empty file ends up here as well: zero bytes hold no JSON value, so it counts as corrupt,
  // not missing.
  if (!value) return {FileState::corrupt, nullptr, {}};
  return {FileState::ok, std::move(*value), {}};
}

namespace {

// Builds the value as the parser's own DOM builder does, refusing a key given twice in one object and nesting
// deeper than the limit. (The parser's callback form could do the same, but it rescans the enclosing object at
// the end of every member object, which makes large documents quadratic.)
class StrictSax {
 public:
  using json = nlohmann::json;
  StrictSax(json& result, int max_depth) : dom_(result, /*allow_exceptions=*/false), max_depth_(max_depth) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t& s) { return dom_.number_float(v, s); }
  bool string(json::string_t& v) { return dom_.string(v); }
  bool binary(json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) {
    // Arrays and objects share this count, and a scalar at the top has depth 0. With a limit of 2,
    // [[1]] passes and [[[1]]] is refused at its third bracket, before the DOM builder sees it.
    // Returning false ends the parse, so the count needs no undoing.
    if (++depth_ > max_depth_) return false;
    keys_.emplace_back();
    return dom_.start_object(n);
  }
  bool key(json::string_t& k) {
    if (!keys_.back().insert(k).second) return false;
    return dom_.key(k);
  }
  bool end_object() {
    --depth_;
    keys_.pop_back();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) {
    if (++depth_ > max_depth_) return false;
    return dom_.start_array(n);
  }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  nlohmann::detail::json_sax_dom_parser<json> dom_;
  std::vector<std::unordered_set<std::string>> keys_;
  int depth_ = 0;
  int max_depth_;
};

}  // namespace

std::optional<nlohmann::json> parse_json_record(std::string_view text, int max_depth) {
  if (text.starts_with("\xEF\xBB\xBF") || !is_valid_utf8(text)) return std::nullopt;
  nlohmann::json value;
  StrictSax sax(value, max_depth);
  if (!nlohmann::json::sax_parse(text, &sax, nlohmann::json::input_format_t::json, /*strict=*/true))
    return std::nullopt;
  return value;
}

namespace {

FileStamp stamp_of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }

// Reads what is left of an open file; closes nothing.
TextRead read_rest(int fd) {
  TextRead out{FileState::ok, {}, {}};
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return {FileState::unreadable, {}, std::strerror(errno)};
    }
    out.text.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// A state file's descriptor, or the state that stands for the failure to open it.
int open_state_file(const fs::path& path, TextRead& failure) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) return fd;
  // A parent that is not a folder: no such file can exist there.
  if (errno == ENOENT || errno == ENOTDIR)
    failure = {FileState::missing, {}, {}};
  else
    failure = {FileState::unreadable, {}, std::strerror(errno)};
  return -1;
}

}  // namespace

bool FileStamp::operator==(const FileStamp& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
         changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
}

StampRead stamp_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return {FileState::ok, stamp_of(st), {}};
  if (errno == ENOENT || errno == ENOTDIR) return {FileState::missing, {}, {}};
  return {FileState::unreadable, {}, std::strerror(errno)};
}

TextRead read_text_file(const fs::path& path) {
  TextRead out;
  const int fd = open_state_file(path, out);
  if (fd < 0) return out;
  out = read_rest(fd);
  ::close(fd);
  return out;
}

StampedText read_stamped_text(const fs::path& path) {
  StampedText out;
  const int fd = open_state_file(path, out.read);
  if (fd < 0) return out;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    out.read = {FileState::unreadable, {}, std::strerror(errno)};
  } else {
    // The stamp is taken before the bytes are read. A write that lands during the read then leaves
    // the stamp older than the file, so a later comparison shows a change instead of hiding it.
    out.stamp = stamp_of(st);
    out.read = read_rest(fd);
  }
  ::close(fd);
  return out;
}

std::string dump_document(const nlohmann::json& doc) {
  // The replace handler turns invalid UTF-8 in a string into U+FFFD, where the default handler
  // would throw.
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

void ensure_private_dir(const fs::path& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return;
  // mkdir makes one level only, so parents come first: for a/b/c with just a present, a/b is made,
  // then a/b/c. The recursion ends at an existing folder or an empty path.
  ensure_private_dir(dir.parent_path());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return;
}

Result<void> write_file_atomic(const fs::path& path, std::string_view text) {
  bool given = false;
  return write_file_atomic(path, [&] {
    // The second call returns the empty piece that ends the loop. An empty text ends it on the
    // first call, which writes an empty file.
    if (given) return std::string_view();
    given = true;
    return text;
  });
}

Result<void> write_file_atomic(const fs::path& path, const std::function<std::string_view()>& next) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  ensure_private_dir(dir);
  // For state/a.json this gives state/.a.json.tmp-XXXXXX, and mkstemp overwrites the X's in place,
  // so tmpl afterwards names the real file. It sits beside the target because rename cannot cross
  // file systems.
  std::string tmpl = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return error(std::strerror(errno));
  // The error number is passed by value because close and unlink may overwrite errno before the
  // message is built.
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return error(std::strerror(err));
  };
  if (::fchmod(fd, 0600) != 0) return fail(errno);
  for (std::string_view text = next(); !text.empty(); text = next()) {
    std::size_t done = 0;
    // write may take only part of a piece. If 4096 of 10000 bytes go out, the next call starts at
    // offset 4096 with 5904 left. The piece must stay valid until `next` is called again.
    while (done < text.size()) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(errno);
      }
      done += static_cast<std::size_t>(n);
    }
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an incomplete file.
  if (::fsync(fd) != 0) return fail(errno);
  // This path does not go through `fail`, which would close the descriptor a second time, possibly
  // after another thread had been given its number.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    return error(std::strerror(err));
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    return error(std::strerror(err));
  }
  // Syncing the folder makes the rename itself durable. Its outcome is not reported, since the new
  // content is already in place under the final name.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return ok();
}

void set_aside(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return;
  const std::string base = path.string() + ".corrupt-" + std::to_string(std::time(nullptr));
  std::string target = base;
  // rename would replace an existing target, so names already taken are skipped: base, then
  // base-1, base-2 and so on.
  for (int i = 1; fs::exists(target, ec); ++i) target = base + "-" + std::to_string(i);
  fs::rename(path, target, ec);
}

std::mutex& file_lock(const fs::path& path) {
  static std::mutex registry_lock;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  // Normalising lets different spellings share a mutex: /a/./b and /a/b give the same key.
  const std::string key = (ec ? path : abs.lexically_normal()).string();
  // This guards the map only for the lookup. Entries are never erased, so the returned reference
  // stays valid after the guard is released, and the caller locks the mutex itself.
  std::lock_guard guard(registry_lock);
  auto& slot = locks[key];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

}  // namespace tessary::util
