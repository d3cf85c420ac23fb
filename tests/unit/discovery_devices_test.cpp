// Device records of the account's device list, the choice of addresses, and the small shared services.

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "discovery/devices.h"
#include "discovery/local_address.h"
#include "temp_home.h"

using namespace tessary;
using discovery::PeerAddress;
using discovery::RawDevice;
using nlohmann::json;

namespace {

// Only the id is set and every other field keeps its default, so comparing a parsed record with
// dev("a") also proves that the parser filled in nothing else.
RawDevice dev(std::string id) {
  RawDevice d;
  d.device_id = std::move(id);
  return d;
}

// Records are compared whole, and nullopt means the entire record is refused: one field of the
// wrong type is enough. The object form goes by key and skips unknown keys. The array form goes by
// position (id, name, platform, address, port, last seen, status, access type, VPN address), may
// stop early after the id, and is refused with ten elements. In both forms null counts as absent
// for every field but the id.
TEST(RawDeviceFromJson, ObjectAndArrayFormsWithTheirTypeRules) {
  RawDevice full = dev("pc-1");
  full.device_name = "Office PC";
  full.platform = "windows";
  full.ip_address = "192.168.1.20";
  full.port = 8081;
  full.last_seen = "2024-05-01T10:00:00Z";
  full.status = "online";
  full.access_type = "owned";
  full.vpn_ip = "10.8.0.2";
  RawDevice five = dev("pc-1");
  five.device_name = "Office PC";
  five.platform = "windows";
  five.ip_address = "192.168.1.20";
  five.port = 8081;
  RawDevice big_port = dev("a");
  // Parsing bounds the port by 32 bits, not by the TCP range: 4294967295 is kept and 4294967296
  // refuses the record. Ports above 65535 are dropped later, when candidate addresses are built.
  big_port.port = 4294967295u;
  // An empty id is still text, so the record is accepted. Only a missing, null or non-text id
  // refuses it.
  RawDevice blank = dev("");
  RawDevice spaced = dev("x");
  spaced.ip_address = " 10.0.0.1";

  const std::vector<std::pair<std::string, std::optional<RawDevice>>> cases = {
      {R"({"device_id":"pc-1","device_name":"Office PC","platform":"windows","ip_address":"192.168.1.20",
          "port":8081,"last_seen":"2024-05-01T10:00:00Z","status":"online","access_type":"owned",
          "vpn_ip":"10.8.0.2","extra":[1,2]})",
       full},
      {R"({"device_id":"a"})", dev("a")},
      {R"({"device_id":"a","device_name":null,"port":null,"vpn_ip":null})", dev("a")},
      {R"({"device_id":"","unknown":5})", blank},
      {R"({"device_id":"x","ip_address":" 10.0.0.1"})", spaced},  // kept exactly as received
      {R"({"device_id":"a","port":4294967295})", big_port},
      {R"({"device_name":"no id"})", std::nullopt},
      {R"({"device_id":null})", std::nullopt},
      {R"({"device_id":7})", std::nullopt},
      {R"({"device_id":"a","port":"8080"})", std::nullopt},
      {R"({"device_id":"a","port":-1})", std::nullopt},
      {R"({"device_id":"a","port":8081.0})", std::nullopt},
      {R"({"device_id":"a","port":8e3})", std::nullopt},
      {R"({"device_id":"a","port":4294967296})", std::nullopt},
      {R"({"device_id":"a","port":true})", std::nullopt},
      {R"({"device_id":"a","device_name":5})", std::nullopt},
      {R"({"device_id":"a","vpn_ip":{}})", std::nullopt},
      {R"(["a"])", dev("a")},
      {R"(["pc-1","Office PC","windows","192.168.1.20",8081])", five},
      {R"(["pc-1","Office PC","windows","192.168.1.20",8081,"2024-05-01T10:00:00Z","online","owned","10.8.0.2"])",
       full},
      {R"(["a",null,null,null,null])", dev("a")},
      {R"(["a",null,null,null,null,null,null,null,null,null])", std::nullopt},  // ten elements
      {R"([])", std::nullopt},
      {R"([1])", std::nullopt},
      {R"([null])", std::nullopt},
      {R"(["a",5])", std::nullopt},
      {R"(["a",null,null,null,"8080"])", std::nullopt},
      {R"("a")", std::nullopt},
      {R"(12)", std::nullopt},
      {R"(null)", std::nullopt},
      {R"(true)", std::nullopt},
  };
  // The parser keeps the kind of each number, which the port rule depends on: 8081.0 and 8e3
  // arrive as floating point and are refused although their values are whole.
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(discovery::raw_device_from_json(json::parse(text)), expected);
  }
}

// A usable host is an IP literal or a plain host name, taken exactly as given: blanks are not
// trimmed, and brackets, zone suffixes and ports are refused. The unspecified address is refused
// in its IPv4, IPv6 and IPv4-mapped spellings because it names no particular peer. "1.2.3" passes
// neither as an address nor as a name, and 64 letters exceed the 63 a DNS label may have.
TEST(PeerHost, OnlyLiteralsAndPlainNamesThatNameSomeone) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"192.168.1.20", true},
      {"10.8.0.2", true},
      {"fd00::2", true},
      {"fe80::1", true},
      {"nas.local", true},
      {"my-pc", true},
      {"PC-1.example.com", true},
      {"0.0.0.0", false},
      {"::", false},
      {"::ffff:0.0.0.0", false},
      {"", false},
      {" 192.168.1.20", false},
      {"192.168.1.20 ", false},
      {"[fd00::2]", false},
      {"a..b", false},
      {"-pc", false},
      {"pc-", false},
      {"1.2.3", false},
      {"bad host", false},
      {"pc/evil", false},
      {"pc@x", false},
      {"fe80::1%eth0", false},
      {"host:8080", false},
      {std::string(64, 'a'), false},
  };
  for (const auto& [host, usable] : cases) {
    SCOPED_TRACE(host);
    EXPECT_EQ(discovery::is_usable_peer_host(host), usable);
  }
}

// The account's device list is shared by the whole process, so each test has to leave it empty for
// the next one.
class AccountDevices : public ::testing::Test {
 protected:
  test::TempHome home;  // TESSARY_PORT unset: this node's port is 8080
  void TearDown() override { discovery::replace_account_devices({}); }
};

TEST_F(AccountDevices, CandidatesVpnFirstThenLan) {
  struct Case {
    const char* name;
    json record;
    std::vector<PeerAddress> candidates;
    // Holds the address and its label, "vpn" or "lan"; nullopt when the record has no usable
    // address at all.
    std::optional<std::pair<std::string, std::string>> chosen;
  };
  const std::vector<Case> cases = {
      {"vpn and lan, no port",
       {{"vpn_ip", "10.8.0.2"}, {"ip_address", "192.168.1.20"}},
       {{"10.8.0.2", 8080}, {"192.168.1.20", 8080}},
       std::pair{"10.8.0.2", "vpn"}},
      {"same address twice",
       {{"vpn_ip", "10.8.0.2"}, {"ip_address", "10.8.0.2"}, {"port", 9000}},
       {{"10.8.0.2", 9000}},
       std::pair{"10.8.0.2", "vpn"}},
      {"lan only",
       {{"ip_address", "192.168.1.20"}, {"port", 8081}},
       {{"192.168.1.20", 8081}},
       std::pair{"192.168.1.20", "lan"}},
      {"empty vpn, unspecified lan", {{"vpn_ip", ""}, {"ip_address", "0.0.0.0"}}, {}, std::nullopt},
      {"unspecified vpn is skipped",
       {{"vpn_ip", "0.0.0.0"}, {"ip_address", "192.168.1.20"}},
       {{"192.168.1.20", 8080}},
       std::pair{"192.168.1.20", "lan"}},
      {"ipv6 vpn", {{"vpn_ip", "fd00::2"}, {"ip_address", "::"}}, {{"fd00::2", 8080}}, std::pair{"fd00::2", "vpn"}},
      {"host name", {{"ip_address", "nas.local"}}, {{"nas.local", 8080}}, std::pair{"nas.local", "lan"}},
      {"blank before the address", {{"ip_address", " 192.168.1.20"}}, {}, std::nullopt},
      {"port above 65535", {{"ip_address", "192.168.1.20"}, {"port", 99999}}, {}, std::pair{"192.168.1.20", "lan"}},
      {"loopback on this node's own port", {{"ip_address", "127.0.0.1"}}, {}, std::pair{"127.0.0.1", "lan"}},
      {"loopback on another port",
       {{"vpn_ip", "127.0.0.1"}, {"ip_address", "192.168.1.20"}, {"port", 9000}},
       {{"127.0.0.1", 9000}, {"192.168.1.20", 9000}},
       std::pair{"127.0.0.1", "vpn"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json record = c.record;
    record["device_id"] = "dev";
    // Going through the parser keeps an absent port absent, so the 8080 in the expected candidates
    // comes from the address code and not from the test.
    const auto device = discovery::raw_device_from_json(record);
    ASSERT_TRUE(device);
    // The whole list is replaced, so a device left from the previous case cannot answer under the
    // same id.
    discovery::replace_account_devices({*device});
    EXPECT_EQ(discovery::candidate_peer_addresses("dev"), c.candidates);
    EXPECT_EQ(discovery::choose_device_address(*device), c.chosen);
    const auto looked_up = discovery::lookup_device_address("dev");
    // front() on an empty vector is undefined, so the case without candidates needs its own
    // branch.
    if (c.candidates.empty())
      EXPECT_FALSE(looked_up);
    else
      EXPECT_EQ(looked_up, c.candidates.front());
  }
}

// The first record has no address and the second, with the same id, has 192.168.1.30. The empty
// result shows that the search stops at the first match instead of going on to a record that has
// an address.
TEST_F(AccountDevices, FirstEntryOfAnIdDecidesAndIdsAreCaseSensitive) {
  RawDevice first = dev("dev");
  RawDevice second = dev("dev");
  second.ip_address = "192.168.1.30";
  RawDevice other = dev("Other");
  other.ip_address = "192.168.1.40";
  discovery::replace_account_devices({first, second, other});
  EXPECT_TRUE(discovery::candidate_peer_addresses("dev").empty());
  EXPECT_FALSE(discovery::lookup_device_address("dev"));
  EXPECT_TRUE(discovery::candidate_peer_addresses("other").empty());
  EXPECT_TRUE(discovery::candidate_peer_addresses("nobody").empty());
  EXPECT_EQ(discovery::candidate_peer_addresses("Other"), (std::vector<PeerAddress>{{"192.168.1.40", 8080}}));
  // Duplicates stay in the stored list; it is the search by id that passes over them.
  EXPECT_EQ(discovery::account_devices().size(), 3u);
}

// A pass reads the generation when it starts and hands it back when it finishes. The marker is
// stored only if that generation is still the current one, and clearing the cached ids both
// removes the marker and makes earlier generations stale.
TEST(PermissionsMarker, ClearingForgetsItAndOutdatesAPassThatWasRunning) {
  discovery::set_last_permissions_sync_id("pc_01:02:03:04:05:06");
  discovery::clear_cached_device_ids();
  EXPECT_FALSE(discovery::last_permissions_sync_id());

  const auto before = discovery::permissions_sync_generation();
  EXPECT_TRUE(discovery::finish_permissions_sync("pc", before));
  EXPECT_EQ(discovery::last_permissions_sync_id(), "pc");

  // A sign-out while a pass runs: the pass may not mark the next sign-in as done.
  const auto running = discovery::permissions_sync_generation();
  discovery::clear_cached_device_ids();
  // The generation was read before the clearing, so finishing is refused and the marker stays
  // unset.
  EXPECT_FALSE(discovery::finish_permissions_sync("pc", running));
  EXPECT_FALSE(discovery::last_permissions_sync_id());
}

// Trailing zeros of the fraction are dropped: 500 ms is written as ".5" and 123456789 ns with all
// nine digits. The other cases cover a leap day and a time before the epoch.
TEST(Rfc3339, UtcWithTheFractionOnlyWhenThereIsOne) {
  using namespace std::chrono;
  const std::vector<std::pair<system_clock::time_point, std::string>> cases = {
      {system_clock::time_point{}, "1970-01-01T00:00:00Z"},
      {system_clock::time_point{seconds(1714557600)}, "2024-05-01T10:00:00Z"},
      {system_clock::time_point{seconds(1714557600) + milliseconds(500)}, "2024-05-01T10:00:00.5Z"},
      {system_clock::time_point{duration_cast<system_clock::duration>(seconds(951782400) + nanoseconds(123456789))},
       "2000-02-29T00:00:00.123456789Z"},
      {system_clock::time_point{seconds(-1)}, "1969-12-31T23:59:59Z"},
  };
  for (const auto& [when, text] : cases) EXPECT_EQ(discovery::rfc3339(when), text);
  // The fraction is optional here because the clock may happen to stand on a whole second.
  EXPECT_TRUE(std::regex_match(discovery::now_rfc3339(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z)")));
}

// The machine's real address is unknown to the test, so the first half only asks for some IP
// literal. The second half calls the function where no route exists and can therefore name the
// exact result.
TEST(LocalLanAddress, LoopbackFallbackWithoutARoute) {
  const std::string address = discovery::local_lan_address();
  EXPECT_TRUE(discovery::is_ip_literal(address)) << address;

  if (::geteuid() != 0) GTEST_SKIP() << "an empty network namespace needs root";
  std::string inside;
  bool isolated = false;
  // The namespace change applies to the calling thread alone. Doing it in a short-lived thread
  // leaves the rest of the test process on its normal network, and join() makes both captured
  // variables ready to read.
  std::thread([&] {
    isolated = ::unshare(CLONE_NEWNET) == 0;  // this thread only: no interface is up in there
    if (isolated) inside = discovery::local_lan_address();
  }).join();
  // Even root can be denied a new namespace, for example in a container, so this skips instead of
  // failing.
  if (!isolated) GTEST_SKIP() << "cannot make a network namespace here";
  EXPECT_EQ(inside, "127.0.0.1");
}

}  // namespace
