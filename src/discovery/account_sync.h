#pragma once
// The account sync: at once and then 15 s after the end of each cycle, while an account is signed in, it
// refreshes the account's device list, reports where this device can be reached (unless it is undiscoverable)
// and, once per sign-in, pushes the permissions of every shared folder. It logs nothing; a failed step is
// skipped and the cycle goes on.

#include <chrono>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>

#include "util/http_client.h"

namespace tessary::discovery {

inline constexpr std::chrono::seconds ACCOUNT_SYNC_INTERVAL{15};
inline constexpr std::chrono::seconds ACCOUNT_SYNC_TIMEOUT{10};
inline constexpr std::chrono::milliseconds PERMISSIONS_PUSH_PAUSE{100};
// The device list is a small document; a larger reply is dropped.
inline constexpr std::size_t DEVICE_LIST_REPLY_LIMIT = 8u << 20;

struct AccountSyncOptions {
  std::chrono::milliseconds interval = ACCOUNT_SYNC_INTERVAL;
  std::chrono::milliseconds timeout = ACCOUNT_SYNC_TIMEOUT;
  std::chrono::milliseconds push_pause = PERMISSIONS_PUSH_PAUSE;
};

// GET "<base>/api/discovery/devices"; on a 2xx reply whose body is an object with a `devices` array, replaces
// the account device list with its readable items, in order. True when it replaced the list.
bool refresh_account_devices(const util::HttpRequest& client, const std::string& base_url,
                             const std::string& access_token);
// The LocationReport: device_id, ip_address, port, and vpn_ip only when there is one.
nlohmann::json build_location_report();
// POSTs the report to "<base>/api/discovery/update-device-location" unless the device is undiscoverable; the
// outcome is ignored.
void report_location(const util::HttpRequest& client, const std::string& base_url, const std::string& access_token);
// Pushes every shared folder of the signed-in account, in ascending id order, pausing after each; a stop
// request ends the pass early.
void sync_all_folder_permissions(const std::stop_token& stop, std::chrono::milliseconds pause = PERMISSIONS_PUSH_PAUSE);

// One cycle: refresh, report, and the permissions pass when this sign-in has not had one; nothing when signed
// out.
void run_account_sync_cycle(const std::stop_token& stop, const AccountSyncOptions& options = {});
// Cycles until the stop request, each `interval` after the end of the previous one.
void run_account_sync_loop(std::stop_token stop, AccountSyncOptions options);

// The task the server start spawns.
void account_sync_loop(std::stop_token stop);

}  // namespace tessary::discovery
