/*
 * Keeps this node and the account server in step: each cycle fetches the account's device list,
 * reports where this device can be reached and, when the stored marker does not name this device
 * id, pushes the permissions of all shared folders. The access token and server address are read
 * anew per cycle, so a sign-in takes effect at the next one. The loop repeats the cycle until its
 * stop token fires; a stop also cuts the folder pass short between two folders.
 */
#include "discovery/account_sync.h"

#include <algorithm>
#include <vector>

#include "auth/account_session.h"
#include "config/data_folders.h"
#include "config/settings.h"
#include "discovery/devices.h"
#include "discovery/local_address.h"
#include "files/folder_config.h"
#include "files/permission_sync.h"
#include "lib/error_reports.h"
#include "util/json_store.h"
#include "util/stoppable.h"
#include "wgqr/vpn_address.h"

using nlohmann::json;

namespace tessary::discovery {

namespace {

// A template that each request copies and completes, so both share one timeout and one limit on
// the reply's size.
util::HttpRequest cycle_client(const AccountSyncOptions& options) {
  util::HttpRequest client;
  client.user_agent = util::USER_AGENT;
  client.timeout = options.timeout;
  client.max_response_bytes = DEVICE_LIST_REPLY_LIMIT;
  return client;
}

}  // namespace

// The known list is replaced only after the whole reply has been checked; any failure returns
// false and leaves it as it was. Single entries that do not convert are dropped without failing
// the rest, and an empty array is a valid answer that empties the list.
bool refresh_account_devices(const util::HttpRequest& client, const std::string& base_url,
                             const std::string& access_token) {
  util::HttpRequest request = client;
  request.method = "GET";
  request.url = base_url + "/api/discovery/devices";
  request.headers = {{"Authorization", "Bearer " + access_token}};
  const auto reply = util::http_request(request);
  if (!reply || reply->status < 200 || reply->status > 299) return false;
  const auto body = util::parse_json_strict(reply->body);
  if (!body || !body->is_object()) return false;
  const auto devices = body->find("devices");
  if (devices == body->end() || !devices->is_array()) return false;
  std::vector<RawDevice> list;
  list.reserve(devices->size());
  for (const auto& item : *devices)
    if (auto device = raw_device_from_json(item)) list.push_back(std::move(*device));
  replace_account_devices(std::move(list));
  return true;
}

json build_location_report() {
  json report;
  report["device_id"] = config::local_device_id();
  report["ip_address"] = local_lan_address();
  report["port"] = config::server_port();
  // The member is left out, not sent as null, when no VPN address is found.
  if (const auto vpn = wgqr::detect_vpn_address()) report["vpn_ip"] = *vpn;
  return report;
}

void report_location(const util::HttpRequest& client, const std::string& base_url, const std::string& access_token) {
  // A device set to be undiscoverable sends nothing at all.
  if (!config::is_discoverable()) return;
  util::HttpRequest request = client;
  request.method = "POST";
  request.url = base_url + "/api/discovery/update-device-location";
  request.headers = {{"Authorization", "Bearer " + access_token}, {"Content-Type", "application/json"}};
  // The default error handler throws on invalid UTF-8; this one writes the replacement character,
  // so an odd string cannot stop the report.
  request.body = build_location_report().dump(-1, ' ', false, json::error_handler_t::replace);
  request.on_body = [](std::string_view) { return true; };  // the reply is not read
  (void)util::http_request(request);
}

// Pauses after each folder, the last one included, to spread the requests. An early end is not
// visible in the return, so the caller has to ask the stop token.
void sync_all_folder_permissions(const std::stop_token& stop, std::chrono::milliseconds pause) {
  const auto key = auth::account_key();
  if (!key) return;
  const auto read = files::read_folder_config(*key);
  if (!read) return;  // the next cycle tries again
  const json& config = *read;
  std::vector<std::string> ids;
  if (config.is_object())
    if (const auto folders = config.find("shared_folders"); folders != config.end() && folders->is_object())
      for (const auto& [id, folder] : folders->items()) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  for (const auto& id : ids) {
    files::sync_folder_permissions(*key, id);
    if (!util::sleep_for(stop, pause)) return;
  }
}

void run_account_sync_cycle(const std::stop_token& stop, const AccountSyncOptions& options) {
  // Taken before anything else: a sign-out at any point of the cycle must keep this pass from counting.
  const auto generation = permissions_sync_generation();
  const auto token = auth::account_access_token();
  if (!token) return;
  const util::HttpRequest client = cycle_client(options);
  const std::string base_url = config::account_server_url();
  // The result is ignored on purpose: the location is reported even when the list could not be
  // fetched.
  refresh_account_devices(client, base_url, *token);
  report_location(client, base_url, *token);

  const std::string id = config::local_device_id();
  // The marker holds the device id of the last finished pass, so the pass is not repeated each
  // cycle, but a new id, after a host rename for example, brings another one.
  if (last_permissions_sync_id() == id) return;
  sync_all_folder_permissions(stop, options.push_pause);
  if (stop.stop_requested()) return;  // an interrupted pass runs again at the next start
  // A sign-out during the pass leaves the marker clear, so the next sign-in pushes its own folders.
  finish_permissions_sync(id, generation);
}

// The first cycle runs at once. The interval counts from the end of a cycle, so a slow one delays
// the next and two do not overlap.
void run_account_sync_loop(std::stop_token stop, AccountSyncOptions options) {
  do {
    lib::run_guarded([&] { run_account_sync_cycle(stop, options); });
  } while (util::sleep_for(stop, options.interval));
}

void account_sync_loop(std::stop_token stop) { run_account_sync_loop(std::move(stop), AccountSyncOptions{}); }

}  // namespace tessary::discovery
