// The account sync cycle against the stand-in account server: device-list refresh, location report and the
// permissions pass once per sign-in.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stop_token>
#include <thread>

#include "app/handlers.h"
#include "auth/account_session.h"
#include "auth/handlers.h"
#include "auth_fixture.h"
#include "config/data_folders.h"
#include "config/settings.h"
#include "discovery/account_sync.h"
#include "discovery/devices.h"
#include "discovery/handlers.h"
#include "discovery/local_address.h"
#include "files/folder_config.h"

using namespace tessary;
using nlohmann::json;

namespace {

constexpr const char* EMAIL = "ann@example.com";
constexpr const char* DEVICES = "/api/discovery/devices";
constexpr const char* LOCATION = "/api/discovery/update-device-location";
constexpr const char* PUSH = "/api/folders/sync-permissions";

// Runs sync cycles on the test's own thread, so a test can read the device list and the stub's
// request log as soon as cycle() returns. The stub records requests from sign-in and earlier
// cycles too, which is why many tests clear it before they count.
class AccountSync : public test::AuthFixture {
 protected:
  // The device list and the cached ids are reached through free functions and outlive a fixture
  // object, so they are emptied before each test. The hooks have to be in place for a sign-out
  // through the route to forget the finished permissions pass.
  void SetUp() override {
    discovery::replace_account_devices({});
    discovery::clear_cached_device_ids();
    discovery::install_discovery_hooks();
  }
  // Empty values take the place of the installed hooks, so a later test in the same process does
  // not call into discovery by accident.
  void TearDown() override {
    auth::set_clear_cached_device_ids({});
    app::set_node_facts({});
    discovery::replace_account_devices({});
    discovery::clear_cached_device_ids();
  }

  // Nobody requests a stop on this source, so the cycle runs to its end. The pause between pushes
  // is cut to 1 ms to keep tests with several folders short.
  void cycle() {
    std::stop_source never;
    discovery::AccountSyncOptions options;
    options.push_pause = std::chrono::milliseconds(1);
    discovery::run_account_sync_cycle(never.get_token(), options);
  }
  static std::vector<std::string> listed_ids() {
    std::vector<std::string> out;
    for (const auto& d : discovery::account_devices()) out.push_back(d.device_id);
    return out;
  }
  void fault(const char* method, const char* path, int status, std::string body) {
    stub.set_fault(method, path, test::StubFault::reply(status, std::move(body)));
  }
  // The key picks the account's folder file. A json object keeps its names sorted by bytes, so the
  // order of the ids is lost: zeta, alpha, Beta is written as Beta, alpha, zeta.
  void write_folders(const std::string& key, const std::vector<std::string>& ids) {
    json folders = json::object();
    for (const auto& id : ids)
      folders[id] = {{"name", id}, {"path", "/tmp/" + id}, {"permissions", {{"type", "account_wide"}}}};
    test::write_file(files::folder_config_path(key), json{{"shared_folders", folders}}.dump());
  }
  // Lists what the stub was asked, in order of arrival, whatever it answered; a push refused with
  // 500 is listed as well.
  std::vector<std::string> pushed_ids() const {
    std::vector<std::string> out;
    for (const auto& r : stub.requests_to("POST", PUSH)) out.push_back(json::parse(r.body)["folder_id"]);
    return out;
  }
};

TEST_F(AccountSync, SignedOutCyclesSendNothingAndKeepTheList) {
  discovery::RawDevice kept;
  kept.device_id = "earlier";
  // The entry serves as a marker: a signed-out cycle that replaced the list with an empty one
  // would lose it.
  discovery::replace_account_devices({kept});
  cycle();
  EXPECT_TRUE(stub.requests().empty());
  EXPECT_EQ(listed_ids(), std::vector<std::string>{"earlier"});
}

TEST_F(AccountSync, RefreshReplacesTheListWithTheReadableItemsInOrder) {
  sign_in(EMAIL);
  stub.add_device(EMAIL, {{"device_id", "first"}, {"ip_address", "192.168.1.20"}, {"port", 8081}});
  stub.add_device(EMAIL, {{"device_id", "second"}, {"vpn_ip", "10.8.0.3"}});
  cycle();
  // The stand-in server lists this device too once it reported its location; the refresh came first.
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"first", "second"}));
  const auto requests = stub.requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, DEVICES);
  EXPECT_EQ(requests[1].path, LOCATION);
  for (const auto& r : {requests[0], requests[1]}) {
    EXPECT_EQ(r.header("authorization"), "Bearer " + *auth::account_access_token());
    EXPECT_EQ(r.header("user-agent"), "Tessary/1.0");
  }

  // An object without an id is dropped, while the array ["c"] yields the id "c". A port given as
  // text drops the whole device p, and an empty array is a valid answer that empties the list.
  const std::vector<std::pair<std::string, std::vector<std::string>>> replies = {
      {R"({"devices":[{"device_id":"a"},{"device_name":"no id"},["c"]],"other":1})", {"a", "c"}},
      {R"({"devices":[]})", {}},
      {R"({"devices":["x",5,null,{"device_id":"p","port":"80"}]})", {}},
  };
  for (const auto& [body, ids] : replies) {
    SCOPED_TRACE(body);
    fault("GET", DEVICES, 200, body);
    cycle();
    EXPECT_EQ(listed_ids(), ids);
  }
}

TEST_F(AccountSync, AFailedRefreshKeepsTheListAndTheCycleGoesOn) {
  sign_in(EMAIL);
  write_folders(EMAIL, {"docs"});
  discovery::RawDevice kept;
  kept.device_id = "earlier";
  // The 500 reply carries a well-formed list, so the status has to count before the body: "x" must
  // not appear. With status 200 the reply must still be an object whose "devices" is an array;
  // anything else counts as a failure, unlike the empty array, which clears the list.
  const std::vector<std::pair<int, std::string>> failures = {
      {401, R"({"detail":"Invalid token"})"},
      {500, R"({"devices":[{"device_id":"x"}]})"},
      {200, "not json"},
      {200, R"({"items":[]})"},
      {200, R"({"devices":{}})"},
      {200, R"([])"},
  };
  for (const auto& [status, body] : failures) {
    SCOPED_TRACE(body);
    discovery::replace_account_devices({kept});
    // Without this the first round would mark the permissions pass as done, and the later rounds
    // would find no push of "docs".
    discovery::clear_cached_device_ids();
    stub.clear();
    fault("GET", DEVICES, status, body);
    cycle();
    EXPECT_EQ(listed_ids(), std::vector<std::string>{"earlier"});
    EXPECT_EQ(stub.requests_to("POST", LOCATION).size(), 1u);
    EXPECT_EQ(pushed_ids(), std::vector<std::string>{"docs"});
  }
}

TEST_F(AccountSync, LocationReportCarriesWhereThisDeviceListens) {
  sign_in(EMAIL);
  cycle();
  auto reports = stub.location_reports(config::local_device_id());
  ASSERT_EQ(reports.size(), 1u);
  // The whole object is compared, so a vpn_ip key in the report would fail here while no VPN
  // address is set.
  EXPECT_EQ(
      reports[0],
      (json{{"device_id", config::local_device_id()}, {"ip_address", discovery::local_lan_address()}, {"port", 8080}}));
  EXPECT_EQ(stub.requests_to("POST", LOCATION)[0].header("content-type"), "application/json");

  ASSERT_TRUE(config::set_vpn_ip("10.8.0.7").ok());
  // The port is looked up again for the second report in the same process, so the change from 8080
  // to 8091 shows without a restart.
  home.set_env("TESSARY_PORT", "8091");
  cycle();
  reports = stub.location_reports(config::local_device_id());
  // The log was not cleared, so this counts both cycles and the new report sits at index 1.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1]["vpn_ip"], "10.8.0.7");
  EXPECT_EQ(reports[1]["port"], 8091);
  // The stand-in server pins the device's addresses from the report.
  const auto listed = stub.device(EMAIL, config::local_device_id());
  ASSERT_TRUE(listed);
  EXPECT_EQ((*listed)["vpn_ip"], "10.8.0.7");
  EXPECT_EQ((*listed)["ip_address"], discovery::local_lan_address());
  EXPECT_EQ((*listed)["port"], 8091);

  // Undiscoverable: no report, the rest of the cycle still runs; a non-boolean setting counts as discoverable.
  ASSERT_TRUE(config::set_discoverable(false).ok());
  stub.clear();
  cycle();
  EXPECT_TRUE(stub.requests_to("POST", LOCATION).empty());
  EXPECT_EQ(stub.requests_to("GET", DEVICES).size(), 1u);
  for (const json value : {json("no"), json(0)}) {
    // The setting is written through the raw settings object because set_discoverable is given a
    // boolean and could not store "no" or 0.
    json settings = config::load_settings().value();
    settings["discoverable"] = value;
    ASSERT_TRUE(config::save_settings(settings).ok());
    stub.clear();
    cycle();
    EXPECT_EQ(stub.requests_to("POST", LOCATION).size(), 1u) << value;
  }
}

TEST_F(AccountSync, PermissionsArePushedOncePerSignIn) {
  sign_in(EMAIL);
  write_folders(EMAIL, {"zeta", "alpha", "Beta"});
  cycle();
  EXPECT_EQ(pushed_ids(), (std::vector<std::string>{"Beta", "alpha", "zeta"}));  // byte order
  EXPECT_EQ(discovery::last_permissions_sync_id(), config::local_device_id());

  // Only the log is cleared, not the sync mark, so an empty result means that the second cycle
  // skipped the pass.
  stub.clear();
  cycle();
  EXPECT_TRUE(pushed_ids().empty());

  // Sign-out (through the route, which calls the installed hook), then a new sign-in: one more pass.
  EXPECT_EQ(post("/api/auth/logout", json::object()).status, 200);
  EXPECT_FALSE(discovery::last_permissions_sync_id());
  sign_in(EMAIL);
  stub.clear();
  cycle();
  // Two cycles but each folder listed once: the first one after the new sign-in pushes and the
  // second finds the mark set.
  cycle();
  EXPECT_EQ(pushed_ids(), (std::vector<std::string>{"Beta", "alpha", "zeta"}));
}

// Checks that a cycle begun under the old session does not set the mark after the sign-out has
// cleared it. If it did, the next sign-in would count as already synced and "docs" would never be
// pushed.
TEST_F(AccountSync, SignOutDuringTheListRefreshLeavesTheNextSignInToPush) {
  sign_in(EMAIL);
  write_folders(EMAIL, {"docs"});
  test::StubFault slow;
  slow.delay = std::chrono::seconds(5);  // the sign-out lands inside it
  // One use only, so the refresh after the second sign-in is not held up for five seconds too.
  slow.times = 1;
  stub.set_fault("GET", DEVICES, slow);
  std::thread pass([&] { cycle(); });
  // Waits until the request has reached the stub, so the sign-out falls inside the refresh and not
  // before the cycle starts.
  EXPECT_TRUE(stub.wait_for("GET", DEVICES, 1));
  EXPECT_EQ(post("/api/auth/logout", json::object()).status, 200);
  // The mark can be judged only after the cycle has ended, since a running cycle might still set
  // it.
  pass.join();
  EXPECT_FALSE(discovery::last_permissions_sync_id());

  sign_in(EMAIL);
  stub.clear();
  cycle();
  EXPECT_EQ(pushed_ids(), (std::vector<std::string>{"docs"}));
}

TEST_F(AccountSync, FailedPushesStillMarkThePassDone) {
  sign_in(EMAIL);
  write_folders(EMAIL, {"docs", "music"});
  stub.set_forced_status("POST", PUSH, 500);
  cycle();
  EXPECT_EQ(pushed_ids().size(), 2u);
  // The server would accept pushes again from here on, so the empty list below shows that failed
  // pushes are not retried within the same sign-in.
  stub.clear_faults();
  stub.clear();
  cycle();
  EXPECT_TRUE(pushed_ids().empty());
}

TEST_F(AccountSync, SessionWithoutAnEmailSyncsButPushesNothing) {
  const std::string token = stub.issue_access_token(EMAIL);
  // The session has a token but no e-mail, and the e-mail is the key of the folder file. The file
  // written for EMAIL must stay unused, yet the pass is still marked as done.
  store_session(token, std::nullopt);
  write_folders(EMAIL, {"docs"});
  cycle();
  EXPECT_EQ(stub.requests_to("GET", DEVICES).size(), 1u);
  EXPECT_EQ(stub.requests_to("POST", LOCATION).size(), 1u);
  EXPECT_TRUE(pushed_ids().empty());
  EXPECT_EQ(discovery::last_permissions_sync_id(), config::local_device_id());
}

TEST_F(AccountSync, LoopStopsWhenAskedAndRunsTheFirstCycleAtOnce) {
  sign_in(EMAIL);
  std::jthread loop([](std::stop_token stop) {
    discovery::AccountSyncOptions options;
    // With an hour between cycles, only a cycle that runs at once can satisfy the wait below, and
    // the join returns promptly only if a stop request interrupts the pause.
    options.interval = std::chrono::hours(1);
    discovery::run_account_sync_loop(std::move(stop), options);
  });
  // The location report follows the refresh within a cycle, so the single GET has been logged by
  // the time this returns.
  EXPECT_TRUE(stub.wait_for("POST", LOCATION, 1));
  loop.request_stop();
  loop.join();
  EXPECT_EQ(stub.requests_to("GET", DEVICES).size(), 1u);
}

}  // namespace
