// The device list the UI shows and the LAN node table.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/data_folders.h"
#include "config/settings.h"
#include "discovery/device_nodes.h"
#include "discovery/devices.h"
#include "discovery/local_address.h"
#include "temp_home.h"

using namespace tessary;
using nlohmann::json;

namespace {

// The account list and the LAN table both belong to the process, not to the fixture, so they are
// emptied before and after each test.
class DeviceNodes : public ::testing::Test {
 protected:
  test::TempHome home;
  // Members are initialized in declaration order, so the id is read while the temporary home is
  // already in place. Keep this below `home`.
  std::string self_id = config::local_device_id();

  void SetUp() override {
    discovery::clear_lan_nodes();
    discovery::replace_account_devices({});
  }
  void TearDown() override { SetUp(); }

  // Each record must be one the parser accepts, because the result is dereferenced without a
  // check.
  static void set_account(const std::vector<json>& records) {
    std::vector<discovery::RawDevice> list;
    for (const auto& r : records) list.push_back(*discovery::raw_device_from_json(r));
    discovery::replace_account_devices(std::move(list));
  }
  static std::vector<std::string> ids(const std::vector<json>& nodes) {
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(n["device_id"].get<std::string>());
    return out;
  }
  // Returns the first match, or nullptr if there is none. The pointer leads into `nodes` and is
  // valid only while that vector lives unchanged.
  static const json* find(const std::vector<json>& nodes, const std::string& id) {
    for (const auto& n : nodes)
      if (n["device_id"] == id) return &n;
    return nullptr;
  }
};

// All cases store under the same id, one after the other. A field left out of a body must
// therefore come back as its default and not as the value the case before had stored.
TEST_F(DeviceNodes, LanTableUpsertsFillDefaultsAndReplaceWhole) {
  struct Case {
    const char* name;
    json body;
    json expected;  // without last_seen unless announced
  };
  // last_seen is missing here because a node that announces none gets the current time, which no
  // fixed value can match.
  const json defaults = {{"device_id", "lan-1"}, {"hostname", "Unknown"},       {"ip_address", "0.0.0.0"},
                         {"port", 8080},         {"device_name", "Unknown"},    {"platform_type", "Unknown"},
                         {"status", "online"},   {"access_type", "discovered"}, {"is_self", false}};
  // The patch overwrites the named keys in a copy of the defaults. A null in it would remove the
  // key instead of storing null.
  auto with = [&](json changes) {
    json e = defaults;
    e.merge_patch(changes);
    return e;
  };
  // hostname and device_name stand in for each other when one is missing, and "Unknown" is used
  // when neither is text. An empty string counts as text and is kept. A port that is negative,
  // written with a decimal point or sent as text becomes 8080, while 99999 is stored as it is. The
  // announced is_self, vpn_ip and transport have no effect: the stored node still says is_self
  // false and lacks the other two.
  const std::vector<Case> cases = {
      {"id only", {{"device_id", "lan-1"}}, defaults},
      {"hostname names both",
       {{"device_id", "lan-1"}, {"hostname", "box"}},
       with({{"hostname", "box"}, {"device_name", "box"}})},
      {"name names both",
       {{"device_id", "lan-1"}, {"device_name", "Box"}},
       with({{"hostname", "Box"}, {"device_name", "Box"}})},
      {"empty strings count",
       {{"device_id", "lan-1"}, {"device_name", ""}, {"hostname", "h"}, {"status", ""}},
       with({{"hostname", "h"}, {"device_name", ""}, {"status", ""}})},
      {"large port kept", {{"device_id", "lan-1"}, {"port", 99999}}, with({{"port", 99999}})},
      {"negative port", {{"device_id", "lan-1"}, {"port", -1}}, defaults},
      {"port with a decimal point", {{"device_id", "lan-1"}, {"port", 8081.0}}, defaults},
      {"port as text", {{"device_id", "lan-1"}, {"port", "8081"}}, defaults},
      {"platform fallback", {{"device_id", "lan-1"}, {"platform", "linux"}}, with({{"platform_type", "linux"}})},
      {"platform_type first",
       {{"device_id", "lan-1"}, {"platform", "linux"}, {"platform_type", "mac"}},
       with({{"platform_type", "mac"}})},
      {"everything announced",
       {{"device_id", "lan-1"},
        {"ip_address", "192.168.1.9"},
        {"access_type", "x"},
        {"last_seen", "then"},
        {"is_self", true},
        {"vpn_ip", "10.8.0.9"},
        {"transport", "vpn"},
        {"hostname", 5}},
       with({{"ip_address", "192.168.1.9"}, {"access_type", "x"}, {"last_seen", "then"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = discovery::upsert_lan_node(c.body);
    ASSERT_EQ(result.outcome, discovery::UpsertOutcome::stored);
    EXPECT_EQ(result.device_id, "lan-1");
    json stored = discovery::snapshot_lan_nodes()["lan-1"];
    // A generated time is checked for its form only and then removed, so that the remaining fields
    // can be compared exactly. An announced one, such as "then", stays in and must match.
    if (!c.expected.contains("last_seen")) {
      ASSERT_TRUE(stored["last_seen"].is_string());
      EXPECT_TRUE(stored["last_seen"].get<std::string>().ends_with("Z"));
      stored.erase("last_seen");
    }
    EXPECT_EQ(stored, c.expected);  // each case replaced the previous node whole
  }
  EXPECT_EQ(discovery::snapshot_lan_nodes().size(), 1u);
}

// An empty id, an id that is not text and a body that is not an object all give the same outcome,
// and nothing is stored for them.
TEST_F(DeviceNodes, LanTableRefusesBodiesWithoutAnId) {
  for (const char* text :
       {R"({"device_id":""})", R"({"device_id":5})", R"({"hostname":"x"})", R"(["lan-1"])", R"("lan-1")", "null"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(discovery::upsert_lan_node(json::parse(text)).outcome, discovery::UpsertOutcome::no_device_id);
  }
  // A long id is refused outright, unlike a long device_name, which is cut and stored.
  EXPECT_EQ(discovery::upsert_lan_node({{"device_id", std::string(257, 'x')}}).outcome,
            discovery::UpsertOutcome::device_id_too_long);
  EXPECT_TRUE(discovery::snapshot_lan_nodes().empty());
}

TEST_F(DeviceNodes, LanTableCapsTextsAndEvictsTheLeastRecentlySeen) {
  // 255 ASCII bytes and a two-byte letter: the letter would cross the cap and is left out whole.
  const std::string name = std::string(255, 'n') + "\xc3\xa9" + "tail";
  ASSERT_EQ(discovery::upsert_lan_node({{"device_id", "long"}, {"device_name", name}}).outcome,
            discovery::UpsertOutcome::stored);
  EXPECT_EQ(discovery::snapshot_lan_nodes()["long"]["device_name"], std::string(255, 'n'));

  discovery::clear_lan_nodes();
  // Fills the table exactly to its limit, so nothing has been evicted yet and n0 is the oldest
  // entry.
  for (std::size_t i = 0; i < discovery::LAN_TABLE_MAX_NODES; ++i)
    discovery::upsert_lan_node({{"device_id", "n" + std::to_string(i)}});
  EXPECT_TRUE(discovery::touch_lan_node("n0"));  // seen again: now the most recent
  // One entry too many: n1 has to go, since the touch moved n0 from the oldest place to the
  // newest.
  discovery::upsert_lan_node({{"device_id", "newcomer"}});
  const json table = discovery::snapshot_lan_nodes();
  EXPECT_EQ(table.size(), discovery::LAN_TABLE_MAX_NODES);
  EXPECT_TRUE(table.contains("n0"));
  EXPECT_FALSE(table.contains("n1"));
  EXPECT_TRUE(table.contains("newcomer"));
}

// Touching an unknown id returns false and creates no entry. For a known one the status goes from
// "away" to "online" and the time is renewed, while port 9 stays.
TEST_F(DeviceNodes, TouchChangesOnlyLastSeenAndStatus) {
  EXPECT_FALSE(discovery::touch_lan_node("ghost"));
  EXPECT_TRUE(discovery::snapshot_lan_nodes().empty());
  discovery::upsert_lan_node({{"device_id", "lan-1"}, {"status", "away"}, {"last_seen", "long ago"}, {"port", 9}});
  EXPECT_TRUE(discovery::touch_lan_node("lan-1"));
  const json node = discovery::snapshot_lan_nodes()["lan-1"];
  EXPECT_EQ(node["status"], "online");
  EXPECT_NE(node["last_seen"], "long ago");
  EXPECT_EQ(node["port"], 9);
}

// With nothing in either list, this device's node is built from its own settings and address, so
// the UI always has at least one entry.
TEST_F(DeviceNodes, EmptyListsGiveTheSelfNodeAlone) {
  ASSERT_TRUE(config::set_vpn_ip("10.8.0.5").ok());
  const auto nodes = discovery::list_device_nodes();
  ASSERT_EQ(nodes.size(), 1u);
  const json& self = nodes[0];
  EXPECT_EQ(self["device_id"], self_id);
  EXPECT_EQ(self["hostname"], config::host_name());
  EXPECT_EQ(self["ip_address"], discovery::local_lan_address());
  EXPECT_EQ(self["port"], 8080);
  EXPECT_EQ(self["device_name"], config::effective_device_name());
  EXPECT_EQ(self["platform_type"], "Windows");
  EXPECT_TRUE(self["last_seen"].is_null());
  EXPECT_EQ(self["status"], "online");
  EXPECT_EQ(self["access_type"], "owned");
  EXPECT_EQ(self["is_self"], true);
  EXPECT_EQ(self["vpn_ip"], "10.8.0.5");
  // Having a VPN address does not change the transport of this device's own node. For another
  // device of the account it would give "vpn".
  EXPECT_EQ(self["transport"], "lan");
  // Together with the checks above, the count makes sure that no further field has slipped in.
  EXPECT_EQ(self.size(), 12u);
}

// Six account records and four LAN nodes become seven entries. The shared_folder record is
// skipped, which leaves five from the account, and only the LAN nodes "shared-only" and "lan-only"
// have ids that are not yet taken.
TEST_F(DeviceNodes, AccountAndLanNodesMergeByTheRules) {
  set_account({
      {{"device_id", self_id}, {"device_name", "zz me"}, {"vpn_ip", "10.9.9.9"}, {"ip_address", "192.168.1.2"}},
      {{"device_id", "acct-vpn"},
       {"device_name", "Beta"},
       {"vpn_ip", "10.8.0.2"},
       {"ip_address", "192.168.1.3"},
       {"port", 99999},
       {"platform", "linux"},
       {"last_seen", "t"},
       {"status", "offline"},
       {"access_type", "shared"}},
      {{"device_id", "acct-empty-vpn"}, {"device_name", "alpha"}, {"vpn_ip", ""}},
      {{"device_id", "acct-plain"}},
      {{"device_id", "shared-only"}, {"access_type", "shared_folder"}, {"device_name", "Hidden"}},
      {{"device_id", "acct-plain"}, {"device_name", "zdup"}},  // duplicates are not merged
  });
  // The account already lists this id, so its record wins and the name "LAN copy" appears nowhere
  // in the result.
  discovery::upsert_lan_node({{"device_id", "acct-vpn"}, {"device_name", "LAN copy"}});
  discovery::upsert_lan_node({{"device_id", "shared-only"}, {"device_name", "Seen on LAN"}});
  discovery::upsert_lan_node({{"device_id", self_id}, {"device_name", "me on LAN"}});
  discovery::upsert_lan_node({{"device_id", "lan-only"}, {"device_name", "Alpha"}});
  ASSERT_TRUE(config::set_vpn_ip("10.8.0.5").ok());

  const auto nodes = discovery::list_device_nodes();
  // Self first whatever its name; then by lower-cased name, then by id.
  EXPECT_EQ(ids(nodes), (std::vector<std::string>{self_id, "acct-empty-vpn", "lan-only", "acct-vpn", "shared-only",
                                                  "acct-plain", "acct-plain"}));

  const json& self = nodes[0];
  EXPECT_EQ(self["is_self"], true);
  EXPECT_EQ(self["device_name"], "zz me");
  EXPECT_EQ(self["vpn_ip"], "10.8.0.5");  // this device's own detection, not the list's
  EXPECT_EQ(self["transport"], "lan");

  // An account record has no hostname of its own, so the device name fills both fields. The list
  // shows port 99999 as received, although no connection address is built from it.
  const json* vpn = find(nodes, "acct-vpn");
  EXPECT_EQ(*vpn, (json{{"device_id", "acct-vpn"},
                        {"hostname", "Beta"},
                        {"ip_address", "192.168.1.3"},
                        {"port", 99999},
                        {"device_name", "Beta"},
                        {"platform_type", "linux"},
                        {"last_seen", "t"},
                        {"status", "offline"},
                        {"access_type", "shared"},
                        {"is_self", false},
                        {"vpn_ip", "10.8.0.2"},
                        {"transport", "vpn"}}));
  // An empty VPN address is passed on as empty text but does not count as a VPN, so the transport
  // is "lan". A missing address becomes null, as in acct-plain below.
  EXPECT_EQ((*find(nodes, "acct-empty-vpn"))["vpn_ip"], "");
  EXPECT_EQ((*find(nodes, "acct-empty-vpn"))["transport"], "lan");
  // Two entries share this id. The lookup gets the one without a name, because "unknown" sorts
  // before "zdup".
  const json* plain = find(nodes, "acct-plain");
  EXPECT_EQ(*plain, (json{{"device_id", "acct-plain"},
                          {"hostname", "Unknown"},
                          {"ip_address", "0.0.0.0"},
                          {"port", 8080},
                          {"device_name", "Unknown"},
                          {"platform_type", "Unknown"},
                          {"last_seen", nullptr},
                          {"status", "online"},
                          {"access_type", "owned"},
                          {"is_self", false},
                          {"vpn_ip", nullptr},
                          {"transport", "lan"}}));
  // The skipped shared_folder entry does not hide the LAN node of its id, which keeps the LAN-table form.
  const json* lan = find(nodes, "shared-only");
  EXPECT_EQ((*lan)["device_name"], "Seen on LAN");
  // Nodes from the LAN table carry no transport field, so a reader of the list must not expect it
  // in every entry.
  EXPECT_FALSE(lan->contains("transport"));
  // The LAN node registered under this device's id is in the table but never in the list.
  EXPECT_TRUE(discovery::snapshot_lan_nodes().contains(self_id));
}

// The key compares "is not self" first, then the lower-cased name, then the id. False sorts before
// true, which is what puts this device at the top.
TEST_F(DeviceNodes, SortKeyIgnoresLetterCaseAndFallsBackToTheId) {
  const std::vector<json> unsorted = {
      {{"device_id", "b"}, {"device_name", "alpha"}},
      {{"device_id", "a"}, {"device_name", "Alpha"}},
      {{"device_id", "c"}, {"device_name", "beta"}},
      {{"device_id", "d"}, {"device_name", "\xc3\x89mile"}},  // É sorts after every ASCII letter
      {{"device_id", "e"}},                                   // no name: the empty text
      {{"device_id", "s"}, {"device_name", "zzz"}, {"is_self", true}},
      {{"device_id", "t"}, {"device_name", "aaa"}, {"is_self", "true"}},  // not a boolean: not self
  };
  // Sorts a copy, because the key check below still picks a node by its place in the unsorted
  // list.
  std::vector<json> sorted = unsorted;
  std::stable_sort(sorted.begin(), sorted.end(), discovery::compare_device_nodes);
  // "s" leads as self although its name is "zzz", then comes the empty name of "e". "a" and "b"
  // are both "alpha" once lower-cased, so their ids decide.
  EXPECT_EQ(ids(sorted), (std::vector<std::string>{"s", "e", "t", "a", "b", "c", "d"}));
  EXPECT_EQ(discovery::device_sort_key(unsorted[3]), (discovery::DeviceSortKey{true, "\xc3\xa9mile", "d"}));
  // Lower-casing reaches beyond ASCII: the capital sigma (bytes ce a3) becomes the small one (cf
  // 83).
  EXPECT_EQ(discovery::unicode_lower("STRASSE \xce\xa3"), "strasse \xcf\x83");
}

// A missing or non-text name becomes "Device", but an empty one is kept. Without a text id there
// is no peer at all, and a node that is not an object gives nullopt too.
TEST(PeerDeviceFromNode, NameFallsBackOnlyWhenItIsNoText) {
  using discovery::PeerDevice;
  const std::vector<std::pair<json, std::optional<PeerDevice>>> cases = {
      {{{"device_id", "a"}, {"device_name", "Desk"}}, PeerDevice{"a", "Desk"}},
      {{{"device_id", "a"}, {"device_name", ""}}, PeerDevice{"a", ""}},
      {{{"device_id", "a"}}, PeerDevice{"a", "Device"}},
      {{{"device_id", "a"}, {"device_name", 3}}, PeerDevice{"a", "Device"}},
      {{{"device_id", 3}, {"device_name", "x"}}, std::nullopt},
      {{{"device_name", "x"}}, std::nullopt},
      {json::array(), std::nullopt},
  };
  for (const auto& [node, expected] : cases) EXPECT_EQ(discovery::peer_device_from_node(node), expected) << node;
}

}  // namespace
