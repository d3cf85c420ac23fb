/*
 * Reads and changes the JSON settings document and supplies defaults for what it lacks. Getters go
 * through a cached, immutable document shared by pointer; setters go past the cache, reread the
 * file under its lock, change one member and write everything back, after which the cache is
 * dropped. A separate copy of the last good document serves getters while the file cannot be read.
 * A few values come from environment variables instead and are looked up on each call.
 */
#include "config/settings.h"

#include <cstdlib>

#include "config/data_folders.h"
#include "platform/system.h"
#include "util/file_cache.h"
#include "util/json_store.h"
#include "util/text.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace tessary::config {

namespace {

// `doc` is an object in every state, so callers can look up or set members without checking;
// `state` tells an empty document from a failed read.
struct Loaded {
  json doc = json::object();
  util::FileState state = util::FileState::missing;
  std::string error;
};

// Valid JSON whose top level is not an object, such as "[]", counts as corrupt as well, because
// members could not be set on it.
Loaded interpret(const util::TextRead& read) {
  if (read.state != util::FileState::ok) return {json::object(), read.state, read.error};
  auto value = util::parse_json_strict(read.text);
  if (!value || !value->is_object()) return {json::object(), util::FileState::corrupt, {}};
  return {std::move(*value), util::FileState::ok, {}};
}

// Goes past the cache, so a change starts from what the file holds at that moment.
Loaded load_document() { return interpret(util::read_text_file(settings_path())); }

// The file's document between changes: most requests read several settings, and none needs more than a stat.
util::FileCache<std::shared_ptr<const json>>& document_cache() {
  static util::FileCache<std::shared_ptr<const json>> cache([](const util::TextRead& read) {
    Loaded loaded = interpret(read);
    if (loaded.state == util::FileState::corrupt) return std::shared_ptr<const json>();  // none: see read_current
    return std::make_shared<const json>(std::move(loaded.doc));
  });
  return cache;
}

// Stands in for a document where there is none, so that getters can dereference the pointer
// without a test. It must stay defined above `last_good`, which copies it during static
// initialization.
const std::shared_ptr<const json> EMPTY_DOCUMENT = std::make_shared<const json>(json::object());

// The document as last read whole. A read that fails for want of descriptors or on an I/O error says nothing
// about the settings, so the getters go on with this rather than with defaults (a lock that silently reads
// "off", a block list that reads empty).
std::mutex last_good_lock;
std::shared_ptr<const json> last_good = EMPTY_DOCUMENT;

// `update` calls this while it holds settings_lock, so the order is settings_lock first, then this
// one; taking them the other way round could deadlock.
void remember_good(std::shared_ptr<const json> doc) {
  std::lock_guard guard(last_good_lock);
  last_good = std::move(doc);
}

// An unreadable file yields the remembered document, a corrupt one the defaults, without
// forgetting what was remembered: after good document A, a corrupt read gives defaults and a
// following unreadable one gives A again. A missing file is no failure, so its result replaces the
// remembered document.
std::shared_ptr<const json> read_current() {
  const auto entry = document_cache().get(settings_path());
  if (entry->state == util::FileState::unreadable) {
    std::lock_guard guard(last_good_lock);
    return last_good;
  }
  if (entry->state == util::FileState::ok && !entry->value) return EMPTY_DOCUMENT;  // corrupt: defaults
  remember_good(entry->value);
  return entry->value;
}

// Every member of the document the node reads: its key, its type and what a missing member (or one of another
// type) stands for. The getters and setters below go through this table only.
struct FlagSetting {
  const char* key;
  bool absent;
};
struct TextSetting {
  const char* key;  // absent: no value
};
struct ListSetting {
  const char* key;  // absent: no elements; elements that are not strings are passed over
};

// The first three flags are on until the file says false; the other three are off until it says
// true.
constexpr FlagSetting DISCOVERABLE{"discoverable", true};
constexpr FlagSetting ACCEPT_BACKUPS{"accept_backups", true};
constexpr FlagSetting ACCEPT_MESSAGES{"accept_messages", true};
constexpr FlagSetting ACCEPT_INCOMING{"accept_incoming", false};
constexpr FlagSetting DEVICE_LOCK_ENABLED{"device_lock_enabled", false};
constexpr FlagSetting DEVICE_LOGIN_ONBOARDED{"device_login_onboarded", false};
constexpr TextSetting DEVICE_NAME{"device_name"};
constexpr TextSetting DOWNLOAD_DIR{"download_dir"};
constexpr TextSetting VPN_IP{"vpn_ip"};
constexpr TextSetting UPDATE_FEED_URL{"update_feed_url"};
constexpr TextSetting UPDATE_PUBLIC_KEY{"update_public_key"};
constexpr ListSetting BLOCKED_DEVICES{"blocked_devices"};

// Types are not converted: "discoverable": 0 still reads as true and "accept_incoming": 1 as
// false, since neither is a JSON boolean.
bool value_of(const json& doc, const FlagSetting& setting) {
  const auto it = doc.find(setting.key);
  return it != doc.end() && it->is_boolean() ? it->get<bool>() : setting.absent;
}

// A blank string comes back as it is; callers for whom blank means unset test that themselves or
// use trimmed_text.
std::optional<std::string> value_of(const json& doc, const TextSetting& setting) {
  const auto it = doc.find(setting.key);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The member trimmed; none when absent, not text or blank.
std::optional<std::string> trimmed_text(const json& doc, const TextSetting& setting) {
  const auto text = value_of(doc, setting);
  if (!text) return std::nullopt;
  std::string trimmed = util::trim_unicode_copy(*text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::vector<std::string> value_of(const json& doc, const ListSetting& setting) {
  std::vector<std::string> out;
  const auto it = doc.find(setting.key);
  if (it == doc.end() || !it->is_array()) return out;
  for (const auto& e : *it)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// Read, change one member, write: the whole cycle under the lock. A corrupt file is kept aside rather than
// silently replaced by a document of one member; a file that could not be read is left as it is.
template <class Change>
Result<void> update(Change change) {
  // The lock is not re-entrant, so neither the caller may hold it nor `change` call another
  // setter.
  std::lock_guard guard(settings_lock());
  Loaded loaded = load_document();
  // Must come before the change: the document is empty here, and saving it would wipe settings
  // that may be intact on disk.
  if (loaded.state == util::FileState::unreadable) return error("read settings: " + loaded.error);
  change(loaded.doc);
  // Has to precede the save, which writes to the same path; afterwards it would move the new
  // document away.
  if (loaded.state == util::FileState::corrupt) util::set_aside(settings_path());
  auto saved = save_settings(loaded.doc);
  // Remembered only once written, so the fallback does not show a change that failed to reach the
  // disk.
  if (saved) remember_good(std::make_shared<const json>(std::move(loaded.doc)));
  return saved;
}

Result<void> set_flag(const FlagSetting& setting, bool value) {
  return update([&](json& doc) { doc[setting.key] = value; });
}

// A variable set to empty text counts as set and gives an empty string; one that is not valid
// UTF-8 counts as unset.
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

// To save a changed document, hold settings_lock from the load to the save, as `update` does;
// otherwise a change made in between is lost.
Result<void> save_settings(const json& doc) {
  ensure_data_dir();
  auto written = util::write_file_atomic(settings_path(), util::dump_document(doc));
  // Dropped after the write, so that a getter running meanwhile cannot leave the old document
  // cached, and also when the write failed.
  document_cache().forget();
  if (!written) return error("save settings: " + written.error());
  return ok();
}

// The snapshot shares one immutable document, so later saves do not alter it. Separate getter
// calls may see different documents.
SettingsSnapshot read_settings() { return SettingsSnapshot(read_current()); }

// Trimming serves only the blank test; a stored name is returned with its outer spaces.
std::string SettingsSnapshot::effective_device_name() const {
  const auto name = value_of(*doc_, DEVICE_NAME);
  if (name && !util::trim_unicode(*name).empty()) return *name;
  return host_name();
}

bool SettingsSnapshot::discoverable() const { return value_of(*doc_, DISCOVERABLE); }
bool SettingsSnapshot::device_lock_enabled() const { return value_of(*doc_, DEVICE_LOCK_ENABLED); }
bool SettingsSnapshot::device_login_onboarded() const { return value_of(*doc_, DEVICE_LOGIN_ONBOARDED); }

std::optional<std::string> SettingsSnapshot::vpn_ip() const { return trimmed_text(*doc_, VPN_IP); }

std::string effective_device_name() { return read_settings().effective_device_name(); }

bool is_discoverable() { return read_settings().discoverable(); }
bool accepts_backups() { return value_of(*read_current(), ACCEPT_BACKUPS); }
bool accepts_messages() { return value_of(*read_current(), ACCEPT_MESSAGES); }
bool accepts_incoming() { return value_of(*read_current(), ACCEPT_INCOMING); }
bool is_device_lock_enabled() { return read_settings().device_lock_enabled(); }
bool is_device_login_onboarded() { return read_settings().device_login_onboarded(); }

// Tries the stored folder, the system's downloads folder, the profile and finally the current
// directory. The folder's existence is not checked.
fs::path effective_download_dir() {
  const auto dir = value_of(*read_current(), DOWNLOAD_DIR);
  if (dir && !util::trim_unicode(*dir).empty()) return fs::path(*dir);
  if (auto downloads = platform::known_folder(platform::KnownFolder::downloads)) return *downloads;
  if (auto profile = platform::known_folder(platform::KnownFolder::profile)) return *profile;
  return fs::path(".");
}

std::vector<std::string> blocked_device_ids() { return value_of(*read_current(), BLOCKED_DEVICES); }

// An empty id is not blocked even if the list holds an empty string. Other ids must match exactly,
// including case.
bool is_device_blocked(const std::string& device_id) {
  if (device_id.empty()) return false;
  for (const auto& id : blocked_device_ids())
    if (id == device_id) return true;
  return false;
}

std::optional<std::string> vpn_ip_setting() { return read_settings().vpn_ip(); }

std::optional<std::string> update_feed_url_setting() { return trimmed_text(*read_current(), UPDATE_FEED_URL); }
std::optional<std::string> update_public_key_setting() { return trimmed_text(*read_current(), UPDATE_PUBLIC_KEY); }

Result<void> set_discoverable(bool value) { return set_flag(DISCOVERABLE, value); }
Result<void> set_accept_backups(bool value) { return set_flag(ACCEPT_BACKUPS, value); }
Result<void> set_accept_incoming(bool value) { return set_flag(ACCEPT_INCOMING, value); }
Result<void> set_device_lock_enabled(bool value) { return set_flag(DEVICE_LOCK_ENABLED, value); }
Result<void> set_device_login_onboarded(bool value) { return set_flag(DEVICE_LOGIN_ONBOARDED, value); }

Result<void> set_download_dir(const std::string& dir) {
  std::string trimmed = util::trim_unicode_copy(dir);
  // Refused before `update`, so the file is not touched.
  if (trimmed.empty()) return error("Download folder cannot be empty");
  return update([&](json& doc) { doc[DOWNLOAD_DIR.key] = trimmed; });
}

// Empty text is accepted here and clears the setting, since the getter treats a blank member as
// absent.
Result<void> set_vpn_ip(const std::string& ip) {
  std::string trimmed = util::trim_unicode_copy(ip);
  return update([&](json& doc) { doc[VPN_IP.key] = trimmed; });
}

// Blocking twice adds no second entry, and unblocking removes duplicates too: ["a", "a", "b"]
// without "a" becomes ["b"]. Elements that are not strings are lost when the list is written back.
Result<void> set_device_blocked(const std::string& device_id, bool blocked) {
  return update([&](json& doc) {
    std::vector<std::string> ids = value_of(doc, BLOCKED_DEVICES);
    const bool present = std::find(ids.begin(), ids.end(), device_id) != ids.end();
    if (present && !blocked) std::erase(ids, device_id);
    if (!present && blocked) ids.push_back(device_id);
    doc[BLOCKED_DEVICES.key] = ids;
  });
}

// Text that does not parse as a port gives the default, just as an unset variable does.
std::uint16_t server_port() {
  const auto text = env_text("TESSARY_PORT");
  return text ? util::parse_port(*text).value_or(DEFAULT_PORT) : DEFAULT_PORT;
}

std::string bind_address() {
  return env_text("TESSARY_BIND").value_or("0.0.0.0") + ":" + env_text("TESSARY_PORT").value_or("8080");
}

std::string account_server_url() {
  std::string url = env_text("AUTH_SERVER_URL").value_or(DEFAULT_ACCOUNT_SERVER_URL);
  // Only the first entry of a comma-separated list is used. Trimming comes before the slashes are
  // stripped, because a space could hide them: " one/ ,two" becomes " one/ ", "one/", then "one".
  // Callers append paths that begin with '/'.
  if (const auto comma = url.find(','); comma != std::string::npos) url.resize(comma);
  url = util::trim_unicode_copy(url);
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (url.empty()) return DEFAULT_ACCOUNT_SERVER_URL;
  return url;
}

}  // namespace tessary::config
