#pragma once
// Tells the account server what one shared folder now allows, after the user changed it.

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::files {

inline constexpr std::chrono::seconds PERMISSION_SYNC_TIMEOUT{10};

// The FolderPermissionsSync document of one folder of a configuration; none when the folder is not in it.
std::optional<nlohmann::json> build_folder_permissions_sync(const nlohmann::json& config, const std::string& folder_id,
                                                            const std::string& device_id);

// POSTs the folder's document to "<account server>/api/folders/sync-permissions" with the account's bearer
// token, and waits for the outcome (at most 10 s), which is dropped. Sends nothing when there is no session or
// no such folder. Never reports a failure. Must not be called while the configuration lock is held.
void sync_folder_permissions(std::string_view account_key, const std::string& folder_id);

}  // namespace tessary::files
