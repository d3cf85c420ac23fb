#include "config/settings.h"

#include <cstdlib>

#include "config/data_folders.h"
#include "platform/system.h"
#include "util/json_store.h"
#include "util/text.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace tessary::config {

namespace {

struct Loaded {
  json doc = json::object();
  util::FileState state = util::FileState::missing;
  std::string error;
};

Loaded load_document() {
  auto read = util::read_json_file(settings_path());
  if (read.state == util::FileState::ok && !read.value.is_object()) read.state = util::FileState::corrupt;
  if (read.state != util::FileState::ok) return {json::object(), read.state, std::move(read.error)};
  return {std::move(read.value), util::FileState::ok, {}};
}

// The document as last read whole (guarded by the settings lock). A read that fails for want of descriptors or
// on an I/O error says nothing about the settings, so the getters go on with this rather than with defaults
// (a lock that silently reads "off", a block list that reads empty).
json& last_good_document() {
  static json doc = json::object();
  return doc;
}

json read_locked() {
  std::lock_guard guard(settings_lock());
  Loaded loaded = load_document();
  if (loaded.state == util::FileState::unreadable) return last_good_document();
  if (loaded.state != util::FileState::corrupt) last_good_document() = loaded.doc;
  return std::move(loaded.doc);
}

bool bool_member(const char* key, bool fallback) {
  const json doc = read_locked();
  const auto it = doc.find(key);
  return it != doc.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

std::optional<std::string> string_member(const json& doc, const char* key) {
  const auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Read, change one member, write: the whole cycle under the lock. A corrupt file is kept aside rather than
// silently replaced by a document of one member; a file that could not be read is left as it is.
template <class Change>
Result<void> update(Change change) {
  std::lock_guard guard(settings_lock());
  Loaded loaded = load_document();
  if (loaded.state == util::FileState::unreadable) return error("read settings: " + loaded.error);
  change(loaded.doc);
  if (loaded.state == util::FileState::corrupt) util::set_aside(settings_path());
  auto saved = save_settings(loaded.doc);
  if (saved) last_good_document() = std::move(loaded.doc);
  return saved;
}

Result<void> set_bool(const char* key, bool value) {
  return update([&](json& doc) { doc[key] = value; });
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !util::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

fs::path settings_path() { return data_dir() / "desktop_settings.json"; }

std::mutex& settings_lock() { return util::file_lock(settings_path()); }

Result<json> load_settings() {
  Loaded loaded = load_document();
  if (loaded.state == util::FileState::unreadable) return error("read settings: " + loaded.error);
  return std::move(loaded.doc);
}

Result<void> save_settings(const json& doc) {
  ensure_data_dir();
  if (auto written = util::write_file_atomic(settings_path(), util::dump_document(doc)); !written)
    return error("save settings: " + written.error());
  return ok();
}

std::string effective_device_name() {
  const auto name = string_member(read_locked(), "device_name");
  if (name && !util::trim_unicode(*name).empty()) return *name;
  return host_name();
}

bool is_discoverable() { return bool_member("discoverable", true); }
bool accepts_backups() { return bool_member("accept_backups", true); }
bool accepts_messages() { return bool_member("accept_messages", true); }
bool accepts_incoming() { return bool_member("accept_incoming", false); }
bool is_device_lock_enabled() { return bool_member("device_lock_enabled", false); }
bool is_device_login_onboarded() { return bool_member("device_login_onboarded", false); }

fs::path effective_download_dir() {
  const auto dir = string_member(read_locked(), "download_dir");
  if (dir && !util::trim_unicode(*dir).empty()) return fs::path(*dir);
  if (auto downloads = platform::known_folder(platform::KnownFolder::downloads)) return *downloads;
  if (auto profile = platform::known_folder(platform::KnownFolder::profile)) return *profile;
  return fs::path(".");
}

namespace {
std::vector<std::string> string_elements(const json& doc, const char* key) {
  std::vector<std::string> out;
  const auto it = doc.find(key);
  if (it == doc.end() || !it->is_array()) return out;
  for (const auto& e : *it)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}
}  // namespace

std::vector<std::string> blocked_device_ids() { return string_elements(read_locked(), "blocked_devices"); }

bool is_device_blocked(const std::string& device_id) {
  if (device_id.empty()) return false;
  for (const auto& id : blocked_device_ids())
    if (id == device_id) return true;
  return false;
}

std::optional<std::string> vpn_ip_setting() {
  const auto ip = string_member(read_locked(), "vpn_ip");
  if (!ip) return std::nullopt;
  std::string trimmed = util::trim_unicode_copy(*ip);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

Result<void> set_discoverable(bool value) { return set_bool("discoverable", value); }
Result<void> set_accept_backups(bool value) { return set_bool("accept_backups", value); }
Result<void> set_accept_incoming(bool value) { return set_bool("accept_incoming", value); }
Result<void> set_device_lock_enabled(bool value) { return set_bool("device_lock_enabled", value); }
Result<void> set_device_login_onboarded(bool value) { return set_bool("device_login_onboarded", value); }

Result<void> set_download_dir(const std::string& dir) {
  std::string trimmed = util::trim_unicode_copy(dir);
  if (trimmed.empty()) return error("Download folder cannot be empty");
  return update([&](json& doc) { doc["download_dir"] = trimmed; });
}

Result<void> set_vpn_ip(const std::string& ip) {
  std::string trimmed = util::trim_unicode_copy(ip);
  return update([&](json& doc) { doc["vpn_ip"] = trimmed; });
}

Result<void> set_device_blocked(const std::string& device_id, bool blocked) {
  return update([&](json& doc) {
    std::vector<std::string> ids = string_elements(doc, "blocked_devices");
    const bool present = std::find(ids.begin(), ids.end(), device_id) != ids.end();
    if (present && !blocked) std::erase(ids, device_id);
    if (!present && blocked) ids.push_back(device_id);
    doc["blocked_devices"] = ids;
  });
}

std::uint16_t server_port() {
  const auto text = env_text("TESSARY_PORT");
  return text ? util::parse_port(*text).value_or(DEFAULT_PORT) : DEFAULT_PORT;
}

std::string bind_address() {
  return env_text("TESSARY_BIND").value_or("0.0.0.0") + ":" + env_text("TESSARY_PORT").value_or("8080");
}

std::string account_server_url() {
  std::string url = env_text("AUTH_SERVER_URL").value_or(DEFAULT_ACCOUNT_SERVER_URL);
  if (const auto comma = url.find(','); comma != std::string::npos) url.resize(comma);
  url = util::trim_unicode_copy(url);
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (url.empty()) return DEFAULT_ACCOUNT_SERVER_URL;
  return url;
}

}  // namespace tessary::config
