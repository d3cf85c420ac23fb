#pragma once
// Saving an imported configuration and handing it to the system's WireGuard importer.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace tessary::wgqr {

inline constexpr const char* WIREGUARD_INSTALL_PAGE = "www.wireguard.com/install/";

struct WireGuardOpenResult {
  std::string message;
  bool wireguard_installed = false;
  bool opened = false;
};

// One way to hand a saved configuration to WireGuard: the program that must exist and the argument vector
// that starts it.
struct WireGuardImporter {
  std::string program;
  std::vector<std::string> argv;
};

// The Windows importer: WireGuard for Windows under %ProgramFiles%, %ProgramW6432%, then the fixed path,
// started without arguments. `env` reads one environment variable (none when unset or not valid Unicode).
std::vector<WireGuardImporter> windows_wireguard_importers(
    const std::function<std::optional<std::string>(const std::string&)>& env);
// The Windows backend's reply text: WireGuard for Windows found (and started), or not installed.
std::string windows_import_message(bool wireguard_found);

// Shows the saved file's folder and adds the configuration to NetworkManager as a saved profile that stays off
// until the user turns it on; never fails. `wireguard_installed` tells whether NetworkManager's command-line
// tool (`nmcli`, how the user turns the tunnel on) was found, `opened` whether NetworkManager took the profile.
WireGuardOpenResult open_wireguard_import(const std::filesystem::path& config_file);

// The `wg` folder of data_dir (0700).
std::filesystem::path wireguard_config_dir();

// Writes `config` byte for byte as "<tunnel_name>.conf" (0600) in the `wg` folder, replacing a file of that
// name. Errors: "Could not create <folder>: <cause>", "Could not save config: <cause>".
Result<std::filesystem::path> save_wireguard_config(const std::string& tunnel_name, const std::string& config);

}  // namespace tessary::wgqr
