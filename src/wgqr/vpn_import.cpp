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

WireGuardOpenResult open_wireguard_import(const fs::path& config_file) {
  // The folder is shown so the user sees the saved file; whether that worked does not matter.
  (void)platform::open_with_default_handler(config_file.parent_path().string());
  for (const auto& importer : linux_wireguard_importers(config_file)) {
    struct stat st {};
    if (::stat(importer.program.c_str(), &st) != 0) continue;
    const bool started = platform::start_program(importer.argv).ok();
    return {FOUND_MESSAGE, true, started};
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
