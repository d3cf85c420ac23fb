#pragma once
// The webview's profile folder and the cache reset that runs when the program's version changed since the
// last start. The webview is told to write only into this profile (see platform/window_shell.h), so deleting
// its cache folders really empties its caches while its local storage stays.

#include <array>
#include <filesystem>
#include <optional>

namespace tessary::lib {

// The three cache folders of the profile, deleted in this order:
// "Cache" the webview's network, DOM and back-forward caches; "Code Cache" compiled script (kept for
// profiles that have one); "GPUCache" the graphics driver's shader cache.
inline constexpr std::array<const char*, 3> WEBVIEW_CACHE_FOLDERS = {"Cache", "Code Cache", "GPUCache"};
// Local storage, IndexedDB and the other data of the pages: never touched by the reset.
inline constexpr const char* WEBVIEW_DATA_FOLDER = "Storage";

// "com.tessary.desktop/webview" in the local application-data folder; none when that folder is unknown.
std::optional<std::filesystem::path> webview_profile_dir();
// "last_run_version" in app_data_dir.
std::filesystem::path last_run_version_path();

// When `marker` does not hold APP_VERSION (white space around it allowed), deletes the cache folders of
// `profile` (when known), then writes exactly APP_VERSION into `marker`. Every failure is skipped silently.
// True when the caches were reset.
bool reset_webview_cache(const std::filesystem::path& marker, const std::optional<std::filesystem::path>& profile);
// The same for this user's marker and profile.
bool reset_webview_cache();

// Points the graphics driver's shader cache into the profile's "GPUCache" (unless the user chose another
// place), for this process and the webview's helper processes. Changes the environment: call it before any
// other thread exists.
void keep_gpu_cache_in_profile(const std::filesystem::path& profile);

}  // namespace tessary::lib
