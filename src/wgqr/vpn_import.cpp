#include "wgqr/vpn_import.h"

#include <sys/stat.h>

#include "config/data_folders.h"
#include "platform/opener.h"
#include "platform/process.h"
#include "util/json_store.h"
#include "util/text.h"

namespace fs = std::filesystem;

namespace tessary::wgqr {

namespace {

const std::string FOUND_MESSAGE =
    "WireGuard opened. Click \"Import tunnel(s) from file\" and pick the highlighted .conf \xE2\x80\x94 it's added "
    "but stays OFF until you press Activate. Heads-up: if the config routes all traffic (AllowedIPs 0.0.0.0/0) it "
    "can drop this PC's internet when active; use a split tunnel in UniFi to avoid that.";

std::string not_found_message() {
  return std::string("Config saved. WireGuard for Windows isn't installed \xE2\x80\x94 install it from ") +
         WIREGUARD_INSTALL_PAGE + ", then Import the highlighted .conf and Activate.";
}

}  // namespace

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

std::vector<WireGuardImporter> linux_wireguard_importers(const fs::path& config_file) {
  std::vector<WireGuardImporter> out;
  if (auto nmcli = platform::find_on_path("nmcli"))
    out.push_back({*nmcli, {*nmcli, "connection", "import", "type", "wireguard", "file", config_file.string()}});
  return out;
}

namespace {

constexpr std::size_t MAX_INTERFACE_NAME = 15;

// NetworkManager names the connection and its interface after the file (an interface name has at most 15
// characters) and brings an imported tunnel up at once. The user expects it saved and off until they turn it
// on, as the reply says: so the import goes through a copy with a short enough name, and the connection is
// then set not to start by itself and taken down.
bool import_into_network_manager(const WireGuardImporter& importer, const fs::path& config_file) {
  std::string id = config_file.stem().string().substr(0, MAX_INTERFACE_NAME);
  while (id.size() > 1 && id.back() == '-') id.pop_back();
  const fs::path staging = config_file.parent_path() / ".import";
  const fs::path copy = staging / (id + ".conf");
  std::error_code ec;
  util::ensure_private_dir(staging);
  // The copy keeps the saved file's mode (0600): it holds the private key too.
  fs::copy_file(config_file, copy, fs::copy_options::overwrite_existing, ec);
  if (ec) return false;
  std::vector<std::string> argv = importer.argv;
  argv.back() = copy.string();
  const auto imported = platform::run_program(argv, std::chrono::seconds(30));
  fs::remove(copy, ec);
  if (!imported || *imported != 0) return false;
  const std::string& nmcli = importer.argv.front();
  (void)platform::run_program({nmcli, "connection", "modify", "id", id, "connection.autoconnect", "no"},
                              std::chrono::seconds(30));
  (void)platform::run_program({nmcli, "connection", "down", "id", id}, std::chrono::seconds(30));
  return true;
}

}  // namespace

WireGuardOpenResult open_wireguard_import(const fs::path& config_file) {
  // The folder is shown so the user sees the saved file; whether that worked does not matter.
  (void)platform::open_with_default_handler(config_file.parent_path().string());
  for (const auto& importer : linux_wireguard_importers(config_file)) {
    struct stat st {};
    if (::stat(importer.program.c_str(), &st) != 0) continue;
    return {FOUND_MESSAGE, true, import_into_network_manager(importer, config_file)};
  }
  return {not_found_message(), false, false};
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
