/*
 * Answers GET and HEAD requests from a folder of static files, with the root's index.html as the
 * answer when a path names nothing servable. The request path is percent-decoded, split into
 * checked components, rejoined and opened inside the root; a folder then leads to a redirect or to
 * its own index file. The open descriptor travels with its fstat result to answer_file, which
 * weighs the date conditions first and the range second, then attaches a streamed body. Only the
 * root's path is kept between requests, and resolve_web_root finds it separately.
 */
#include "server/web_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "server/file_body.h"
#include "util/encoding.h"
#include "util/rooted_folder.h"
#include "util/text.h"

namespace fs = std::filesystem;

namespace tessary::server {

namespace {

constexpr std::size_t CHUNK_SIZE = 65536;
constexpr std::string_view INDEX_FILE = "index.html";

// ---------------------------------------------------------------------------------------------------------------
// Where the web root is.

fs::path executable_folder() {
  // Asks the kernel for the running binary's path, which does not depend on argv or the working
  // directory. An empty result makes resolve_web_root skip the candidates beside the executable.
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty() || !exe.has_parent_path()) return {};
  return exe.parent_path();
}

// ---------------------------------------------------------------------------------------------------------------
// Files.

struct OpenedFile {
  // Shared ownership lets a response's stream hold the descriptor after this struct is gone.
  std::shared_ptr<const util::UniqueFd> file;
  // Filled by fstat on the open descriptor, so size, type and time belong to this very file and
  // not to whatever the path names later.
  struct stat info {};
  bool is_dir() const { return S_ISDIR(info.st_mode); }
};

enum class OpenFailure {
  not_found,  // missing, unreadable for lack of rights, outside the root, or neither file nor folder
  failed,     // any other error
};

// `failure` has a meaning only while `opened` is empty. Its default makes a bare `{}` read as not
// found, which the open functions return for things they decline to serve.
struct OpenResult {
  std::optional<OpenedFile> opened;
  OpenFailure failure = OpenFailure::not_found;
};

// Errors that mean "there is nothing we may serve here" rather than a fault of the machine.
bool is_absence(int err) {
  // An error outside this list, such as EMFILE or EIO, ends as a 500 in serve, while a listed one
  // leads to the fallback page, or to 404 when the root itself cannot be opened.
  switch (err) {
    case ENOENT:
    case ENOTDIR:
    case EACCES:
    case EPERM:
    case ELOOP:
    case ENAMETOOLONG:
    case ENXIO:  // a socket, or a device without its driver
    case ENODEV: return true;
    default: return false;
  }
}

OpenResult failure_from(int err) {
  return OpenResult{std::nullopt, is_absence(err) ? OpenFailure::not_found : OpenFailure::failed};
}

// Opens `path` for reading, links followed. Never blocks on a pipe; only regular files and folders are handed
// back.
OpenResult open_path(const fs::path& path) {
  // O_NONBLOCK keeps open from waiting for a writer on a FIFO, O_NOCTTY keeps a terminal from
  // becoming the controlling one, and O_CLOEXEC keeps the descriptor out of programs this process
  // executes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return failure_from(errno);
  OpenedFile opened{std::make_shared<const util::UniqueFd>(fd)};
  // errno is read while the result is built, before `opened` is destroyed, so releasing the
  // descriptor cannot overwrite it.
  if (::fstat(fd, &opened.info) != 0) return failure_from(errno);
  // Testing the type on the open descriptor leaves no gap in which the path could come to name
  // something else.
  if (!S_ISREG(opened.info.st_mode) && !S_ISDIR(opened.info.st_mode)) return {};
  return OpenResult{std::move(opened)};
}

// Opens what `relative` names inside the root, every link held inside it (one that leads out is absent).
OpenResult open_inside(const util::RootedFolder& root, std::string_view relative) {
  // EISDIR means the name exists but is a folder, whose handle is taken instead. Both ways end
  // with one descriptor in `fd`, which then goes through the same fstat.
  auto file = root.open_file(relative);
  util::UniqueFd fd;
  if (file) {
    fd = std::move(file->fd);
  } else if (file.error().value() == EISDIR) {
    auto folder = root.folder(relative);
    if (!folder) return failure_from(folder.error().value());
    fd = folder->take_handle();
  } else {
    const int err = file.error().value();
    // These two codes are not in is_absence, so without this test a path refused by the root would
    // count as a machine fault and give a 500 instead of the fallback page.
    return err == EXDEV || err == EINVAL ? OpenResult{} : failure_from(err);
  }
  OpenedFile opened{std::make_shared<const util::UniqueFd>(std::move(fd))};
  if (::fstat(opened.file->get(), &opened.info) != 0) return failure_from(errno);
  return OpenResult{std::move(opened)};
}

// ---------------------------------------------------------------------------------------------------------------
// Request paths.

bool is_drive_prefix(std::string_view c) {
  // Looks at the first two characters only: `C:` and `c:notes` match, `1:x` and `ab:c` do not.
  return c.size() >= 2 && c[1] == ':' && ((c[0] >= 'A' && c[0] <= 'Z') || (c[0] >= 'a' && c[0] <= 'z'));
}

// The components of a decoded request path, or nothing when it must not be looked up in the tree.
std::optional<std::vector<std::string>> path_components(std::string_view decoded) {
  // Checked after decoding, when `%00` has become a real NUL. A C string ends there, so the system
  // would look up a shorter name than the one examined here.
  if (!util::is_valid_utf8(decoded) || decoded.find('\0') != std::string_view::npos) return std::nullopt;
  // serve strips the leading slashes before it decodes, so one found here was encoded: `/%2Fetc`
  // arrives as `/etc`.
  if (!decoded.empty() && decoded.front() == '/') return std::nullopt;  // an absolute path after decoding
  std::vector<std::string> out;
  std::size_t pos = 0;
  // With `<=`, an empty path or a trailing slash yields one last empty component, which is
  // skipped; pos then becomes size + 1 and the loop ends. `a//./b/` gives `a` and `b`.
  while (pos <= decoded.size()) {
    const std::size_t end = std::min(decoded.find('/', pos), decoded.size());
    const std::string_view c = decoded.substr(pos, end - pos);
    pos = end + 1;
    if (c.empty() || c == ".") continue;
    // `..` is refused and not folded into its parent, so `a/../b` gets the fallback page although
    // it would stay inside the root.
    if (c == ".." || is_drive_prefix(c)) return std::nullopt;
    out.emplace_back(c);
  }
  return out;
}

// Escapes what a browser could read as something other than a path on this origin: controls and blanks
// (which it strips), backslashes (which it takes for slashes) and non-ASCII bytes.
std::string escape_for_location(std::string_view s) {
  // `%` is left alone because the input is request text that is still encoded; escaping it again
  // would turn `%20` into `%2520`.
  return util::percent_escape(s, [](unsigned char b) { return b <= 0x20 || b >= 0x7f || b == '\\'; });
}

// ---------------------------------------------------------------------------------------------------------------
// Content types.

std::string_view content_type_for(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> TYPES[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"webmanifest", "application/manifest+json"},
      {"txt", "text/plain; charset=utf-8"},
      {"csv", "text/csv; charset=utf-8"},
      {"xml", "application/xml"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"bmp", "image/bmp"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"wasm", "application/wasm"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"ogg", "audio/ogg"},
      {"mp4", "video/mp4"},
      {"webm", "video/webm"},
  };
  // Only the last extension counts, in any case: `app.min.JS` is JavaScript. A dot at the very
  // start does not begin an extension, so `.html` gets the generic type, as do names without a dot
  // and unknown endings.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  const std::string ext = util::ascii_lower(name.substr(dot + 1));
  for (const auto& [e, type] : TYPES)
    if (e == ext) return type;
  return "application/octet-stream";
}

// ---------------------------------------------------------------------------------------------------------------
// HTTP dates, written and read without the locale.

constexpr std::array<std::string_view, 7> DAYS = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> LONG_DAYS = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
// The position equals tm_mon, which counts from 0, so an index found by DateReader goes into the
// tm unchanged.
constexpr std::array<std::string_view, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// tm_year counts from 1900, hence the addition. Time 0 gives `Thu, 01 Jan 1970 00:00:00 GMT`.
std::string http_date(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", DAYS[tm.tm_wday].data(), tm.tm_mday,
                MONTHS[tm.tm_mon].data(), tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// A cursor whose readers report whether they matched, so a whole format is one `&&` chain that
// stops at the first mismatch. A failed chain leaves the cursor somewhere in the middle, which is
// why parse_http_date starts each format with a new reader.
class DateReader {
 public:
  explicit DateReader(std::string_view s) : s_(s) {}
  bool literal(std::string_view lit) {
    // substr clips at the end of the text, so a literal longer than the rest simply compares
    // unequal. pos_ moves only over matched characters and cannot pass the size, beyond which
    // substr would throw.
    if (s_.substr(pos_, lit.size()) != lit) return false;
    pos_ += lit.size();
    return true;
  }
  // Exactly `digits` decimal digits.
  bool number(int digits, int& out) {
    out = 0;
    for (int i = 0; i < digits; ++i) {
      if (pos_ >= s_.size() || s_[pos_] < '0' || s_[pos_] > '9') return false;
      out = out * 10 + (s_[pos_++] - '0');
    }
    return true;
  }
  template <std::size_t N>
  bool name(const std::array<std::string_view, N>& names, int& index) {
    // This matches a prefix: `Sunday` satisfies `Sun` in DAYS, and the `, ` expected next is what
    // rejects the short form and leaves the text to the RFC 850 attempt.
    for (std::size_t i = 0; i < N; ++i)
      if (literal(names[i])) {
        index = static_cast<int>(i);
        return true;
      }
    return false;
  }
  bool time_of_day(std::tm& tm) {
    return number(2, tm.tm_hour) && literal(":") && number(2, tm.tm_min) && literal(":") && number(2, tm.tm_sec);
  }
  bool at_end() const { return pos_ == s_.size(); }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

std::optional<std::time_t> to_time(std::tm& tm) {
  // timegm would carry excess values over instead of failing, making hour 25 into 1 o'clock the
  // next day, so they are refused first. Second 60 is let through for leap seconds.
  if (tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60) return std::nullopt;
  return ::timegm(&tm);
}

// The three forms HTTP recipients must accept: IMF-fixdate, the obsolete RFC 850 form and asctime's.
std::optional<std::time_t> parse_http_date(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  // The readers need somewhere to store the weekday; the result is computed from the other fields
  // alone.
  int weekday = 0;
  {
    std::tm tm{};
    DateReader r(s);
    if (r.name(DAYS, weekday) && r.literal(", ") && r.number(2, tm.tm_mday) && r.literal(" ") &&
        r.name(MONTHS, tm.tm_mon) && r.literal(" ") && r.number(4, tm.tm_year) && r.literal(" ") && r.time_of_day(tm) &&
        r.literal(" GMT") && r.at_end()) {
      tm.tm_year -= 1900;
      return to_time(tm);
    }
  }
  {
    std::tm tm{};
    DateReader r(s);
    if (r.name(LONG_DAYS, weekday) && r.literal(", ") && r.number(2, tm.tm_mday) && r.literal("-") &&
        r.name(MONTHS, tm.tm_mon) && r.literal("-") && r.number(2, tm.tm_year) && r.literal(" ") && r.time_of_day(tm) &&
        r.literal(" GMT") && r.at_end()) {
      // In years since 1900, `94` stays 94 for 1994, while `25` becomes 125 for 2025.
      if (tm.tm_year < 70) tm.tm_year += 100;  // two-digit years: 70-99 are 19xx, the rest 20xx
      return to_time(tm);
    }
  }
  {
    std::tm tm{};
    DateReader r(s);
    // asctime pads a one-digit day with a blank, so `Nov  6` has two of them: the first
    // alternative takes the second blank and one digit. For `Nov 16` its literal fails without
    // moving the cursor, and two digits are read instead.
    int day = 0;
    if (r.name(DAYS, weekday) && r.literal(" ") && r.name(MONTHS, tm.tm_mon) && r.literal(" ") &&
        ((r.literal(" ") && r.number(1, day)) || r.number(2, day)) && r.literal(" ") && r.time_of_day(tm) &&
        r.literal(" ") && r.number(4, tm.tm_year) && r.at_end()) {
      tm.tm_mday = day;
      tm.tm_year -= 1900;
      return to_time(tm);
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------------------------
// Byte ranges.

struct RangeRequest {
  // `none` means the whole file with a 200. `first` and `last` count only for `single`, where
  // parse_range guarantees first <= last < size.
  enum Kind { none, single, several, unsatisfiable } kind = none;
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Decimal digits, saturating at the largest value instead of wrapping.
std::optional<std::uint64_t> parse_position(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // The limit is tested before multiplying, so the product cannot wrap, and a value that has
    // reached the maximum stays there. A huge first position thus still lies past the end of the
    // file, and a huge last one is clipped to it.
    v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
  }
  return v;
}

// A header that is not a well-formed "bytes" range set is ignored (the whole file is sent), as a server may
// always do; only a well-formed set decides between 206 and 416.
RangeRequest parse_range(std::string_view header, std::uint64_t size) {
  const auto eq = header.find('=');
  if (eq == std::string_view::npos || !util::iequals_ascii(trim_ows(header.substr(0, eq)), "bytes")) return {};
  // One range as written, before the file's size is applied. Without `first` it is a suffix and
  // `last` holds a length, not a position; without `last` it runs to the end of the file.
  struct ByteRange {
    std::optional<std::uint64_t> first, last;
  };
  std::vector<ByteRange> asked;
  std::string_view rest = header.substr(eq + 1);
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view item = trim_ows(rest.substr(0, comma));
    // Empty list items are passed over and not counted, so `bytes=,0-4,` is still a single range.
    if (!item.empty()) {
      const auto dash = item.find('-');
      if (dash == std::string_view::npos) return {};
      ByteRange range;
      const std::string_view a = item.substr(0, dash), b = item.substr(dash + 1);
      if (a.empty()) {
        range.last = parse_position(b);  // suffix length
        if (!range.last) return {};
      } else {
        range.first = parse_position(a);
        if (!range.first) return {};
        if (!b.empty()) {
          range.last = parse_position(b);
          if (!range.last || *range.last < *range.first) return {};
        }
      }
      asked.push_back(range);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (asked.empty()) return {};
  // The count decides before the size is looked at, so two ranges give `several` even when one of
  // them lies past the end.
  if (asked.size() > 1) return {RangeRequest::several};

  const ByteRange& s = asked.front();
  if (!s.first) {
    const std::uint64_t suffix = *s.last;
    // For 1000 bytes, `-200` gives 800 to 999 and `-5000` gives 0 to 999. An empty file has to be
    // turned away first, because size - 1 would wrap.
    if (suffix == 0 || size == 0) return {RangeRequest::unsatisfiable};
    return {RangeRequest::single, size - std::min(suffix, size), size - 1};
  }
  // This also rules out an empty file, so size - 1 below cannot wrap. For 1000 bytes, `900-5000`
  // becomes 900 to 999, and `1000-` is unsatisfiable.
  if (*s.first >= size) return {RangeRequest::unsatisfiable};
  return {RangeRequest::single, *s.first, s.last ? std::min(*s.last, size - 1) : size - 1};
}

// ---------------------------------------------------------------------------------------------------------------
// Answers.

HttpResponse answer_file(const OpenedFile& f, std::string_view name, const HttpRequest& request) {
  const auto size = static_cast<std::uint64_t>(f.info.st_size);
  // HTTP dates carry whole seconds. With the fraction included, a file would look newer than the
  // last-modified date sent for it.
  const std::time_t mtime = f.info.st_mtim.tv_sec;
  const std::string last_modified = http_date(mtime);

  // This precondition comes first, so its 412 wins over a 304. A date that cannot be parsed leaves
  // `since` empty, and the header is ignored.
  if (const auto h = request.headers.get("if-unmodified-since")) {
    if (const auto since = parse_http_date(*h); since && mtime > *since) return empty_response(412);
  }
  if (const auto h = request.headers.get("if-modified-since")) {
    if (const auto since = parse_http_date(*h); since && mtime <= *since) {
      HttpResponse r = empty_response(304);
      r.headers.set("last-modified", last_modified);
      return r;
    }
  }

  RangeRequest range;
  if (const auto h = request.headers.get("range")) {
    // A range of a file that changed since the client's copy would splice two versions: with an if-range
    // that is not our exact last-modified (we have no entity tags), the whole file is sent.
    const auto if_range = request.headers.get("if-range");
    // An if-range that is no date, such as an entity tag, parses to an empty optional. That never
    // equals the mtime, so the range is dropped.
    const bool validator_holds = !if_range || parse_http_date(*if_range) == std::optional<std::time_t>(mtime);
    if (validator_holds) range = parse_range(*h, size);
  }

  if (range.kind == RangeRequest::several || range.kind == RangeRequest::unsatisfiable) {
    HttpResponse r = range.kind == RangeRequest::several ? text_response(416, "Cannot serve multipart range requests")
                                                         : empty_response(416);
    r.headers.set("content-range", "bytes */" + std::to_string(size));
    return r;
  }

  HttpResponse r;
  r.headers.set("content-type", std::string(content_type_for(name)));
  r.headers.set("accept-ranges", "bytes");
  r.headers.set("last-modified", last_modified);
  if (range.kind == RangeRequest::single) {
    // Both ends are inclusive, so 0 to 0 is one byte.
    const std::uint64_t length = range.last - range.first + 1;
    r.status = 206;
    r.headers.set("content-range", "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
                                       std::to_string(size));
    r.headers.set("content-length", std::to_string(length));
    r.stream = file_body(f.file, range.first, length, CHUNK_SIZE);
  } else {
    r.status = 200;
    r.headers.set("content-length", std::to_string(size));
    r.stream = file_body(f.file, 0, size, CHUNK_SIZE);
  }
  return r;
}

}  // namespace

fs::path resolve_web_root() { return resolve_web_root(executable_folder()); }

fs::path resolve_web_root(const fs::path& exe_dir) {
  // An empty value counts as unset: taken as is it would make the working directory the web root.
  if (const char* env = std::getenv("TESSARY_WEBROOT"); env && *env && util::is_valid_utf8(env)) return fs::path(env);

  if (!exe_dir.empty()) {
    // The order is the priority. A folder counts only if it holds a regular index.html, so an
    // empty `dist` does not hide a later candidate.
    const fs::path candidates[] = {
        exe_dir / "dist",
        exe_dir / "resources" / "dist",
        exe_dir / ".." / "Resources" / "dist",
        exe_dir / ".." / "lib" / "Tessary" / "dist",
    };
    for (const auto& c : candidates) {
      // With an error_code the test does not throw on an unreadable candidate; the search just
      // moves on.
      std::error_code ec;
      if (fs::is_regular_file(c / INDEX_FILE, ec)) return c;
    }
  }
  return fs::path("..") / "dist";
}

WebRootService::WebRootService(fs::path root) : root_(std::move(root)) {}

HttpResponse WebRootService::serve(const HttpRequest& request) const {
  if (request.method != "GET" && request.method != "HEAD") {
    HttpResponse r = empty_response(405);
    r.headers.set("allow", "GET,HEAD");
    return r;
  }

  // The root is opened per request: it may appear (or move) while the node runs.
  if (root_.empty()) return empty_response(404);
  // No fallback page here, since that page lives in the root that could not be opened.
  const auto root = util::RootedFolder::open(root_);
  if (!root) return empty_response(is_absence(root.error().value()) ? 404 : 500);

  // The page goes through answer_file with the original request, so conditional dates and ranges
  // apply to it as to a file asked for by name.
  const auto fallback = [&]() -> HttpResponse {
    // A fixed path chosen with the root, not built from the request, so it is not held to containment.
    const OpenResult index = open_path(root->path() / INDEX_FILE);
    if (!index.opened) return empty_response(index.failure == OpenFailure::not_found ? 404 : 500);
    if (index.opened->is_dir()) return empty_response(404);
    return answer_file(*index.opened, INDEX_FILE, request);
  };

  const std::string_view raw_path = request.path();
  const std::size_t start = raw_path.find_first_not_of('/');
  const std::string_view relative = start == std::string_view::npos ? std::string_view() : raw_path.substr(start);
  // Splitting follows decoding, so an encoded slash separates too: `a%2Fb` names `a/b`. `relative`
  // itself stays encoded, as the redirect below needs it.
  const auto components = path_components(util::percent_decode(relative));
  if (!components) return fallback();

  // Rejoining the checked components drops doubled slashes, `.` and a trailing slash. For `/` the
  // target stays empty and names the root itself.
  std::string target;
  for (const auto& c : *components) target += (target.empty() ? "" : "/") + c;

  OpenResult found = open_inside(*root, target);
  if (!found.opened) return found.failure == OpenFailure::not_found ? fallback() : empty_response(500);

  // Used only to choose the content type. It is a view into `components`, which must therefore
  // outlive it.
  std::string_view name = components->empty() ? std::string_view() : std::string_view(components->back());
  if (found.opened->is_dir()) {
    // A browser resolves relative links against the last slash: from `/docs`, `a.css` would mean
    // `/a.css`, but from `/docs/` it means `/docs/a.css`.
    if (raw_path.empty() || raw_path.back() != '/') {
      HttpResponse r = empty_response(307);
      // `relative` has no leading slash, so the location starts with exactly one. Two would make a
      // browser read the next part as a host name.
      std::string location = relative.empty() ? "/" : "/" + escape_for_location(relative) + "/";
      if (const auto q = request.query()) location += "?" + escape_for_location(*q);
      r.headers.set("location", std::move(location));
      return r;
    }
    // A folder's index is held inside the root like a requested file, unlike the fallback's fixed
    // path. A folder without one gets the root's page.
    found = open_inside(*root, target + "/" + std::string(INDEX_FILE));
    if (!found.opened) return found.failure == OpenFailure::not_found ? fallback() : empty_response(500);
    if (found.opened->is_dir()) return fallback();
    name = INDEX_FILE;
  }
  return answer_file(*found.opened, name, request);
}

}  // namespace tessary::server
