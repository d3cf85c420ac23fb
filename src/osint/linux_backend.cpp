#include "osint/linux_backend.h"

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
#include "util/text.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace tessary::osint {

namespace {

std::string text_of(const std::string& bytes) { return util::to_valid_utf8(bytes); }

fs::path home_folder() { return platform::known_folder(platform::KnownFolder::profile).value_or(fs::path(".")); }

fs::path config_home() {
  const char* v = std::getenv("XDG_CONFIG_HOME");
  if (v != nullptr && v[0] == '/') return v;
  return home_folder() / ".config";
}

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
  if (read.state != util::FileState::ok || !read.value.is_object()) return out;
  for (const auto& [letter, unc] : read.value.items())
    if (unc.is_string()) out[letter] = unc.get<std::string>();
  return out;
}

Result<void> write_letters(const std::map<std::string, std::string>& letters) {
  json doc = json::object();
  for (const auto& [l, u] : letters) doc[l] = u;
  config::ensure_data_dir();
  auto written = util::write_file_atomic(letters_path(), util::dump_document(doc));
  if (!written) return error("save drive letters: " + written.error());
  return ok();
}

std::mutex bookmarks_lock;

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
    for (const auto& [letter, unc] : read_letters().value_or(std::map<std::string, std::string>{}))
      table[files::unicode_upper(unc)] = letter;
    return table;
  }

  Result<std::string> create_share(const ShareRequest& request) override {
    if (!is_share_name_form(request.share_name) || request.share_name.front() == '-')
      return error("Couldn't create the network share: the share name is not valid.");
    if (request.folder_path.empty() || request.folder_path.front() != '/')
      return error("Couldn't create the network share: the folder path is not absolute.");
    // Given as SIDs, which need no running smbd to resolve: Everyone, or the Unix user the node runs as.
    const std::string grantee = request.is_private ? "S-1-22-1-" + std::to_string(::geteuid()) : "S-1-1-0";
    const std::string acl = grantee + (request.read_only ? ":R" : ":F");
    auto ran =
        run({"net",
             {"usershare", "add", request.share_name, request.folder_path, "Tessary shared folder", acl, "guest_ok=n"},
             {}});
    if (!ran) return error("Couldn't create the network share: net: " + ran.error());
    if (find_share(request.share_name)) return unc_path(request.host, request.share_name);
    std::string detail = last_line(text_of(ran->out) + "\n" + text_of(ran->err));
    if (detail.empty()) detail = "net usershare add failed";
    return error("Couldn't create the network share: " + detail);
  }

  Result<void> remove_share(const std::string& share_name) override {
    // net would read a leading '-' as an option of its own.
    if (!is_share_name_form(share_name) || share_name.front() == '-') return error(SHARE_NAME_INVALID_TEXT);
    auto ran = run({"net", {"usershare", "delete", share_name}, {}});
    if (!ran) return error("Couldn't remove the network share: net: " + ran.error());
    if (!find_share(share_name)) return ok();
    std::string detail = last_line(text_of(ran->out) + "\n" + text_of(ran->err));
    if (detail.empty()) detail = "it is still shared";
    return error("Couldn't remove the network share " + share_name + ": " + detail);
  }

  Result<std::string> map_drive(const std::string& unc, const std::optional<std::string>& requested,
                                bool /*persistent: a gvfs mount lasts for the session*/) override {
    const auto uri = smb_uri_for(unc);
    if (!uri) return error("Couldn't map the drive: invalid network path");
    std::lock_guard guard(util::file_lock(letters_path()));
    auto read = read_letters();
    if (!read) return error("Couldn't map the drive: " + read.error());
    auto& letters = *read;
    std::string letter;
    if (auto given = requested_drive_letter(requested)) {
      letter = *given;
      if (auto it = letters.find(letter); it != letters.end() && it->second != unc)
        return error("Couldn't map the drive: the local device name is already in use.");
    } else {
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
      for (const char* marker : {"password", "permission denied", "access denied", "logon failure"})
        if (joined.find(marker) != std::string::npos) return error(SIGN_IN_FIRST_TEXT);
      std::string detail = util::trim_unicode_copy(err);
      if (detail.empty()) detail = util::trim_unicode_copy(out);
      if (detail.empty()) detail = "unknown error";
      return error("Couldn't map the drive: " + split_lines(detail).back());
    }
    letters[letter] = unc;
    if (auto saved = write_letters(letters); !saved) return error("Couldn't map the drive: " + saved.error());
    return letter;
  }

  Result<void> unmap_drive(const std::string& letter_text) override {
    std::string rest = util::trim_unicode_copy(letter_text);
    while (!rest.empty() && rest.back() == ':') rest.pop_back();
    if (rest.empty()) return error("Invalid drive letter");
    const std::string letter = *requested_drive_letter(rest);
    std::lock_guard guard(util::file_lock(letters_path()));
    auto read = read_letters();
    if (!read) return error("Couldn't unmap " + letter + ": " + read.error());
    auto& letters = *read;
    const auto it = letters.find(letter);
    if (it == letters.end()) return error("Couldn't unmap " + letter + ": the drive is not mapped");
    const auto uri = smb_uri_for(it->second);
    if (uri) {
      auto ran = run({"gio", {"mount", "-u", *uri}, {}});
      if (!ran) return error("Couldn't run net use /delete: " + ran.error());
      const std::string all = text_of(ran->out) + "\n" + text_of(ran->err);
      // A mount that is gone already leaves nothing to undo but the letter.
      if (ran->exit_code != 0 && util::unicode_lower(all).find("not mounted") == std::string::npos)
        return error("Couldn't unmap " + letter + ": " +
                     util::trim_unicode_copy(text_of(ran->out) + text_of(ran->err)));
    }
    letters.erase(letter);
    if (auto saved = write_letters(letters); !saved) return error("Couldn't unmap " + letter + ": " + saved.error());
    return ok();
  }

  std::vector<std::string> network_hosts() override {
    auto ran = run({"avahi-browse", {"-t", "-p", "-k", "_smb._tcp"}, {}});
    if (!ran) return {};
    return parse_avahi_hosts(text_of(ran->out));
  }

  bool pin(const std::string& target, const std::string& name) override {
    const auto uri = location_uri(target);
    if (!uri) return false;
    std::string label;
    for (char c : name) label += (c == '\n' || c == '\r' || c == '\0') ? ' ' : c;
    label = util::trim_unicode_copy(label);
    std::lock_guard guard(bookmarks_lock);
    const fs::path file = gtk_bookmarks_path();
    std::string kept;
    {
      std::ifstream in(file, std::ios::binary);
      std::string line;
      while (std::getline(in, line)) {
        const auto space = line.find(' ');
        if (line.substr(0, space) == *uri) continue;  // pinned again: the new label replaces the old
        kept += line + "\n";
      }
    }
    kept += *uri + (label.empty() ? std::string() : " " + label) + "\n";
    return static_cast<bool>(util::write_file_atomic(file, kept));
  }

  Result<std::string> desktop_shortcut(const std::string& target) override {
    const auto uri = location_uri(target);
    if (!uri) return error("Failed to create shortcut");
    fs::path p(target);
    std::string name =
        util::to_valid_utf8(p.has_filename() ? p.filename().string() : p.parent_path().filename().string());
    if (name.empty() || name == "." || name == "..") name = "Folder";
    const fs::path desktop = xdg_desktop_dir();
    std::error_code ec;
    if (!fs::is_directory(desktop, ec))
      return error("Failed to create shortcut: no desktop folder " + desktop.string());
    const fs::path file = desktop / (name + " Share.desktop");
    const std::string entry = "[Desktop Entry]\nType=Link\nName=" + desktop_value(name) +
                              "\nComment=Tessary shared folder\nIcon=folder\nURL=" + desktop_value(*uri) + "\n";
    if (auto written = util::write_file_atomic(file, entry); !written)
      return error("Failed to create shortcut: " + written.error());
    return file.string();
  }

 private:
  Result<platform::ProcessOutcome> run(platform::ProcessSpec command) {
    command.time_limit = options_.command_limit;
    return platform::run_process(command);
  }

  std::optional<files::LocalSmbShare> find_share(const std::string& name) {
    for (auto& share : list_shares())
      if (util::unicode_lower(share.name) == util::unicode_lower(name)) return share;
    return std::nullopt;
  }

  LinuxBackendOptions options_;
};

}  // namespace

std::vector<files::LocalSmbShare> parse_usershare_info(const std::string& output) {
  std::vector<files::LocalSmbShare> out;
  for (const auto& raw : split_lines(output)) {
    const std::string line = util::trim_unicode_copy(raw);
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      out.push_back({line.substr(1, line.size() - 2), "", false});
      continue;
    }
    if (out.empty()) continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "path") out.back().path = value;
    if (key == "usershare_acl") {
      // "Everyone:R," or "ann:F,": read-only when something may read and nobody may change.
      bool reads = false, changes = false;
      std::size_t start = 0;
      while (start < value.size()) {
        auto comma = value.find(',', start);
        if (comma == std::string::npos) comma = value.size();
        const std::string ace = value.substr(start, comma - start);
        const auto colon = ace.rfind(':');
        if (colon != std::string::npos && colon + 1 < ace.size()) {
          const char right = static_cast<char>(std::toupper(static_cast<unsigned char>(ace[colon + 1])));
          reads = reads || right == 'R';
          changes = changes || right == 'F';
        }
        start = comma + 1;
      }
      out.back().read_only = reads && !changes;
    }
  }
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
  while (std::getline(in, line)) {
    if (line.rfind("XDG_DESKTOP_DIR=", 0) != 0) continue;
    std::string value = line.substr(16);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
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
    while (start <= line.size()) {
      auto semi = line.find(';', start);
      if (semi == std::string::npos) semi = line.size();
      fields.push_back(line.substr(start, semi - start));
      start = semi + 1;
    }
    if (fields.size() < 4) continue;
    std::string name;
    const std::string& raw = fields[3];
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\' && i + 3 < raw.size() + 0 && std::isdigit(static_cast<unsigned char>(raw[i + 1])) &&
          std::isdigit(static_cast<unsigned char>(raw[i + 2])) &&
          std::isdigit(static_cast<unsigned char>(raw[i + 3]))) {
        name += static_cast<char>(std::stoi(raw.substr(i + 1, 3)));
        i += 3;
      } else if (raw[i] == '\\' && i + 1 < raw.size()) {
        name += raw[++i];
      } else {
        name += raw[i];
      }
    }
    name = util::trim_unicode_copy(util::to_valid_utf8(name));
    if (!name.empty()) names.push_back(name);
  }
  return sorted_unique(std::move(names));
}

std::shared_ptr<OsIntegration> make_linux_backend(LinuxBackendOptions options) {
  return std::make_shared<LinuxBackend>(options);
}

namespace {
std::mutex backend_lock;
std::shared_ptr<OsIntegration> backend;
}  // namespace

std::shared_ptr<OsIntegration> os_integration() {
  std::lock_guard guard(backend_lock);
  if (!backend) backend = make_linux_backend();
  return backend;
}

void set_os_integration(std::shared_ptr<OsIntegration> replacement) {
  std::lock_guard guard(backend_lock);
  backend = std::move(replacement);
}

}  // namespace tessary::osint
