#include "wgqr/vpn_import.h"

#include <sys/stat.h>

#include <regex>
#include <set>

#include "config/data_folders.h"
#include "platform/opener.h"
#include "platform/process.h"
#include "util/json_store.h"
#include "util/text.h"

namespace fs = std::filesystem;

namespace tessary::wgqr {

std::string windows_import_message(bool wireguard_found) {
  if (wireguard_found)
    return "WireGuard opened. Click \"Import tunnel(s) from file\" and pick the highlighted .conf \xE2\x80\x94 it's "
           "added but stays OFF until you press Activate. Heads-up: if the config routes all traffic (AllowedIPs "
           "0.0.0.0/0) it can drop this PC's internet when active; use a split tunnel in UniFi to avoid that.";
  return std::string("Config saved. WireGuard for Windows isn't installed \xE2\x80\x94 install it from ") +
         WIREGUARD_INSTALL_PAGE + ", then Import the highlighted .conf and Activate.";
}

std::vector<WireGuardImporter> windows_wireguard_importers(
    const std::function<std::optional<std::string>(const std::string&)>& env) {
  std::vector<WireGuardImporter> out;
  for (const char* var : {"ProgramFiles", "ProgramW6432"}) {
    if (auto base = env(var)) {
      const std::string program = *base + "\\WireGuard\\wireguard.exe";
      out.push_back({program, {program}});
    }
  }
  const std::string fixed = "C:\\Program Files\\WireGuard\\wireguard.exe";
  out.push_back({fixed, {fixed}});
  return out;
}

namespace {

constexpr std::size_t MAX_INTERFACE_NAME = 15;
constexpr auto NMCLI_LIMIT = std::chrono::seconds(30);

const std::string ALL_TRAFFIC_NOTE =
    " Heads-up: if the config routes all traffic (AllowedIPs 0.0.0.0/0) it can cut this computer off the network "
    "while it is on; use a split tunnel to avoid that.";

Result<platform::ProcessOutcome> nmcli(const std::string& program, std::vector<std::string> args) {
  return platform::run_process({program, std::move(args), {}, NMCLI_LIMIT});
}

// The connection names NetworkManager already has (terse output escapes ':' and '\\').
std::set<std::string> connection_names(const std::string& program) {
  std::set<std::string> names;
  const auto listed = nmcli(program, {"-g", "NAME", "connection", "show"});
  if (!listed || listed->exit_code != 0) return names;
  std::string line;
  for (std::size_t i = 0; i <= listed->out.size(); ++i) {
    const char c = i < listed->out.size() ? listed->out[i] : '\n';
    if (c == '\\' && i + 1 < listed->out.size()) {
      line += listed->out[++i];
    } else if (c == '\n') {
      if (!line.empty()) names.insert(line);
      line.clear();
    } else {
      line += c;
    }
  }
  return names;
}

std::string trimmed_prefix(const std::string& name, std::size_t size) {
  std::string out = name.substr(0, size);
  while (out.size() > 1 && out.back() == '-') out.pop_back();
  return out;
}

// NetworkManager names the connection and its interface after the file, and an interface name has at most 15
// characters: cutting a tunnel name to that length can meet a connection that exists (two addresses of one
// network, or the user's own), so a name that is taken gets a number.
std::string unused_connection_name(const std::string& tunnel, const std::set<std::string>& taken) {
  const std::string base = trimmed_prefix(tunnel, MAX_INTERFACE_NAME);
  if (!taken.contains(base)) return base;
  for (int n = 2;; ++n) {
    const std::string suffix = "-" + std::to_string(n);
    const std::string candidate = trimmed_prefix(base, MAX_INTERFACE_NAME - suffix.size()) + suffix;
    if (!taken.contains(candidate)) return candidate;
  }
}

std::optional<std::string> uuid_in(const std::string& text) {
  static const std::regex uuid("[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
  std::smatch m;
  if (!std::regex_search(text, m, uuid)) return std::nullopt;
  return m.str();
}

struct NetworkManagerImport {
  std::string name;
  std::string uuid;
};

// The reply promises a tunnel that is saved and off until the user turns it on. nmcli cannot set a property
// while it imports, so the profile is added in memory only (a failure below or a restart leaves nothing behind
// that could start), then turned into a saved profile that never starts by itself, and taken down in case
// NetworkManager started it meanwhile. Every step after the import names the profile by the UUID the import
// printed: names need not be unique, and another profile of the same name must never be touched.
std::optional<NetworkManagerImport> import_into_network_manager(const std::string& program,
                                                                const fs::path& config_file) {
  const std::string name = unused_connection_name(config_file.stem().string(), connection_names(program));
  const fs::path staging = config_file.parent_path() / ".import";
  const fs::path copy = staging / (name + ".conf");
  std::error_code ec;
  util::ensure_private_dir(staging);
  // The copy keeps the saved file's mode (0600): it holds the private key too.
  fs::copy_file(config_file, copy, fs::copy_options::overwrite_existing, ec);
  if (ec) return std::nullopt;
  const auto imported =
      nmcli(program, {"connection", "import", "--temporary", "type", "wireguard", "file", copy.string()});
  fs::remove(copy, ec);
  if (!imported || imported->exit_code != 0) return std::nullopt;
  const auto uuid = uuid_in(imported->out);
  if (!uuid) return std::nullopt;
  const auto kept = nmcli(program, {"connection", "modify", "uuid", *uuid, "connection.autoconnect", "no"});
  if (!kept || kept->exit_code != 0) {
    (void)nmcli(program, {"connection", "delete", "uuid", *uuid});
    return std::nullopt;
  }
  // Not active is the usual answer here, and a fine one.
  (void)nmcli(program, {"connection", "down", "uuid", *uuid});
  return NetworkManagerImport{name, *uuid};
}

}  // namespace

WireGuardOpenResult open_wireguard_import(const fs::path& config_file) {
  // The folder is shown so the user sees the saved file; whether that worked does not matter.
  (void)platform::open_with_default_handler(config_file.parent_path().string());
  const auto program = platform::find_on_path("nmcli");
  if (!program)
    return {
        "Config saved. NetworkManager's command-line tool (nmcli) isn't installed \xE2\x80\x94 install "
        "NetworkManager, then import the saved .conf in your network settings and turn it on there.",
        false, false};
  const auto imported = import_into_network_manager(*program, config_file);
  if (!imported)
    return {
        "Config saved, but NetworkManager did not take it, so no tunnel was added. Import the saved .conf in "
        "your network settings, then turn it on there.",
        true, false};
  return {"Config saved and handed to NetworkManager as \"" + imported->name +
              "\". It stays off until you turn it on in your network settings (or: nmcli connection up uuid " +
              imported->uuid + ")." + ALL_TRAFFIC_NOTE,
          true, true};
}

fs::path wireguard_config_dir() { return config::data_dir() / "wg"; }

Result<fs::path> save_wireguard_config(const std::string& tunnel_name, const std::string& config) {
  const fs::path dir = wireguard_config_dir();
  config::ensure_data_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return error("Could not create " + util::to_valid_utf8(dir.string()) + ": " + ec.message());
  // The folder holds private keys: only this user may list or read it.
  if (::chmod(dir.c_str(), 0700) != 0 && !fs::is_directory(dir, ec))
    return error("Could not create " + util::to_valid_utf8(dir.string()) + ": not a folder");
  const fs::path file = dir / (tunnel_name + ".conf");
  if (auto written = util::write_file_atomic(file, config); !written)
    return error("Could not save config: " + written.error());
  return file;
}

}  // namespace tessary::wgqr
