/*
 * Takes an update from a JSON feed to a running new version in stages. check compares the feed's
 * version with the running one, download streams the package into the updates folder,
 * verify_package ties its bytes to the public key and the announced version, install hands it to a
 * root shell script that verifies its own copy again, and restart executes the new program in
 * place of this one. The order is carried by the types: install takes a VerifiedPackage, which
 * verify_package makes from a DownloadedPackage. The object exists only once obtain_feed_updater
 * has found an acceptable feed address and key.
 */
#include "update/feed_updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "config/data_folders.h"
#include "config/settings.h"
#include "lib/version.h"
#include "platform/process.h"
#include "util/json_store.h"
#include "util/log.h"
#include "util/text.h"

namespace fs = std::filesystem;

namespace tessary::update {

namespace {

const char* reason_phrase(long status) {
  static const std::map<long, const char*> phrases = {
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {410, "Gone"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
  };
  const auto it = phrases.find(status);
  return it == phrases.end() ? "<unknown status code>" : it->second;
}

// A status outside the table still gives a usable message: 418 becomes `418 <unknown status
// code>`.
std::string status_text(long status) { return std::to_string(status) + " " + reason_phrase(status); }

// The environment's value when it names one, else the setting's.
std::optional<std::string> configured(const char* env, std::optional<std::string> (*setting)()) {
  // A variable that is set but blank counts as unset, so the setting still applies.
  if (const char* v = std::getenv(env); v != nullptr) {
    std::string t(util::trim_unicode(v));
    if (!t.empty()) return t;
  }
  return setting();
}

// `numbers` holds two to four parts; `pre` is empty for a final release. `v1.4.0-beta.2+77`
// becomes 1, 4, 0 and `beta`, `2`, and what follows the `+` has no say in the order.
struct Version {
  std::vector<std::uint64_t> numbers;
  std::vector<std::string> pre;
};

std::optional<Version> parse_version(std::string text) {
  if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.erase(0, 1);
  // Cut before the dash is looked for, because build text may contain one: `1.2.0+a-b` is not a
  // pre-release.
  if (const auto plus = text.find('+'); plus != std::string::npos) text.resize(plus);
  Version v;
  std::string core = text;
  if (const auto dash = text.find('-'); dash != std::string::npos) {
    core = text.substr(0, dash);
    std::string pre = text.substr(dash + 1);
    if (pre.empty()) return std::nullopt;
    std::size_t start = 0;
    // The `<=` makes a trailing dot yield an empty part, so `beta.` is refused just as `a..b` is.
    while (start <= pre.size()) {
      const auto end = std::min(pre.find('.', start), pre.size());
      if (end == start) return std::nullopt;
      v.pre.push_back(pre.substr(start, end - start));
      start = end + 1;
    }
  }
  std::size_t start = 0;
  while (start <= core.size()) {
    const auto end = std::min(core.find('.', start), core.size());
    const std::string part = core.substr(start, end - start);
    // Eighteen digits always fit into 64 bits, so stoull cannot throw. The digit test keeps out
    // signs and blanks, which stoull would accept.
    if (part.empty() || part.size() > 18 || part.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;
    v.numbers.push_back(std::stoull(part));
    start = end + 1;
  }
  if (v.numbers.size() < 2 || v.numbers.size() > 4) return std::nullopt;
  return v;
}

int compare_pre(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // A final release ranks above its own pre-releases: 1.2.0 is newer than 1.2.0-rc.1.
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    const bool an = a[i].find_first_not_of("0123456789") == std::string::npos;
    const bool bn = b[i].find_first_not_of("0123456789") == std::string::npos;
    if (an && bn) {
      // The shorter number is the smaller one, and equal lengths compare as text, so `9` ranks
      // below `10` without a conversion that a long part could overflow.
      if (a[i].size() != b[i].size()) return a[i].size() < b[i].size() ? -1 : 1;
      if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    } else if (an != bn) {
      // A numeric part ranks below one with letters, so 1.0-1 comes before 1.0-beta.
      return an ? -1 : 1;
    } else if (a[i] != b[i]) {
      return a[i] < b[i] ? -1 : 1;
    }
  }
  // When all shared parts agree, the longer list is newer: `rc.1` ranks above `rc`.
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

class FeedUpdater final : public UpdateFacility {
 public:
  // The program's path is read at construction because an install may replace the file later. If
  // the read fails, self_ stays empty.
  FeedUpdater(std::string feed, MinisignPublicKey key) : feed_(std::move(feed)), key_(key) {
    std::error_code ec;
    self_ = fs::read_symlink("/proc/self/exe", ec);
  }

  // An empty optional means nothing newer is offered; an error means the feed could not be fetched
  // or used.
  Result<std::optional<Release>> check(std::stop_token stop) override {
    util::HttpRequest req;
    req.url = feed_;
    req.stop = stop;
    req.timeout = std::chrono::seconds(30);
    req.user_agent = user_agent();
    req.headers = {{"Accept", "application/json"}};
    // At most 1 MiB, since this reply is held in memory whole, unlike the package.
    req.max_response_bytes = 1 << 20;
    auto reply = util::http_request(req);
    if (!reply) return error("feed request failed: " + reply.error());
    if (reply->status < 200 || reply->status > 299)
      return error("feed request failed with status: " + status_text(reply->status));
    const auto doc = util::parse_json_strict(reply->body);
    if (!doc || !doc->is_object()) return error("the update feed is not a JSON object");
    const auto version = doc->find("version");
    if (version == doc->end() || !version->is_string()) return error("the update feed has no version");
    // Compared before the platform entry is looked up, so a feed with nothing newer is no error
    // even if it lacks an entry for this machine.
    const auto order = compare_versions(version->get<std::string>(), APP_VERSION);
    if (!order) return error("the update feed's version is invalid: " + version->get<std::string>());
    // Only a newer release is offered: never a downgrade.
    if (*order <= 0) return std::optional<Release>{};
    Release release;
    release.version = version->get<std::string>();
    if (const auto notes = doc->find("notes"); notes != doc->end() && notes->is_string())
      release.notes = notes->get<std::string>();
    const auto platforms = doc->find("platforms");
    if (platforms == doc->end() || !platforms->is_object() || !platforms->contains(platform_key()))
      return error("the update feed has no release for " + platform_key());
    const auto& entry = (*platforms)[platform_key()];
    if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string() || !entry.contains("signature") ||
        !entry["signature"].is_string())
      return error("the update feed's entry for " + platform_key() + " lacks url or signature");
    release.url = entry["url"].get<std::string>();
    release.signature = entry["signature"].get<std::string>();
    if (!allowed_update_url(release.url)) return error("the package address must use https: " + release.url);
    return std::optional<Release>(std::move(release));
  }

  Result<DownloadedPackage> download(const Release& release, std::stop_token stop) override {
    // Checked again although check does so too, because this method accepts whatever Release it is
    // handed.
    if (!allowed_update_url(release.url)) return error("the package address must use https: " + release.url);
    const fs::path dir = config::data_dir() / "updates";
    util::ensure_private_dir(dir);
    std::string name = (dir / "package-XXXXXX").string();
    // mkstemp replaces the X's in place, so `name` holds the real path afterwards.
    const int fd = ::mkstemp(name.data());
    if (fd < 0) return error("create package file: " + std::string(std::strerror(errno)));
    // From here on each early return removes the temporary file through this object's destructor.
    // Closer is declared later and so destroyed first: the descriptor is closed before the file is
    // removed.
    DownloadedPackage package{fs::path(name)};
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    ::fchmod(fd, 0600);

    util::HttpRequest req;
    req.url = release.url;
    req.headers = release.headers;
    req.headers.emplace_back("Accept", "application/octet-stream");
    req.user_agent = user_agent();
    req.timeout = std::chrono::minutes(30);
    req.connect_timeout = std::chrono::seconds(30);
    req.stop = stop;
    auto stream = util::open_http_stream(req);
    if (!stream) return error("download: " + stream.error());
    if ((*stream)->status() < 200 || (*stream)->status() > 299)
      return error("Download request failed with status: " + status_text((*stream)->status()));
    std::uint64_t total = 0;
    std::string write_error;
    auto body = (*stream)->read_body([&](std::string_view piece) {
      // Counted from the bytes received and before they are written, so the file never grows past
      // the limit, whatever length the server announced.
      total += piece.size();
      if (total > MAX_PACKAGE_BYTES) {
        write_error = "the package is larger than " + std::to_string(MAX_PACKAGE_BYTES >> 20) + " MiB";
        return false;
      }
      std::size_t done = 0;
      // write may take fewer bytes than offered, so the rest is offered again from `done`. A call
      // interrupted by a signal is simply repeated.
      while (done < piece.size()) {
        const ssize_t n = ::write(fd, piece.data() + done, piece.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          write_error = "write package: " + std::string(std::strerror(errno));
          return false;
        }
        done += static_cast<std::size_t>(n);
      }
      return true;
    });
    // Looked at before `body`, because the callback stops the transfer itself after setting this
    // text, which names the actual cause.
    if (!write_error.empty()) return error(write_error);
    if (!body) return error("download: " + body.error());
    // Flushed before the rename, so late write errors surface while the file still has its
    // temporary name.
    if (::fsync(fd) != 0) return error("write package: " + std::string(std::strerror(errno)));
    // The installer recognises a Debian package by its name.
    const fs::path final_path = dir / "tessary-update.deb";
    std::error_code ec;
    // Both names lie in one folder, so the rename is a single step that replaces an earlier
    // package. `package` keeps the old name, where its destructor finds nothing to remove.
    fs::rename(package.path(), final_path, ec);
    if (ec) return error("write package: " + ec.message());
    return DownloadedPackage{final_path};
  }

  const MinisignPublicKey& public_key() const override { return key_; }

  Result<void> install(const VerifiedPackage& package) override {
    // The signature, key and expected comment go along so that the script can repeat the whole
    // check by itself.
    const auto argv = installer_argv(package.path().string(), package.signature_text(), minisign_public_key_line(key_),
                                     package.trusted_comment(), ::geteuid() == 0);
    // The thirty minutes cover the approval prompt too, because pkexec is part of the program
    // being run.
    auto ran = platform::run_program(argv, std::chrono::minutes(30));
    if (!ran) return error("run installer: " + ran.error());
    // The script's `exit 3` and `exit 4` have to agree with these two constants. Other non-zero
    // statuses come from whatever else failed, such as apt-get.
    if (*ran == INSTALL_NOT_VERIFIED) return error("the package did not verify again before installing");
    if (*ran == INSTALL_NO_MINISIGN) return error("installing needs minisign, which is not installed");
    if (*ran != 0) return error("the installer exited with status " + std::to_string(*ran));
    return ok();
  }

  [[noreturn]] void restart() override {
    std::string program = self_.string();
    // Once a binary has been replaced, the kernel adds this suffix to the old file's path. Without
    // it, the path leads to the new binary.
    constexpr std::string_view deleted = " (deleted)";
    if (program.ends_with(deleted)) program.resize(program.size() - deleted.size());
    // The arguments are separated by NULs, so splitting there keeps blanks and empty arguments as
    // they were.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> args;
    std::string arg;
    while (std::getline(in, arg, '\0')) args.push_back(arg);
    if (args.empty()) args.push_back(program);
    // The pointers lead into the strings of `args`, which must not change before execv. The
    // closing null pointer marks the end of the list.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    // Reached only when execv failed, since on success it does not return. _Exit then ends the
    // process without running destructors or exit handlers.
    util::log_prefixed("[updater] ", "restart failed: " + std::string(std::strerror(errno)) +
                                         "; ending so the new version starts next time");
    std::_Exit(0);
  }

 private:
  static std::string user_agent() { return std::string("Tessary-Updater/") + APP_VERSION; }

  std::string feed_;
  MinisignPublicKey key_;
  fs::path self_;
};

}  // namespace

DownloadedPackage::~DownloadedPackage() {
  // An empty path means there is no file to remove. Errors are dropped, as a destructor has no way
  // to report them.
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove(path_, ec);
}

// The text is compared as a whole, here and in the install script, so the signer must write the
// version exactly as the feed does: `v1.4.0` and `1.4.0` differ here although compare_versions
// calls them equal.
std::string release_trusted_comment(const std::string& version) { return "package:tessary version:" + version; }

// The package is taken by value: a refusal destroys it together with its file, and success moves
// it into the result.
Result<VerifiedPackage> verify_package(DownloadedPackage package, const Release& release,
                                       const MinisignPublicKey& key) {
  const auto order = compare_versions(release.version, APP_VERSION);
  if (!order || *order <= 0)
    return error("version " + release.version + " is not newer than the running " + APP_VERSION);
  auto signature = parse_minisign_signature(release.signature);
  if (!signature) return Error{signature.error()};
  if (auto checked = verify_minisign_file(package.path(), *signature, key); !checked) return Error{checked.error()};
  // The signed comment, not the manifest, says what the bytes are: an older signed package offered under a
  // newer version number is refused here.
  std::string expected = release_trusted_comment(release.version);
  if (signature->trusted_comment != expected)
    return error("the package is signed as \"" + signature->trusted_comment + "\", not \"" + expected + "\"");
  return VerifiedPackage(std::move(package), release.signature, std::move(expected));
}

std::string platform_key() {
  utsname u{};
  std::string machine = ::uname(&u) == 0 ? u.machine : "unknown";
  // Two names for the same machine type are folded into one, so the feed needs a single key for
  // each, such as `linux-x86_64`.
  if (machine == "amd64") machine = "x86_64";
  if (machine == "arm64") machine = "aarch64";
  return "linux-" + machine;
}

std::optional<int> compare_versions(const std::string& a, const std::string& b) {
  const auto va = parse_version(a), vb = parse_version(b);
  if (!va || !vb) return std::nullopt;
  // Missing numbers count as zero, so 1.2 equals 1.2.0. The pre-release parts decide only when all
  // numbers agree.
  const std::size_t n = std::max(va->numbers.size(), vb->numbers.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = i < va->numbers.size() ? va->numbers[i] : 0, y = i < vb->numbers.size() ? vb->numbers[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return compare_pre(va->pre, vb->pre);
}

bool allowed_update_url(const std::string& url) {
  if (url.starts_with("https://") && url.size() > 8) return true;
  // A plain-HTTP feed only on this machine's loopback address (tests); the signature check still decides.
  return url.starts_with("http://127.0.0.1:") || url.starts_with("http://127.0.0.1/");
}

// In the script, head stops at 536870913 bytes, one more than 512 MiB, so an oversized file is cut
// short yet still fails the size test. `set -e` ends the script at the first unhandled failure,
// and the trap removes the folder whenever the shell exits. With `-Q`, minisign prints just the
// trusted comment, which is then compared with the expected one.
std::vector<std::string> installer_argv(const std::string& path, const std::string& signature_text,
                                        const std::string& key_line, const std::string& trusted_comment, bool as_root) {
  // Runs as root. The downloaded file stays writable by the node's user (and any process of that user, for as
  // long as the approval prompt waits), so the bytes are copied into a fresh directory that only root can
  // reach, checked again there, and only that copy is installed.
  static const std::string script = R"SH(set -eu
PATH="${PATH:+$PATH:}/usr/sbin:/usr/bin:/sbin:/bin"
umask 077
refuse() { echo "tessary-update: $1" >&2; exit 3; }
command -v minisign >/dev/null || { echo "tessary-update: minisign is not installed" >&2; exit 4; }
dir=$(mktemp -d /var/cache/tessary-update.XXXXXX)
trap 'rm -rf -- "$dir"' EXIT
head -c 536870913 -- "$1" > "$dir/package.deb"
[ "$(stat -c %s -- "$dir/package.deb")" -le 536870912 ] || refuse "the package is larger than 512 MiB"
printf '%s' "$2" > "$dir/package.deb.minisig"
comment=$(minisign -V -Q -P "$3" -m "$dir/package.deb" -x "$dir/package.deb.minisig") ||
  refuse "the package's signature does not verify"
[ "$comment" = "$4" ] || refuse "the package is signed as \"$comment\", not \"$4\""
apt-get install -y --no-install-recommends "$dir/package.deb"
)SH";
  std::vector<std::string> argv;
  // Without root the system's own prompt asks the user to approve the install.
  if (!as_root) argv.push_back("pkexec");
  // sh takes the word after the script as `$0`, which makes the path `$1`, the signature `$2`, the
  // key `$3` and the comment `$4`. They arrive as arguments and are not pasted into the script, so
  // they need no escaping.
  argv.insert(argv.end(), {"/bin/sh", "-c", script, "tessary-update", path, signature_text, key_line, trusted_comment});
  return argv;
}

Result<std::unique_ptr<UpdateFacility>> obtain_feed_updater() {
  // The environment wins over the setting, for the feed and for the key alike.
  const auto feed = configured(FEED_URL_ENV, config::update_feed_url_setting);
  if (!feed)
    return error(std::string("no update feed configured (set ") + FEED_URL_ENV + " or the setting " + FEED_URL_SETTING +
                 ")");
  if (!allowed_update_url(*feed)) return error("the update feed must use https: " + *feed);
  const auto key_text = configured(PUBLIC_KEY_ENV, config::update_public_key_setting);
  if (!key_text)
    return error(std::string("no update public key configured (set ") + PUBLIC_KEY_ENV + " or the setting " +
                 PUBLIC_KEY_SETTING + ")");
  auto key = parse_minisign_public_key(*key_text);
  if (!key) return Error{key.error()};
  return std::unique_ptr<UpdateFacility>(std::make_unique<FeedUpdater>(*feed, *key));
}

}  // namespace tessary::update
