/*
 * Empties the webview's cache folders on the first start after the program's version changed. A
 * marker file holds the version of the last run; reset_webview_cache compares it with APP_VERSION,
 * deletes the folders and rewrites it. File errors are passed over, so a broken profile does not
 * stop the start.
 */
#include "lib/webview_cache.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "config/data_folders.h"
#include "lib/app_setup.h"
#include "lib/version.h"
#include "platform/system.h"
#include "util/text.h"

namespace fs = std::filesystem;

namespace tessary::lib {

namespace {

std::optional<std::string> read_bytes(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

bool marker_is_current(const fs::path& marker) {
  const auto bytes = read_bytes(marker);
  // A missing, unreadable or non-UTF-8 marker counts as another version. "0.1.39" followed by a
  // line end still matches; an older or newer version does not.
  return bytes && util::is_valid_utf8(*bytes) && util::trim_unicode(*bytes) == APP_VERSION;
}

}  // namespace

std::optional<fs::path> webview_profile_dir() {
  const auto local = platform::known_folder(platform::KnownFolder::local_app_data);
  if (!local) return std::nullopt;
  return *local / APP_IDENTIFIER / "webview";
}

fs::path last_run_version_path() { return config::app_data_dir() / "last_run_version"; }

bool reset_webview_cache(const fs::path& marker, const std::optional<fs::path>& profile) {
  if (marker_is_current(marker)) return false;
  if (profile) {
    for (const char* name : WEBVIEW_CACHE_FOLDERS) {
      std::error_code ec;
      fs::remove_all(*profile / name, ec);  // missing or locked: skipped, the others are still tried
    }
  }
  // The marker is written after the deletion: if the process ends in between, the next start
  // deletes again.
  std::error_code ec;
  fs::create_directories(marker.parent_path(), ec);
  std::ofstream out(marker, std::ios::binary | std::ios::trunc);
  if (out) out << APP_VERSION;  // no line end: the marker holds exactly the version's bytes
  return true;
}

bool reset_webview_cache() { return reset_webview_cache(last_run_version_path(), webview_profile_dir()); }

void keep_gpu_cache_in_profile(const fs::path& profile) {
  // Must name the same folder as the entry in WEBVIEW_CACHE_FOLDERS, or the reset would miss it.
  // setenv copies the text, so this string may go.
  const std::string dir = (profile / "GPUCache").string();
  // Mesa, and the proprietary NVIDIA driver.
  ::setenv("MESA_SHADER_CACHE_DIR", dir.c_str(), 0);
  ::setenv("__GL_SHADER_DISK_CACHE_PATH", dir.c_str(), 0);
}

}  // namespace tessary::lib
