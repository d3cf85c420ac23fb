// Share-list records and the permission-sync document: pure builders over the folder configuration.

#include <gtest/gtest.h>

#include "config/data_folders.h"
#include "files/folder_config.h"
#include "files/permission_sync.h"
#include "files/share_records.h"

using nlohmann::json;
using namespace tessary;

namespace {

// Feeds literal folder configurations and share lists to the builders in the files namespace and
// compares what comes back. The share tests go from the configured app shares to the local and
// remote entry lists, where the app flags and drive mappings are joined to a share by its name.
// The last test builds the permission-sync document for four folder ids, and shows where defaults,
// stored values and fallbacks come from.
TEST(ShareRecords, AppSharesByNameWithTheLaterFolderWinning) {
  // JSON objects keep their keys sorted, so "later" means the greater folder key: "b" is visited
  // after "a" however they are written here.
  const json config = {{"shared_folders",
                        {{"a", {{"smb_share_name", "Media"}, {"smb_read_only", true}, {"smb_private", true}}},
                         {"b", {{"smb_share_name", "Media"}, {"smb_read_only", false}}},
                         {"c", {{"smb_share_name", "Docs"}, {"smb_share_enabled", false}, {"smb_private", "yes"}}},
                         {"d", {{"smb_share_name", nullptr}}}}}};
  // Folder "b" replaces the whole entry of "a" rather than merging into it: it has no smb_private,
  // so the true from "a" is gone. "Docs" counts although its share is disabled, and the null name
  // of "d" yields nothing, which leaves two.
  const auto shares = files::collect_app_smb_shares(config);
  ASSERT_EQ(shares.size(), 2u);
  EXPECT_FALSE(shares.at("Media").read_only);
  EXPECT_FALSE(shares.at("Media").is_private);
  EXPECT_FALSE(shares.at("Docs").is_private);  // only JSON true counts
  EXPECT_TRUE(files::collect_app_smb_shares(json::array()).empty());
}

TEST(ShareRecords, LocalAndRemoteShareEntries) {
  const std::vector<files::LocalSmbShare> shares = {{"Media", "C:\\Media", false}, {"scratch", "", true}};
  // The app flags win over the share's own: "Media" is listed as writable above, yet its local
  // entry comes out read-only and private.
  const std::map<std::string, files::AppShareFlags> app = {{"Media", {true, true}}};
  // The mapped path is in upper case while the share is called "scratch", so the letter Z is found
  // only if the comparison ignores case.
  const std::map<std::string, std::string> mappings = {{"\\\\192.168.1.5\\SCRATCH", "Z"}};
  const json local = files::smb_share_entries(shares, "192.168.1.5", mappings, app);
  EXPECT_EQ(local, json::parse(R"([
    {"is_app": true, "mapped_letter": null, "name": "Media", "path": "C:\\Media", "private": true,
     "read_only": true, "unc": "\\\\192.168.1.5\\Media"},
    {"is_app": false, "mapped_letter": "Z", "name": "scratch", "path": "", "private": false,
     "read_only": true, "unc": "\\\\192.168.1.5\\scratch"}])"));
  // Remote entries take no app flags, so the same "Media" share keeps its own read_only value,
  // false.
  EXPECT_EQ(files::remote_smb_share_entries(shares, "10.0.0.2"), json::parse(R"([
    {"name": "Media", "read_only": false, "unc": "\\\\10.0.0.2\\Media"},
    {"name": "scratch", "read_only": true, "unc": "\\\\10.0.0.2\\scratch"}])"));
  EXPECT_EQ(files::smb_share_entries({}, "x", {}, {}), json::array());
  // Upper-casing can lengthen the text: the single letter ß becomes SS.
  EXPECT_EQ(files::unicode_upper("straße ünï"), "STRASSE ÜNÏ");
}

TEST(ShareRecords, HostsAndShortcutNames) {
  EXPECT_EQ(files::network_host_entries({"NAS", "laptop"}),
            json::parse(R"([{"name": "NAS", "unc": "\\\\NAS"}, {"name": "laptop", "unc": "\\\\laptop"}])"));
  EXPECT_EQ(files::network_host_entries({}), json::array());
  using P = std::optional<std::pair<std::string, std::string>>;
  // The pair holds the path first and the name second, the reverse of the order in the function's
  // name.
  EXPECT_EQ(files::folder_name_and_path({{"path", "/p"}, {"name", "Pics"}}), P({"/p", "Pics"}));
  EXPECT_EQ(files::folder_name_and_path({{"path", "/p"}}), P({"/p", "Folder"}));
  // An empty name is a stored value and stays; the "Folder" default stands in for a missing name.
  EXPECT_EQ(files::folder_name_and_path({{"path", "/p"}, {"name", ""}}), P({"/p", ""}));
  EXPECT_EQ(files::folder_name_and_path({{"name", "x"}}), std::nullopt);
}

TEST(PermissionSyncDocument, DefaultsAndStoredValues) {
  const json config = {
      {"shared_folders",
       {{"bare", json::object()},
        {"no_delete",
         {{"name", "N"},
          {"path", "/n"},
          {"is_default", true},
          {"password_protected", true},
          {"permissions", {{"type", "shared"}, {"allowed_devices", "dev-a"}, {"can_upload", "no"}, {"read", false}}}}},
        {"odd_permissions", {{"permissions", 5}}}}}};
  EXPECT_EQ(files::build_folder_permissions_sync(config, "missing", "me"), std::nullopt);

  const json bare = files::build_folder_permissions_sync(config, "bare", "me").value();
  // A folder without permissions gets the default set, whose owner is this node's own id, not the
  // "me" passed in. Stored permissions that name no owner take the passed id instead, as checked
  // further down.
  const std::string self = config::local_device_id();
  EXPECT_EQ(bare, json({{"device_id", "me"},
                        {"folder_id", "bare"},
                        {"folder_name", "Unknown"},
                        {"folder_path", ""},
                        {"is_default", false},
                        {"permissions",
                         {{"admin", true},
                          {"allowed_devices", json::array()},
                          {"can_delete", true},  // the default permissions allow deletion
                          {"can_download", true},
                          {"can_upload", true},
                          {"delete", true},
                          {"owner_device", self},
                          {"password_protected", false},
                          {"read", true},
                          {"type", "account_wide"},
                          {"write", true}}}}));

  const json stored = files::build_folder_permissions_sync(config, "no_delete", "me").value();
  EXPECT_EQ(stored["folder_name"], "N");
  EXPECT_EQ(stored["is_default"], true);
  const json& p = stored["permissions"];
  EXPECT_EQ(p["can_delete"], false);         // missing in stored permissions
  EXPECT_EQ(p["allowed_devices"], "dev-a");  // copied whatever its kind
  EXPECT_EQ(p["can_upload"], true);          // wrong kind counts as absent
  EXPECT_EQ(p["read"], false);
  EXPECT_EQ(p["owner_device"], "me");
  EXPECT_EQ(p["password_protected"], true);
  EXPECT_EQ(p["type"], "shared");

  // Permissions of the wrong kind are not treated like missing ones: the number 5 gives type
  // "private" and no deletion, where the bare folder got "account_wide" with deletion.
  const json odd = files::build_folder_permissions_sync(config, "odd_permissions", "me").value();
  EXPECT_EQ(odd["permissions"]["type"], "private");
  EXPECT_EQ(odd["permissions"]["can_delete"], false);
}

}  // namespace
