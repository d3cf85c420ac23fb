/*
 * Carries out the OsIntegration calls on Linux by running net, gio and avahi-browse as child
 * processes and by writing small files: a drive letter table, the bookmarks and desktop entries.
 * Free functions parse the command output, and the backend class combines them. Creating or
 * removing a share is judged by listing the shares again, not by the exit code. Linux has no drive
 * letters, so mapping pairs a gvfs mount with an entry in a JSON table, which is read, changed and
 * written under one file lock. The process-wide backend at the end is made on first use.
 */
#include "osint/linux_backend.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "config/data_folders.h"
#include "osint/share_names.h"
#include "platform/opener.h"
#include "platform/process.h"
#include "platform/system.h"
#include "util/encoding.h"
#include "util/json_store.h"
#include "util/log.h"
#include "util/text.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace tessary::osint {

namespace {

// Command output can hold any bytes, while JSON and the error texts need valid UTF-8.
std::string text_of(const std::string& bytes) { return util::to_valid_utf8(bytes); }

fs::path home_folder() { return platform::known_folder(platform::KnownFolder::profile).value_or(fs::path(".")); }

// Only an absolute XDG_CONFIG_HOME counts. An empty or relative one is passed over, since a
// relative path would depend on the working directory.
fs::path config_home() {
  const char* v = std::getenv("XDG_CONFIG_HOME");
  if (v != nullptr && v[0] == '/') return v;
  return home_folder() / ".config";
}

// The last line that is not blank, trimmed. An empty result means the command said nothing, and
// the callers then put in a text of their own.
std::string last_line(const std::string& text) {
  std::string last;
  for (const auto& line : split_lines(text)) {
    const auto t = util::trim_unicode(line);
    if (!t.empty()) last = std::string(t);
  }
  return last;
}

// A desktop-entry string value: backslash, line breaks, tabs and a leading blank escaped.
std::string desktop_value(std::string_view text) {
  // Escaping the line breaks keeps a folder name from starting a new key in the entry. Only a
  // blank at the very start needs "\s", as a reader would otherwise drop it. NUL characters are
  // left out.
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\r')
      out += "\\r";
    else if (c == '\t')
      out += "\\t";
    else if (c == ' ' && i == 0)
      out += "\\s";
    else if (c == '\0')
      continue;
    else
      out += c;
  }
  return out;
}

// The drive letters handed out for gvfs mounts: letter -> UNC path, kept in data_dir.
fs::path letters_path() { return config::data_dir() / "drive_letters.json"; }

// A file that could not be read is an error: writing the table back without its letters would forget mappings.
Result<std::map<std::string, std::string>> read_letters() {
  std::map<std::string, std::string> out;
  const auto read = util::read_json_file(letters_path());
  if (read.state == util::FileState::unreadable) return error(read.error);
  // A table that does not exist yet, or is not a JSON object, counts as empty, so the first
  // mapping can create it.
  if (read.state != util::FileState::ok || !read.value.is_object()) return out;
  for (const auto& [letter, unc] : read.value.items())
    if (unc.is_string()) out[letter] = unc.get<std::string>();
  return out;
}

// Replaces the whole table. Callers hold file_lock(letters_path()) from the read up to this write;
// otherwise two changes at once could each write back a table without the other's letter.
Result<void> write_letters(const std::map<std::string, std::string>& letters) {
  json doc = json::object();
  for (const auto& [l, u] : letters) doc[l] = u;
  config::ensure_data_dir();
  auto written = util::write_file_atomic(letters_path(), util::dump_document(doc));
  if (!written) return error("save drive letters: " + written.error());
  return ok();
}

// One section of "net usershare info --long": the name, the path and the grants as listed ("S-1-1-0:R,").
struct Usershare {
  std::string name;
  std::string path;
  std::string acl;
};

std::vector<Usershare> parse_usershares(const std::string& output) {
  std::vector<Usershare> out;
  for (const auto& line : split_lines(output)) {
    const std::string trimmed = util::trim_unicode_copy(line);
    if (trimmed.size() >= 2 && trimmed.front() == '[' && trimmed.back() == ']') {
      out.push_back({trimmed.substr(1, trimmed.size() - 2), "", ""});
      continue;
    }
    // Lines before the first "[name]" belong to no share; the check also keeps out.back() off an
    // empty vector.
    if (out.empty()) continue;
    // Values as printed: a folder name may end in a blank.
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Split at the first '=' only, so a path may hold more of them: "path=/srv/a=b" gives the
    // value "/srv/a=b".
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "path") out.back().path = value;
    if (key == "usershare_acl") out.back().acl = value;
  }
  return out;
}

// "who:R" entries, the last ':' before the right.
std::vector<std::pair<std::string, char>> acl_entries(const std::string& acl) {
  std::vector<std::pair<std::string, char>> out;
  std::size_t start = 0;
  while (start < acl.size()) {
    auto comma = acl.find(',', start);
    if (comma == std::string::npos) comma = acl.size();
    const std::string ace = acl.substr(start, comma - start);
    start = comma + 1;
    if (ace.empty()) continue;
    const auto colon = ace.rfind(':');
    // Only the first letter after the colon counts, in upper case. "S-1-1-0:R,ann:f," gives
    // ("S-1-1-0", 'R') and ("ann", 'F'); an entry without a right gets '?', which matches neither
    // reading nor changing.
    const char right = colon != std::string::npos && colon + 1 < ace.size()
                           ? static_cast<char>(std::toupper(static_cast<unsigned char>(ace[colon + 1])))
                           : '?';
    out.emplace_back(colon == std::string::npos ? ace : ace.substr(0, colon), right);
  }
  return out;
}

// "Everyone:R," or "ann:F,": read-only when something may read and nobody may change.
bool acl_is_read_only(const std::string& acl) {
  // One grant to change is enough to say no: "Everyone:R,ann:F," is not read-only. Neither is an
  // empty list, because nothing in it reads.
  bool reads = false, changes = false;
  for (const auto& [who, right] : acl_entries(acl)) {
    reads = reads || right == 'R';
    changes = changes || right == 'F';
  }
  return reads && !changes;
}

// Given as SIDs, which need no running smbd to resolve: Everyone, or the Unix user the node runs as.
std::string grantee_sid(bool is_private) { return is_private ? "S-1-22-1-" + std::to_string(::geteuid()) : "S-1-1-0"; }

std::optional<std::string> own_user_name() {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return std::nullopt;
  // Copied into a string because pw_name points into the local buffer, which is gone after the
  // return.
  return std::string(found->pw_name);
}

// Whether the listed grants are exactly the one the request asks for.
bool grants_only(const std::string& acl, const ShareRequest& request) {
  // More than one entry fails even if the wanted one is among them, as the others would let in
  // someone the request did not name. For a public read-only request "S-1-1-0:R," passes and
  // "S-1-1-0:R,ann:F," does not.
  const auto entries = acl_entries(acl);
  if (entries.size() != 1 || entries[0].second != (request.read_only ? 'R' : 'F')) return false;
  const std::string& who = entries[0].first;
  if (who == grantee_sid(request.is_private)) return true;
  // Where Samba can resolve it, the listing names the grantee instead: "Everyone", "Unix User\ann".
  const auto slash = who.rfind('\\');
  // Drops the domain part: "Unix User\ann" becomes "ann", and a name without a backslash stays
  // whole.
  const std::string bare = slash == std::string::npos ? who : who.substr(slash + 1);
  if (!request.is_private) return util::unicode_lower(bare) == "everyone";
  // Compared exactly, since Unix user names are case-sensitive. When the own name cannot be found,
  // the empty optional equals no string and the grant does not match.
  return bare == own_user_name();
}

bool same_share_name(const std::string& a, const std::string& b) {
  return util::unicode_lower(a) == util::unicode_lower(b);
}

// A share of that name with the same path is no conflict: sharing a folder again reuses its name
// and replaces the rights. Paths are compared as plain text.
bool serves_another_folder(const std::vector<Usershare>& listed, const std::string& name, const std::string& path) {
  for (const auto& share : listed)
    if (same_share_name(share.name, name) && share.path != path) return true;
  return false;
}

// "name_n", the name shortened so that the whole stays within 80 characters.
std::string numbered_share_name(const std::string& name, int n) {
  // For n = 2 the suffix takes 2 characters and the name keeps up to 78; for n = 100 it takes 4
  // and the name keeps up to 76.
  const std::string suffix = "_" + std::to_string(n);
  return util::truncate_chars(name, 80 - suffix.size()) + suffix;
}

// Gives the rest of a sentence, which create_share puts after its own "Couldn't create the network
// share: ". Validity is checked first, so the loop decodes only well-formed text.
std::optional<std::string> text_problem(std::string_view text, const std::string& what) {
  if (!util::is_valid_utf8(text)) return "the " + what + " is not valid UTF-8.";
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = util::decode_utf8(text, pos);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return "the " + what + " holds a control character.";
  }
  return std::nullopt;
}

// What a share definition cannot carry. Samba keeps one "key=value" per line, so a line break in a value would
// add keys of its own (another path, other grants), and it expands "%" sequences in the path when it serves it.
std::optional<std::string> share_request_problem(const ShareRequest& request) {
  if (!is_share_name_form(request.share_name)) return "the share name is not valid.";
  if (auto problem = text_problem(request.folder_path, "folder path")) return problem;
  if (request.folder_path.empty() || request.folder_path.front() != '/') return "the folder path is not absolute.";
  if (request.folder_path.find('%') != std::string::npos)
    return "the folder path holds \"%\", which Samba would read as a substitution.";
  // The host is not passed to net, but it becomes part of the UNC path given back to the user.
  if (auto problem = text_problem(request.host, "host address")) return problem;
  return std::nullopt;
}

// Lies outside the class so that all LinuxBackend objects share it. It orders the bookmark changes
// of this process only; other programs that write the same file are not held off.
std::mutex bookmarks_lock;

// Holds nothing but its options, which do not change after construction, so the methods need no
// lock for the object itself. What does need one lies in files: the letter table under its file
// lock, the bookmarks under bookmarks_lock.
class LinuxBackend final : public OsIntegration {
 public:
  explicit LinuxBackend(LinuxBackendOptions options) : options_(options) {}

  std::vector<files::LocalSmbShare> list_shares() override {
    auto ran = run({"net", {"usershare", "info", "--long"}, {}});
    if (!ran || ran->exit_code != 0) return {};
    return parse_usershare_info(text_of(ran->out));
  }

  std::map<std::string, std::string> drive_mappings() override {
    std::lock_guard guard(util::file_lock(letters_path()));
    std::map<std::string, std::string> table;
    // Turns the table round, from path to letter. If two letters have the same path, the later
    // letter wins, because the map is walked in letter order. Paths are put in upper case so that
    // a lookup need not care about case. An unreadable table gives an empty result.
    for (const auto& [letter, unc] : read_letters().value_or(std::map<std::string, std::string>{}))
      table[files::unicode_upper(unc)] = letter;
    return table;
  }

  Result<CreatedShare> create_share(const ShareRequest& request) override {
    if (auto problem = share_request_problem(request)) return error("Couldn't create the network share: " + *problem);
    const std::string acl = grantee_sid(request.is_private) + (request.read_only ? ":R" : ":F");
    // A name that already serves another folder (one of ours, the user's own, another user's) is left alone:
    // this folder gets the first free "name_2", "name_3" and so on.
    const auto listed = list_usershares();
    std::string name = request.share_name;
    // Each turn numbers the requested name afresh, so "Photos" leads to "Photos_2" and then
    // "Photos_3", not "Photos_2_3". The last name tried is "Photos_100"; if that serves another
    // folder too, n reaches 101 and the request fails.
    for (int n = 2; serves_another_folder(listed, name, request.folder_path); ++n) {
      if (n > 100)
        return error("Couldn't create the network share: every name like " + request.share_name +
                     " serves another folder.");
      name = numbered_share_name(request.share_name, n);
    }
    // "--": a name may begin with '-'.
    auto ran = run(
        {"net", {"usershare", "add", "--", name, request.folder_path, "Tessary shared folder", acl, "guest_ok=n"}, {}});
    // Reached when the command could not be run to an outcome. A non-zero exit code is not tested
    // here; the listing below decides.
    if (!ran) return error("Couldn't create the network share: net: " + ran.error());
    // Made only when Samba now serves this folder under that name with the rights asked for; an earlier share
    // of the name, or a failed add that left another definition behind, is no success.
    const auto now = find_usershare(name);
    if (now && now->path == request.folder_path && grants_only(now->acl, request)) {
      return CreatedShare{name, unc_path(request.host, name)};
    }
    // The error stream comes last, so its final line wins over anything on standard output.
    std::string detail = last_line(text_of(ran->out) + "\n" + text_of(ran->err));
    if (detail.empty())
      detail = now ? "the share " + name + " does not serve this folder with the rights asked for"
                   : "net usershare add failed";
    return error("Couldn't create the network share: " + detail);
  }

  Result<void> remove_share(const std::string& share_name) override {
    // Refused before any command runs. The stop route compares the error with this very constant
    // to answer 400 instead of 500, so the text must be passed on unchanged.
    if (!is_share_name_form(share_name)) return error(SHARE_NAME_INVALID_TEXT);
    auto ran = run({"net", {"usershare", "delete", "--", share_name}, {}});
    if (!ran) return error("Couldn't remove the network share: net: " + ran.error());
    // What counts is that the name is no longer listed, so removing a share that was already gone
    // succeeds whatever net answered.
    if (!find_usershare(share_name)) return ok();
    std::string detail = last_line(text_of(ran->out) + "\n" + text_of(ran->err));
    if (detail.empty()) detail = "it is still shared";
    return error("Couldn't remove the network share " + share_name + ": " + detail);
  }

  Result<std::string> map_drive(const std::string& unc, const std::optional<std::string>& requested,
                                bool /*persistent: a gvfs mount lasts for the session*/) override {
    const auto uri = smb_uri_for(unc);
    if (!uri) return error("Couldn't map the drive: invalid network path");
    // Held until the table is written, across the mount as well, so that a second request cannot
    // pick the same letter while this one waits for gio.
    std::lock_guard guard(util::file_lock(letters_path()));
    auto read = read_letters();
    if (!read) return error("Couldn't map the drive: " + read.error());
    auto& letters = *read;
    std::string letter;
    if (auto given = requested_drive_letter(requested)) {
      letter = *given;
      // Asking again for a letter that already stands for the same path is allowed and mounts it
      // once more; only another path is refused.
      if (auto it = letters.find(letter); it != letters.end() && it->second != unc)
        return error("Couldn't map the drive: the local device name is already in use.");
    } else {
      // The first candidate not in the table is taken, so the order of DRIVE_LETTER_CANDIDATES is
      // the order of preference.
      for (char c : DRIVE_LETTER_CANDIDATES)
        if (!letters.contains(std::string(1, c))) {
          letter = std::string(1, c);
          break;
        }
      if (letter.empty()) return error(NO_FREE_LETTER_TEXT);
    }
    auto ran = run({"gio", {"mount", *uri}, {}});
    if (!ran) return error("Couldn't run net use: " + ran.error());
    const std::string out = text_of(ran->out), err = text_of(ran->err);
    // An already mounted share is mapped all the same.
    const std::string joined = util::unicode_lower(out + "\n" + err);
    if (ran->exit_code != 0 && joined.find("already mounted") == std::string::npos) {
      // Any of these in the output means the server wants a login, so the user is told to sign in
      // first instead of getting gio's own line.
      for (const char* marker : {"password", "permission denied", "access denied", "logon failure"})
        if (joined.find(marker) != std::string::npos) return error(SIGN_IN_FIRST_TEXT);
      std::string detail = util::trim_unicode_copy(err);
      if (detail.empty()) detail = util::trim_unicode_copy(out);
      if (detail.empty()) detail = "unknown error";
      // `detail` cannot be empty after the fallbacks above, so there is a last line to take.
      return error("Couldn't map the drive: " + split_lines(detail).back());
    }
    // Stored only after the mount has worked, so a failed attempt uses up no letter.
    letters[letter] = unc;
    if (auto saved = write_letters(letters); !saved) return error("Couldn't map the drive: " + saved.error());
    return letter;
  }

  Result<void> unmap_drive(const std::string& letter_text) override {
    std::string rest = util::trim_unicode_copy(letter_text);
    while (!rest.empty() && rest.back() == ':') rest.pop_back();
    // "Z:" and "Z" name the same drive, while ":" alone leaves nothing and is refused.
    if (rest.empty()) return error("Invalid drive letter");
    const std::string letter = *requested_drive_letter(rest);
    std::lock_guard guard(util::file_lock(letters_path()));
    auto read = read_letters();
    if (!read) return error("Couldn't unmap " + letter + ": " + read.error());
    auto& letters = *read;
    const auto it = letters.find(letter);
    if (it == letters.end()) return error("Couldn't unmap " + letter + ": the drive is not mapped");
    const auto uri = smb_uri_for(it->second);
    // A stored path that gives no URI cannot be unmounted; the step is skipped and the letter is
    // still freed.
    if (uri) {
      auto ran = run({"gio", {"mount", "-u", *uri}, {}});
      if (!ran) return error("Couldn't run net use /delete: " + ran.error());
      const std::string all = text_of(ran->out) + "\n" + text_of(ran->err);
      // A mount that is gone already leaves nothing to undo but the letter.
      if (ran->exit_code != 0 && util::unicode_lower(all).find("not mounted") == std::string::npos)
        return error("Couldn't unmap " + letter + ": " +
                     util::trim_unicode_copy(text_of(ran->out) + text_of(ran->err)));
    }
    // Comes after the unmount, so when that fails the letter stays in the table and the user can
    // try again.
    letters.erase(letter);
    if (auto saved = write_letters(letters); !saved) return error("Couldn't unmap " + letter + ": " + saved.error());
    return ok();
  }

  std::vector<std::string> network_hosts() override {
    // -t makes the command end after the first listing instead of watching on, -p gives the
    // ';'-separated lines that parse_avahi_hosts splits, and -k keeps the raw service type. The
    // exit code is not looked at: whatever was printed is used.
    auto ran = run({"avahi-browse", {"-t", "-p", "-k", "_smb._tcp"}, {}});
    if (!ran) return {};
    return parse_avahi_hosts(text_of(ran->out));
  }

  bool pin(const std::string& target, const std::string& name) override {
    const auto uri = location_uri(target);
    if (!uri) return false;
    std::string label;
    // The file has one bookmark per line, so a line break in the name would start another one.
    for (char c : name) label += (c == '\n' || c == '\r' || c == '\0') ? ' ' : c;
    label = util::trim_unicode_copy(label);
    std::lock_guard guard(bookmarks_lock);
    const fs::path file = gtk_bookmarks_path();
    // Bookmarks that cannot be read are not ours to replace: writing back only the new one would lose them.
    const auto read = util::read_text_file(file);
    if (read.state == util::FileState::unreadable) {
      util::log_line("pin: the bookmarks file " + file.string() + " cannot be read: " + read.error);
      return false;
    }
    std::string kept;
    for (std::size_t start = 0; start < read.text.size();) {
      // Capped at the text's length, so a last line without a line break is still taken, and it
      // gets one when written back.
      const auto nl = std::min(read.text.find('\n', start), read.text.size());
      const std::string line = read.text.substr(start, nl - start);
      start = nl + 1;
      const auto space = line.find(' ');
      // The URI ends at the first blank. On a line without a label `space` is npos and substr
      // gives the whole line, so unlabelled bookmarks match too.
      if (line.substr(0, space) == *uri) continue;  // pinned again: the new label replaces the old
      kept += line + "\n";
    }
    kept += *uri + (label.empty() ? std::string() : " " + label) + "\n";
    return static_cast<bool>(util::write_file_atomic(file, kept));
  }

  Result<std::string> desktop_shortcut(const std::string& target) override {
    const auto uri = location_uri(target);
    if (!uri) return error("Failed to create shortcut");
    fs::path p(target);
    // A path ending in '/' has no filename, so the part before it is used: "/srv/photos/" and
    // "/srv/photos" both give "photos". The root folder gives an empty name and becomes "Folder"
    // below.
    std::string name =
        util::to_valid_utf8(p.has_filename() ? p.filename().string() : p.parent_path().filename().string());
    if (name.empty() || name == "." || name == "..") name = "Folder";
    const fs::path desktop = xdg_desktop_dir();
    std::error_code ec;
    // The desktop folder is never created here; without it the call fails with the path that was
    // looked for.
    if (!fs::is_directory(desktop, ec))
      return error("Failed to create shortcut: no desktop folder " + desktop.string());
    // Making the shortcut for the same folder again replaces the file instead of adding a second
    // one.
    const fs::path file = desktop / (name + " Share.desktop");
    const std::string entry = "[Desktop Entry]\nType=Link\nName=" + desktop_value(name) +
                              "\nComment=Tessary shared folder\nIcon=folder\nURL=" + desktop_value(*uri) + "\n";
    if (auto written = util::write_file_atomic(file, entry); !written)
      return error("Failed to create shortcut: " + written.error());
    return file.string();
  }

 private:
  // Takes the command by value to set its time limit. The commands of this class go through here,
  // so that a hanging tool cannot hold up a request, or a lock held around it, for good.
  Result<platform::ProcessOutcome> run(platform::ProcessSpec command) {
    command.time_limit = options_.command_limit;
    return platform::run_process(command);
  }

  // A failed command and a machine without shares look the same to the callers: an empty list.
  std::vector<Usershare> list_usershares() {
    auto ran = run({"net", {"usershare", "info", "--long"}, {}});
    if (!ran || ran->exit_code != 0) return {};
    return parse_usershares(text_of(ran->out));
  }

  // Samba's share names are case-blind.
  std::optional<Usershare> find_usershare(const std::string& name) {
    for (auto& share : list_usershares())
      if (same_share_name(share.name, name)) return share;
    return std::nullopt;
  }

  LinuxBackendOptions options_;
};

}  // namespace

// Reduces the grants to one flag: a section "[Photos]" with path=/srv/p and
// usershare_acl=Everyone:R, becomes Photos, /srv/p, read-only.
std::vector<files::LocalSmbShare> parse_usershare_info(const std::string& output) {
  std::vector<files::LocalSmbShare> out;
  for (const auto& share : parse_usershares(output))
    out.push_back({share.name, share.path, acl_is_read_only(share.acl)});
  return out;
}

std::optional<std::string> smb_uri_for(const std::string& unc) { return platform::smb_uri(unc); }

std::optional<std::string> location_uri(const std::string& target) {
  if (!target.empty() && target.front() == '/') {
    if (target.find('\0') != std::string::npos) return std::nullopt;
    return "file://" + util::percent_encode_path(target);
  }
  return smb_uri_for(target);
}

fs::path gtk_bookmarks_path() { return config_home() / "gtk-3.0" / "bookmarks"; }

fs::path xdg_desktop_dir() {
  const fs::path home = home_folder();
  std::ifstream in(config_home() / "user-dirs.dirs");
  std::string line;
  // The first usable entry wins. A value that is neither under $HOME nor absolute is passed over
  // and the search goes on; a missing file ends the loop at once and leads to the default.
  while (std::getline(in, line)) {
    if (line.rfind("XDG_DESKTOP_DIR=", 0) != 0) continue;
    // 16 is the length of "XDG_DESKTOP_DIR=".
    std::string value = line.substr(16);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // Joined as strings on purpose: after "$HOME" the rest begins with '/', and the path operator
    // would take that as absolute and drop the home folder.
    if (value.rfind("$HOME", 0) == 0) return fs::path(home.string() + value.substr(5));
    if (!value.empty() && value.front() == '/') return value;
  }
  return home / "Desktop";
}

std::vector<std::string> parse_avahi_hosts(const std::string& output) {
  std::vector<std::string> names;
  for (const auto& line : split_lines(output)) {
    // "+;eth0;IPv4;NAME;_smb._tcp;local": the service name, with "\NNN" decimal escapes.
    if (line.empty() || (line[0] != '+' && line[0] != '=')) continue;
    std::vector<std::string> fields;
    std::size_t start = 0;
    // `<=` lets an empty field after a final ';' be counted. After the last field `start` is size
    // + 1, which ends the loop.
    while (start <= line.size()) {
      auto semi = line.find(';', start);
      if (semi == std::string::npos) semi = line.size();
      fields.push_back(line.substr(start, semi - start));
      start = semi + 1;
    }
    // The name is the fourth field, so shorter lines are skipped before fields[3] is read.
    if (fields.size() < 4) continue;
    std::string name;
    const std::string& raw = fields[3];
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\' && i + 3 < raw.size() + 0 && std::isdigit(static_cast<unsigned char>(raw[i + 1])) &&
          std::isdigit(static_cast<unsigned char>(raw[i + 2])) &&
          std::isdigit(static_cast<unsigned char>(raw[i + 3]))) {
        // The three digits are a decimal byte value: "My\032NAS" gives "My NAS". A character
        // outside ASCII arrives as several escapes, one for each byte, which is why the UTF-8
        // check waits until the whole name is put together.
        name += static_cast<char>(std::stoi(raw.substr(i + 1, 3)));
        i += 3;
      } else if (raw[i] == '\\' && i + 1 < raw.size()) {
        // A backslash before anything else stands for the next character itself: "\." gives ".".
        name += raw[++i];
      } else {
        name += raw[i];
      }
    }
    name = util::trim_unicode_copy(util::to_valid_utf8(name));
    if (!name.empty()) names.push_back(name);
  }
  // The same host can be announced on several interfaces and over both IPv4 and IPv6, so repeats
  // are dropped.
  return sorted_unique(std::move(names));
}

std::shared_ptr<OsIntegration> make_linux_backend(LinuxBackendOptions options) {
  return std::make_shared<LinuxBackend>(options);
}

namespace {
// Guards the pointer alone. Calls on the backend run outside it and may overlap.
std::mutex backend_lock;
std::shared_ptr<OsIntegration> backend;
}  // namespace

std::shared_ptr<OsIntegration> os_integration() {
  std::lock_guard guard(backend_lock);
  // Made on first use, and again after set_os_integration(nullptr). Callers get their own
  // shared_ptr, so a backend replaced in the middle of a call lives until that call is done.
  if (!backend) backend = make_linux_backend();
  return backend;
}

void set_os_integration(std::shared_ptr<OsIntegration> replacement) {
  std::lock_guard guard(backend_lock);
  backend = std::move(replacement);
}

}  // namespace tessary::osint
