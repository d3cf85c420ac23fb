/*
 * Saves a WireGuard configuration in the user's data folder and hands it to NetworkManager, and
 * also builds the program list and reply texts for the Windows importer. save_wireguard_config
 * must come first, since open_wireguard_import works from the saved path: it reads the file back,
 * parses it and adds a profile named after the file. A failed import is not an error to the
 * caller: the file stays saved, and the reply tells the user how to go on by hand.
 */
#include "wgqr/vpn_import.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "config/data_folders.h"
#include "platform/opener.h"
#include "platform/process.h"
#include "util/json_store.h"
#include "util/log.h"
#include "util/text.h"
#include "wgqr/network_manager.h"
#include "wgqr/wireguard_config.h"

namespace fs = std::filesystem;

namespace tessary::wgqr {

std::string windows_import_message(bool wireguard_found) {
  if (wireguard_found)
    return "WireGuard opened. Click \"Import tunnel(s) from file\" and pick the highlighted .conf \xE2\x80\x94 it's "
           "added but stays OFF until you press Activate. Heads-up: if the config routes all traffic (AllowedIPs "
           "0.0.0.0/0) it can drop this PC's internet when active; use a split tunnel in UniFi to avoid that.";
  // The std::string is needed: the install page is a plain pointer, and a literal and a pointer
  // cannot be joined with +.
  return std::string("Config saved. WireGuard for Windows isn't installed \xE2\x80\x94 install it from ") +
         WIREGUARD_INSTALL_PAGE + ", then Import the highlighted .conf and Activate.";
}

// Builds candidates without looking whether they exist; the caller takes them in order. The same
// path can occur more than once, for example when both variables name C:\Program Files.
std::vector<WireGuardImporter> windows_wireguard_importers(
    const std::function<std::optional<std::string>(const std::string&)>& env) {
  std::vector<WireGuardImporter> out;
  for (const char* var : {"ProgramFiles", "ProgramW6432"}) {
    if (auto base = env(var)) {
      const std::string program = *base + "\\WireGuard\\wireguard.exe";
      out.push_back({program, {program}});
    }
  }
  // Added whatever the environment holds, so the list is never empty.
  const std::string fixed = "C:\\Program Files\\WireGuard\\wireguard.exe";
  out.push_back({fixed, {fixed}});
  return out;
}

namespace {

// A configuration is a few hundred bytes; anything much larger is no configuration.
constexpr std::uintmax_t MAX_CONFIG_BYTES = 1 << 20;

const std::string ALL_TRAFFIC_NOTE =
    " Heads-up: if the config routes all traffic (AllowedIPs 0.0.0.0/0) it can cut this computer off the network "
    "while it is on; use a split tunnel to avoid that.";

// The size is checked before reading, so a huge file is not loaded into memory. Exactly 1048576
// bytes still pass; one more is refused.
Result<std::string> read_saved_config(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  if (ec) return error("read config: " + ec.message());
  if (size > MAX_CONFIG_BYTES) return error("read config: too large");
  std::ifstream in(file, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being read as a function
  // declaration.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A failed open sets the fail bit without the end-of-file bit, so it is reported here and does
  // not pass as an empty configuration.
  if (!in.good() && !in.eof()) return error("read config: read failed");
  return text;
}

// The reply promises a tunnel that is saved and off until the user turns it on, so the profile is added in one
// step that leaves NetworkManager no moment to start it (autoconnect off and blocked as it is added).
Result<NetworkManagerProfile> import_into_network_manager(const fs::path& config_file) {
  auto text = read_saved_config(config_file);
  if (!text) return error(std::move(text).error());
  auto tunnel = parse_wireguard_config(*text);
  if (!tunnel) return error(std::move(tunnel).error());
  // The profile takes the file name without its extension: "tessary-10-8-0-2.conf" becomes
  // "tessary-10-8-0-2".
  return add_wireguard_profile(*tunnel, config_file.stem().string());
}

}  // namespace

// The two flags give three outcomes: false, false without nmcli; true, false when the import
// failed; true, true when the profile was added. In each of them the message says the
// configuration is saved, so the file must exist before the call.
WireGuardOpenResult open_wireguard_import(const fs::path& config_file) {
  // The folder is shown so the user sees the saved file; whether that worked does not matter.
  (void)platform::open_with_default_handler(config_file.parent_path().string());
  const auto program = platform::find_on_path("nmcli");
  if (!program)
    return {
        "Config saved. NetworkManager's command-line tool (nmcli) isn't installed \xE2\x80\x94 install "
        "NetworkManager, then import the saved .conf in your network settings and turn it on there.",
        false, false};
  const auto imported = import_into_network_manager(config_file);
  if (!imported) {
    // The cause goes to the log alone; the reply to the user stays general.
    util::log_line("VPN import: NetworkManager did not take the tunnel: " + imported.error());
    return {
        "Config saved, but NetworkManager did not take it, so no tunnel was added. Import the saved .conf in "
        "your network settings, then turn it on there.",
        true, false};
  }
  return {"Config saved and handed to NetworkManager as \"" + imported->name +
              "\". It stays off until you turn it on in your network settings (or: nmcli connection up uuid " +
              imported->uuid + ")." + ALL_TRAFFIC_NOTE,
          true, true};
}

fs::path wireguard_config_dir() { return config::data_dir() / "wg"; }

// The folder is created and restricted before the file is written, so the private key never lies
// in a folder that still has wider default rights. If chmod fails on an existing folder, the save
// goes on.
Result<fs::path> save_wireguard_config(const std::string& tunnel_name, const std::string& config) {
  const fs::path dir = wireguard_config_dir();
  config::ensure_data_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return error("Could not create " + util::to_valid_utf8(dir.string()) + ": " + ec.message());
  // The folder holds private keys: only this user may list or read it.
  if (::chmod(dir.c_str(), 0700) != 0 && !fs::is_directory(dir, ec))
    return error("Could not create " + util::to_valid_utf8(dir.string()) + ": not a folder");
  // `tunnel_name` goes into the path unchanged, so it must be a single plain name such as
  // sanitize_tunnel_name returns; a slash in it would change the folder.
  const fs::path file = dir / (tunnel_name + ".conf");
  if (auto written = util::write_file_atomic(file, config); !written)
    return error("Could not save config: " + written.error());
  return file;
}

}  // namespace tessary::wgqr
