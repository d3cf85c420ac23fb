/*
 * Manages Windows shares, mapped drives and shortcuts by running "net" and PowerShell and reading
 * what they print. Creating or removing a share needs elevation: the request is checked, turned
 * into batch text, written to a private folder and run after a consent prompt, all under one
 * process-wide lock. Since a declined prompt is not reported directly, these two operations judge
 * success by asking for the share afterwards. Listings treat a failed command as an empty result,
 * while changes return an error text meant for the user. The parsers and batch builders are free
 * functions that start no process.
 */
#include "osint/windows_backend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "osint/share_names.h"
#include "platform/system.h"
#include "util/text.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace tessary::osint {

namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

// One elevated run at a time: the consent prompt is modal, and a run's files must not meet another's.
std::mutex elevated_lock;

std::string text_of(const std::string& bytes) { return util::to_valid_utf8(bytes); }

// Unset and not valid UTF-8 both read as none, but a variable set to nothing comes back as an
// empty string, so create_share tests for blank itself.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !util::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// The error_code overload keeps a failed lookup from throwing; such a path counts as absent.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// With no known profile the shortcut paths become relative to the current directory.
fs::path profile_folder() { return platform::known_folder(platform::KnownFolder::profile).value_or(fs::path(".")); }

Result<platform::ProcessOutcome> run_net(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  return platform::run_process({"net", args, {}, limit});
}

// A folder of the user's temporary folder that only this run uses: made exclusively with mode 0700 and removed
// with everything in it when the run ends.
class PrivateRunFolder {
 public:
  PrivateRunFolder() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    // mkdtemp overwrites the six X characters in place, so the pattern must be a writable string,
    // and after the call it holds the real folder name.
    std::string pattern = (base / "tessary_smb_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      error_ = std::strerror(errno);
      return;
    }
    dir_ = pattern;
  }
  ~PrivateRunFolder() {
    // An empty dir_ marks a folder that was never made; ok() tests the same thing. The path must
    // not be used once this object is gone.
    if (dir_.empty()) return;
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  bool ok() const { return !dir_.empty(); }
  const std::string& error() const { return error_; }
  fs::path file(const std::string& name) const { return dir_ / name; }

 private:
  fs::path dir_;
  std::string error_;
};

std::string pid_name(const char* prefix, const char* suffix) { return prefix + std::to_string(::getpid()) + suffix; }

// Writes the batch file (created exclusively), asks for its elevated run and waits; the file is removed
// whatever happened. A declined prompt is no error here: the caller learns from the batch file's effects.
Result<void> run_batch_elevated(const PrivateRunFolder& folder, const std::string& script,
                                std::chrono::milliseconds limit) {
  if (!folder.ok()) return error("temp file: " + folder.error());
  const fs::path batch = folder.file(pid_name("tessary_smb_", ".bat"));
  // O_EXCL fails on an existing name, O_NOFOLLOW refuses a symbolic link, and O_CLOEXEC keeps the
  // descriptor out of the child process started below.
  const int fd = ::open(batch.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return error("temp file: " + std::string(std::strerror(errno)));
  std::size_t done = 0;
  while (done < script.size()) {
    const ssize_t n = ::write(fd, script.data() + done, script.size() - done);
    // An interrupted write moved nothing, so it is repeated from the same offset; a short write
    // advances the offset and the loop sends the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The cause is copied first because close may change errno. The partly written file is left
      // to the folder's destructor.
      const std::string cause = std::strerror(errno);
      ::close(fd);
      return error("temp write: " + cause);
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // The descriptor is closed by now, so the whole script is on disk before it is run. The batch
  // path travels in an environment variable, which keeps its characters out of the PowerShell
  // command text.
  auto ran = platform::run_process(
      {"powershell", {"-NoProfile", "-Command", ELEVATE_SCRIPT}, {{"TSY_TARGET", batch.string()}}, limit});
  std::error_code ec;
  fs::remove(batch, ec);
  // Only a failure to run PowerShell is an error; its exit code is not looked at.
  if (!ran) return error("Could not request administrator approval: " + ran.error());
  return ok();
}

// A missing file, an unreadable one and one that is not valid UTF-8 all give an empty string,
// which create_share takes as no message from the command.
std::string read_result_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text;
  char buffer[4096];
  // The last, short block makes read fail although it delivered bytes, so gcount decides: 5000
  // bytes arrive as 4096, then 904, and the third pass gets 0 and ends the loop.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (text.size() > (1u << 20)) break;  // net share prints a few lines
  }
  return util::is_valid_utf8(text) ? text : std::string();
}

// Tells whether a name can stand unquoted in a batch line: "anna.b" can, "Anna B" and an empty
// name cannot. The cast matters because isalnum is undefined for negative char values.
bool plain_user_name(std::string_view name) {
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) return false;
  return !name.empty();
}

json parse_listing_json(const Result<platform::ProcessOutcome>& ran) {
  if (!ran || ran->exit_code != 0) return json::array();
  const std::string text = util::trim_unicode_copy(text_of(ran->out));
  if (text.empty()) return json::array();
  // With exceptions switched off, malformed text gives a discarded value, which is neither object
  // nor array and so ends as an empty list. A lone object is wrapped, so callers can loop over the
  // result in every case.
  json doc = json::parse(text, nullptr, false);
  if (doc.is_object()) return json::array({doc});
  if (!doc.is_array()) return json::array();
  return doc;
}

// Holds nothing but its options. Shares and mappings are asked from the system on each call, so
// changes made outside the program show up at the next one.
class WindowsBackend final : public OsIntegration {
 public:
  explicit WindowsBackend(WindowsBackendOptions options) : options_(std::move(options)) {
    // Filled in when the caller supplied no test of its own, so map_drive can call it
    // unconditionally. Letter "Z" is looked up as "Z:\".
    if (!options_.drive_root_exists)
      options_.drive_root_exists = [](const std::string& letter) { return path_exists(fs::path(letter + ":\\")); };
  }

  std::vector<files::LocalSmbShare> list_shares() override {
    return parse_share_listing_outcome(run_powershell(SHARE_LIST_SCRIPT, {}, options_.command_limit));
  }

  // Keys are upper-cased network paths and values are letters without the colon; a failed command
  // looks the same as no mappings.
  std::map<std::string, std::string> drive_mappings() override {
    auto ran = run_powershell(SMB_MAPPING_SCRIPT, {}, options_.command_limit);
    if (!ran || ran->exit_code != 0) return {};
    return parse_smb_mappings(text_of(ran->out));
  }

  // The name is checked before anything else because create_share_batch puts it into the script
  // unescaped. The reply carries the UNC path built from the request's host.
  Result<CreatedShare> create_share(const ShareRequest& request) override {
    if (!is_share_name_form(request.share_name))
      return error("Couldn't create the network share: the share name is not valid.");
    std::string grantee = "Everyone";
    if (request.is_private) {
      auto user = env_text("USERNAME");
      if (!user || util::trim_unicode(*user).empty()) return error(PRIVATE_WITHOUT_USER_TEXT);
      grantee = *user;
    }
    // Declared before the folder, so the folder and its files are deleted before the lock is
    // released to the next run.
    std::lock_guard guard(elevated_lock);
    PrivateRunFolder folder;
    // Without a folder the path stays empty; run_batch_elevated then returns the folder's error
    // before it touches the script.
    const fs::path result_file = folder.ok() ? folder.file(pid_name("tessary_smb_res_", ".txt")) : fs::path();
    auto script =
        create_share_batch(request.share_name, request.folder_path, grantee, request.read_only, result_file.string());
    if (!script) return error(script.error());
    const auto ran = run_batch_elevated(folder, *script, options_.elevated_limit);
    const std::string result = folder.ok() ? read_result_file(result_file) : std::string();
    std::error_code ec;
    if (folder.ok()) fs::remove(result_file, ec);

    // The result text is in the language of Windows, so a share of that name found afterwards
    // counts as well. This is tested before the run's own error, which therefore matters only when
    // neither sign is there.
    const bool created = util::unicode_lower(result).find("was shared successfully") != std::string::npos ||
                         share_exists(request.share_name);
    if (created) return CreatedShare{request.share_name, unc_path(request.host, request.share_name)};
    if (!ran) return error(ran.error());
    std::string last;
    // Keeps the last non-blank line, where net puts the reason: "System error 5 has occurred."
    // followed by "Access is denied." reports the latter. No text at all is read as a prompt that
    // was not approved.
    for (const auto& line : split_lines(result)) {
      const auto trimmed = util::trim_unicode(line);
      if (!trimmed.empty()) last = std::string(trimmed);
    }
    if (last.empty()) return error(NO_APPROVAL_TEXT);
    return error("Couldn't create the network share: " + last);
  }

  Result<void> remove_share(const std::string& share_name) override {
    // Also a name read back from the stored configuration: it is spliced into a batch line.
    if (!is_share_name_form(share_name)) return error(SHARE_NAME_INVALID_TEXT);
    std::lock_guard guard(elevated_lock);
    PrivateRunFolder folder;
    const auto ran = run_batch_elevated(folder, remove_share_batch(share_name), options_.elevated_limit);
    if (!ran) return ran;
    // The removal script's output is not captured, so the share is looked up instead: exit code 0
    // means it still exists and the removal did not happen.
    auto query = run_net({"share", share_name}, options_.command_limit);
    if (!query) return error("Couldn't run net share: " + query.error());
    if (query->exit_code == 0)
      return error("Couldn't remove the network share " + share_name +
                   " \u2014 no administrator approval was received. Choose Yes on the Windows prompt.");
    return ok();
  }

  // Returns the letter used, without a colon. A requested letter goes to "net use" without a check
  // that it is free; only the automatic choice looks for one.
  Result<std::string> map_drive(const std::string& unc, const std::optional<std::string>& requested,
                                bool persistent) override {
    // "net use" would read a leading '/' as a switch of its own.
    if (!unc.empty() && unc.front() == '/') return error("Couldn't map the drive: invalid network path");
    std::string letter;
    if (auto given = requested_drive_letter(requested)) {
      letter = *given;
    } else {
      // Takes the first candidate whose root does not exist, so with Z and Y in use the drive
      // becomes X.
      for (char c : DRIVE_LETTER_CANDIDATES) {
        const std::string candidate(1, c);
        if (!options_.drive_root_exists(candidate)) {
          letter = candidate;
          break;
        }
      }
      if (letter.empty()) return error(NO_FREE_LETTER_TEXT);
    }
    auto ran = run_net({"use", letter + ":", unc, std::string("/persistent:") + (persistent ? "yes" : "no")},
                       options_.command_limit);
    if (!ran) return error("Couldn't run net use: " + ran.error());
    if (ran->exit_code == 0) return letter;
    const std::string out = text_of(ran->out), err = text_of(ran->err);
    // Both streams are searched together in lower case, since a message may arrive on either.
    const std::string joined = util::unicode_lower(out + "\n" + err);
    for (const char* marker : {"enter the user name", "password", "access is denied", "error 1326", "error 5"})
      if (joined.find(marker) != std::string::npos) return error(SIGN_IN_FIRST_TEXT);
    // Standard output is preferred, then standard error, then a fixed text. Only the last line is
    // shown, and back() is valid because split_lines returns at least one line.
    std::string detail = util::trim_unicode_copy(out);
    if (detail.empty()) detail = util::trim_unicode_copy(err);
    if (detail.empty()) detail = "unknown error";
    return error("Couldn't map the drive: " + split_lines(detail).back());
  }

  // Accepts "z", "Z:" or " z: " alike; each is sent to net as "Z:".
  Result<void> unmap_drive(const std::string& letter_text) override {
    std::string rest = util::trim_unicode_copy(letter_text);
    while (!rest.empty() && rest.back() == ':') rest.pop_back();
    if (rest.empty()) return error("Invalid drive letter");
    // The dereference holds because the text was trimmed before the colons came off: what is left
    // starts with a non-blank character, so a letter is found.
    const std::string letter = *requested_drive_letter(rest);
    // "/y" answers the confirmation net asks for when files are still open, as nobody could answer
    // it here.
    auto ran = run_net({"use", letter + ":", "/delete", "/y"}, options_.command_limit);
    if (!ran) return error("Couldn't run net use /delete: " + ran.error());
    if (ran->exit_code == 0) return ok();
    return error("Couldn't unmap " + letter + ": " + util::trim_unicode_copy(text_of(ran->out)));
  }

  // Headings and closing lines do not start with two backslashes, so the line parser drops them.
  // The exit code is ignored: a failed listing simply has no host lines.
  std::vector<std::string> network_hosts() override {
    auto ran = run_net({"view"}, options_.command_limit);
    if (!ran) return {};
    std::vector<std::string> names;
    for (const auto& line : split_lines(text_of(ran->out)))
      if (auto host = parse_net_view_host(line)) names.push_back(*host);
    return sorted_unique(std::move(names));
  }

  // Tries Quick Access first and falls back to a shortcut in the profile's Links folder. The
  // result says whether one of the two worked, not which.
  bool pin(const std::string& target, const std::string& name) override {
    auto ran = run_powershell(QUICK_ACCESS_PIN_SCRIPT, {{"TSY_TARGET", target}}, options_.command_limit);
    if (ran && ran->exit_code == 0 && text_of(ran->out).find("ok") != std::string::npos) return true;
    const fs::path links = profile_folder() / "Links";
    std::error_code ec;
    fs::create_directories(links, ec);
    std::string file = name;
    // Separators and colons would turn the name into a path, so "NAS/Media" becomes
    // "NAS_Media.lnk" inside the folder.
    for (char& c : file)
      if (c == '\\' || c == '/' || c == ':') c = '_';
    const fs::path lnk = links / (file + ".lnk");
    auto made = run_powershell(LINKS_SHORTCUT_SCRIPT, {{"TSY_LNK", lnk.string()}, {"TSY_TARGET", target}},
                               options_.command_limit);
    return made && made->exit_code == 0 && path_exists(lnk);
  }

  Result<std::string> desktop_shortcut(const std::string& target) override {
    // The last component of a Windows or POSIX path; "Folder" for a root or a path ending in "..".
    std::string name = "Folder";
    // Trailing separators go first, so "\\nas\media\" yields "media". "C:\" shrinks to "C:", which
    // the drive test below rejects, leaving "Folder".
    std::string t = target;
    while (t.size() > 1 && (t.back() == '\\' || t.back() == '/')) t.pop_back();
    const auto cut = t.find_last_of("\\/");
    const std::string last = cut == std::string::npos ? t : t.substr(cut + 1);
    if (!last.empty() && last != ".." && last != "." && !(last.size() == 2 && last[1] == ':'))
      name = util::to_valid_utf8(last);
    const fs::path profile = profile_folder();
    // OneDrive folders come before the plain one under the same root because OneDrive may have
    // moved the desktop there. The first existing folder wins; if none exists, the profile's
    // Desktop is used anyway.
    std::vector<fs::path> candidates = {profile / "OneDrive" / "Desktop", profile / "Desktop"};
    if (auto up = env_text("USERPROFILE")) {
      candidates.push_back(fs::path(*up) / "OneDrive" / "Desktop");
      candidates.push_back(fs::path(*up) / "OneDrive - Personal" / "Desktop");
      candidates.push_back(fs::path(*up) / "Desktop");
    }
    fs::path desktop = profile / "Desktop";
    for (const auto& c : candidates)
      if (is_dir(c)) {
        desktop = c;
        break;
      }
    const fs::path lnk = desktop / (name + " Share.lnk");
    auto ran = run_powershell(DESKTOP_SHORTCUT_SCRIPT, {{"TSY_LNK", lnk.string()}, {"TSY_TARGET", target}},
                              options_.command_limit);
    if (!ran) return error("powershell: " + ran.error());
    // Exit code 0 alone is not enough: the shortcut must also be on disk before its path is
    // returned.
    if (ran->exit_code == 0 && path_exists(lnk)) return lnk.string();
    std::string err = util::trim_unicode_copy(text_of(ran->err));
    if (err.empty()) err = "Failed to create shortcut";
    return error(err);
  }

 private:
  std::vector<files::LocalSmbShare> parse_share_listing_outcome(const Result<platform::ProcessOutcome>& ran) {
    std::vector<files::LocalSmbShare> out;
    for (const auto& entry : parse_listing_json(ran))
      if (auto share = parse_smb_share_entry(entry)) out.push_back(std::move(*share));
    return out;
  }

  // Whether Windows knows a share of that name now ("net share <name>" exits 0).
  bool share_exists(const std::string& share_name) {
    // A net command that could not be run counts as no such share.
    auto ran = run_net({"share", share_name}, options_.command_limit);
    return ran && ran->exit_code == 0;
  }

  WindowsBackendOptions options_;
};

}  // namespace

// Values for a script belong in env, not in its text, so a quote in a path cannot alter the
// command. "-NonInteractive" makes PowerShell fail on a prompt of its own instead of waiting until
// the limit.
Result<platform::ProcessOutcome> run_powershell(const std::string& script, const Env& env,
                                                std::chrono::milliseconds limit) {
  return platform::run_process({"powershell", {"-NoProfile", "-NonInteractive", "-Command", script}, env, limit});
}

// Only a string "Name" is required; a missing path stays empty, and missing access text means not
// read-only.
std::optional<files::LocalSmbShare> parse_smb_share_entry(const json& entry) {
  if (!entry.is_object()) return std::nullopt;
  const auto name = entry.find("Name");
  if (name == entry.end() || !name->is_string()) return std::nullopt;
  files::LocalSmbShare share;
  share.name = name->get<std::string>();
  if (auto p = entry.find("Path"); p != entry.end() && p->is_string()) share.path = p->get<std::string>();
  std::string access;
  if (auto a = entry.find("Access"); a != entry.end() && a->is_string())
    access = util::unicode_lower(a->get<std::string>());
  // A wider right outweighs read: "Read" alone is read-only, "Read, Full" is not.
  share.read_only = access.find("read") != std::string::npos && access.find("change") == std::string::npos &&
                    access.find("full") == std::string::npos;
  return share;
}

// Wraps the text as a successful run, so it goes through the same JSON and entry rules as
// list_shares.
std::vector<files::LocalSmbShare> parse_share_listing(const std::string& output) {
  platform::ProcessOutcome outcome;
  outcome.exit_code = 0;
  outcome.out = output;
  std::vector<files::LocalSmbShare> out;
  for (const auto& entry : parse_listing_json(Result<platform::ProcessOutcome>(outcome)))
    if (auto share = parse_smb_share_entry(entry)) out.push_back(std::move(*share));
  return out;
}

std::map<std::string, std::string> parse_smb_mappings(const std::string& output) {
  std::map<std::string, std::string> table;
  const std::string text = util::trim_unicode_copy(output);
  if (text.empty()) return table;
  json doc = json::parse(text, nullptr, false);
  if (doc.is_object()) doc = json::array({doc});
  if (!doc.is_array()) return table;
  for (const auto& e : doc) {
    if (!e.is_object()) continue;
    std::string local;
    if (auto l = e.find("LocalPath"); l != e.end() && l->is_string()) local = l->get<std::string>();
    const auto remote = e.find("RemotePath");
    if (local.empty() || remote == e.end() || !remote->is_string() || remote->get<std::string>().empty()) continue;
    while (!local.empty() && local.back() == ':') local.pop_back();
    // Upper-casing makes the key independent of letter case, so a lookup must use the same
    // function. "Z:" mapped to "\\nas\media" is stored as "\\NAS\MEDIA" with "Z"; a later entry
    // for the same path replaces an earlier one.
    table[files::unicode_upper(remote->get<std::string>())] = local;
  }
  return table;
}

// Prepares text for use inside double quotes in a batch file. Quotes, line breaks and NUL would
// end the argument or line, so they give none; "%" is doubled, as "50% off" becomes "50%% off",
// which the interpreter reads back as one. Characters such as "&" pass unchanged, so the caller
// must add the quotes.
std::optional<std::string> batch_safe(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\r' || c == '\n' || c == '\0') return std::nullopt;
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

Result<std::string> create_share_batch(const std::string& share_name, const std::string& folder_path,
                                       const std::string& grantee, bool read_only, const std::string& result_path) {
  const auto path = batch_safe(folder_path);
  if (!path)
    return error("Couldn't create the network share: the folder path holds a character that cannot be shared.");
  const auto result = batch_safe(result_path);
  const auto user = batch_safe(grantee);
  if (!result || !user) return error("Couldn't create the network share: the temporary folder cannot be used.");
  std::string grant = "/GRANT:" + *user + "," + (read_only ? "READ" : "FULL");
  // A user name with blanks or characters the command interpreter reads stays one quoted argument.
  if (!plain_user_name(grantee)) grant = "\"" + grant + "\"";
  // The old share of that name is dropped first, with its output discarded since there may be
  // none. The second command sends both streams to the result file for create_share to read; a
  // read-only share for everyone gets "/GRANT:Everyone,READ".
  return "@echo off\r\n"
         "net share " +
         share_name +
         " /delete >nul 2>&1\r\n"
         "net share \"" +
         share_name + "=" + *path + "\" " + grant + " > \"" + *result + "\" 2>&1\r\n";
}

// The name goes in unquoted and unescaped, so callers must have passed it through
// is_share_name_form, as remove_share does.
std::string remove_share_batch(const std::string& share_name) {
  return "@echo off\r\nnet share " + share_name + " /delete\r\n";
}

std::shared_ptr<OsIntegration> make_windows_backend(WindowsBackendOptions options) {
  return std::make_shared<WindowsBackend>(std::move(options));
}

}  // namespace tessary::osint
