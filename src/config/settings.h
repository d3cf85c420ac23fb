#pragma once
// The user settings document "desktop_settings.json" in data_dir. Every accessor sees the file as it stands: the
// parsed document is kept between changes and checked with one stat per use (util/file_cache.h), so an edit made
// outside the node shows at the next read; a read that fails falls back on the last document read whole. Every
// setter reads, changes one member and writes the whole document back under the file's process-wide lock, and
// never writes over a file it could not read.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace tessary::config {

inline constexpr std::uint16_t DEFAULT_PORT = 8080;
// There is no maker's account server for this build; AUTH_SERVER_URL names the real one.
inline constexpr const char* DEFAULT_ACCOUNT_SERVER_URL = "https://accounts.tessary.invalid";

std::filesystem::path settings_path();
// The lock over every read and write of the settings file; not re-entrant.
std::mutex& settings_lock();

// The whole document, always an object (empty when the file is missing or corrupt); an error when the file
// could not be read ("read settings: <cause>"). Takes no lock.
Result<nlohmann::json> load_settings();
// Writes the whole document atomically. Takes no lock. Error: "save settings: <cause>".
Result<void> save_settings(const nlohmann::json& doc);

// One reading of the settings, for a caller that needs several members of the same document.
class SettingsSnapshot {
 public:
  std::string effective_device_name() const;
  bool discoverable() const;
  bool device_lock_enabled() const;
  bool device_login_onboarded() const;
  std::optional<std::string> vpn_ip() const;  // trimmed; none when absent or blank

 private:
  friend SettingsSnapshot read_settings();
  explicit SettingsSnapshot(std::shared_ptr<const nlohmann::json> doc) : doc_(std::move(doc)) {}
  std::shared_ptr<const nlohmann::json> doc_;
};
SettingsSnapshot read_settings();

std::string effective_device_name();
bool is_discoverable();
std::filesystem::path effective_download_dir();
bool accepts_backups();
bool accepts_messages();
bool accepts_incoming();
std::vector<std::string> blocked_device_ids();
bool is_device_blocked(const std::string& device_id);
std::optional<std::string> vpn_ip_setting();
// The update feed's address and its signing key as the settings name them; none when absent or blank.
std::optional<std::string> update_feed_url_setting();
std::optional<std::string> update_public_key_setting();
bool is_device_lock_enabled();
bool is_device_login_onboarded();

Result<void> set_discoverable(bool value);
Result<void> set_accept_backups(bool value);
Result<void> set_accept_incoming(bool value);
Result<void> set_device_lock_enabled(bool value);
Result<void> set_device_login_onboarded(bool value);
Result<void> set_download_dir(const std::string& dir);
Result<void> set_vpn_ip(const std::string& ip);
Result<void> set_device_blocked(const std::string& device_id, bool blocked);

std::uint16_t server_port();
std::string bind_address();
std::string account_server_url();

}  // namespace tessary::config
