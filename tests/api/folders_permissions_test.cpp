/*
 * Checks how folder permissions are merged, shared with single devices, unshared and read back
 * through the HTTP routes. Each test first writes a folder record directly into the configuration,
 * including malformed ones, then calls a route and compares both the reply and what was stored.
 * Refusals and reads are held to a stricter rule: the configuration file's bytes must not change,
 * and nothing may be pushed.
 */
#include "files/folder_config.h"
#include "folders_fixture.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tessary;

namespace {

// Adds direct access to stored records, so that a test can start from shapes the routes themselves
// would refuse or repair.
class FolderPermissionsApi : public test::FoldersApi {
 protected:
  // Read while the fixture is constructed, before SetUp runs. It is the owner expected in stored
  // permissions, whatever a request names.
  std::string self = config::local_device_id();
  // Replaces one folder's record in the stored configuration.
  void store_folder(const std::string& id, const json& record) {
    // The whole record is assigned, not merged, so nothing from an earlier case in a loop survives
    // into the next.
    EXPECT_TRUE(files::update_folder_config(email, [&](json& doc) {
      doc["shared_folders"][id] = record;
      return true;
    }));
  }
  // A record without permissions gives JSON null here; use contains() on the record to tell an
  // absent member from a stored null.
  json permissions_of(const std::string& id) { return stored_folders()[id]["permissions"]; }
};

TEST_F(FolderPermissionsApi, SetPermissionsMergesIntoTheStoredPermissions) {
  // Every right is set to true, so a case that switches one off shows that the others were left
  // alone.
  const json base = {{"type", "shared"},     {"allowed_devices", {"dev-a"}}, {"can_upload", true},
                     {"can_download", true}, {"can_delete", true},           {"owner_device", self}};
  // One merge: what is stored, what is sent, and the exact permissions that must be both stored
  // and returned.
  struct Case {
    const char* label;
    json stored;  // the folder's permissions member; null: none
    json permissions;
    json expected;
  };
  // Copies base and overwrites whole top-level values. A list given here replaces base's list, the
  // same rule the route is expected to follow.
  auto with = [&](json change) {
    json out = base;
    for (const auto& [k, v] : change.items()) out[k] = v;
    return out;
  };
  // Keys absent from the request keep their stored value and given keys win, apart from two:
  // "public" becomes "account_wide", and the owner becomes this device even when both the stored
  // record and the request name another. A type sent as "shared" is kept with an empty device
  // list, unlike unsharing, which turns an emptied folder private.
  const std::vector<Case> cases = {
      {"public is stored as account_wide", base, {{"type", "public"}}, with({{"type", "account_wide"}})},
      {"type shared keeps an empty list empty",
       with({{"allowed_devices", json::array()}, {"type", "private"}}),
       {{"type", "shared"}},
       with({{"allowed_devices", json::array()}})},
      {"one right only", base, {{"can_delete", false}}, with({{"can_delete", false}})},
      {"the owner is always this device", with({{"owner_device", "old"}}), {{"owner_device", "someone-else"}}, base},
      {"a list replaces the whole list",
       base,
       {{"allowed_devices", {"dev-b", "dev-c"}}},
       with({{"allowed_devices", {"dev-b", "dev-c"}}})},
      {"other keys are kept", base, {{"read", false}}, with({{"read", false}})},
      {"no permissions given, none stored: defaults", nullptr, nullptr, files::default_folder_permissions()},
      {"not an object, stored not an object: defaults", "odd", "also odd", files::default_folder_permissions()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    json record = {{"name", "F"}, {"path", "/f"}};
    // Null means the member is left out of the record altogether, not stored as null. The request
    // body below treats it the same way.
    if (!c.stored.is_null()) record["permissions"] = c.stored;
    store_folder("f", record);
    json body = {{"folder_id", " f "}};
    if (!c.permissions.is_null()) body["permissions"] = c.permissions;
    const auto r = post("/api/folders/set-permissions", body);
    ASSERT_EQ(r.status, 200) << test::body_of(r);
    // The stored value is checked apart from the reply, so a route that answers correctly but
    // saves something else still fails.
    EXPECT_EQ(permissions_of("f"), c.expected);
    EXPECT_EQ(
        json_of(r),
        json({{"message", "Permissions updated successfully"}, {"permissions", c.expected}, {"status", "success"}}));
  }
}

TEST_F(FolderPermissionsApi, SetPermissionsRefusals) {
  store_folder("f", {{"name", "F"}, {"path", "/f"}, {"permissions", {{"type", "private"}}}});
  // The file's text is kept rather than the parsed document, so even a rewrite with different
  // formatting would be noticed.
  const std::string before = test::read_file(files::folder_config_path(email));
  // Types are matched with exact case and are not trimmed down to a default: an empty string is an
  // error, whereas leaving permissions out is allowed.
  for (const char* type : {"Private", "PUBLIC", "everyone", ""})
    expect_error(post("/api/folders/set-permissions", {{"folder_id", "f"}, {"permissions", {{"type", type}}}}), 400,
                 "Invalid permission type");
  // Checked before anything is looked up.
  expect_error(post("/api/folders/set-permissions", {{"folder_id", "nope"}, {"permissions", {{"type", "x"}}}}), 400,
               "Invalid permission type");
  EXPECT_EQ(test::read_file(files::folder_config_path(email)), before);
  // With no type to reject, the request reaches the folder lookup and gets 404, where the same id
  // with a bad type got 400.
  expect_error(post("/api/folders/set-permissions", {{"folder_id", "nope"}}), 404, "Folder not found");
  expect_error(post("/api/folders/set-permissions", {{"folder_id", "  "}}), 400, "Folder ID is required");
  EXPECT_TRUE(pushes().empty());

  // A record that is not an object (a hand-edited file) is refused, not crashed on.
  store_folder("odd", "text");
  expect_error(post("/api/folders/set-permissions", {{"folder_id", "odd"}}), 500, "Config error");
  expect_error(post("/api/folders/share-with-device", {{"folder_id", "odd"}, {"device_id", "d"}}), 500, "Config error");
}

TEST_F(FolderPermissionsApi, ShareAndUnshareWithDevices) {
  store_folder("f", {{"name", "F"}, {"path", "/f"}, {"permissions", files::default_folder_permissions()}});

  auto r = post("/api/folders/share-with-device", {{"folder_id", "f"}, {"device_id", "dev-a"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(
      json_of(r),
      json({{"allowed_devices", {"dev-a"}}, {"message", "Folder shared with device dev-a"}, {"status", "success"}}));
  // Sharing with a device sets the type as well as the list; the caller does not have to send it.
  EXPECT_EQ(permissions_of("f")["type"], "shared");

  // Again, with blanks around the id: nothing changes, but it is still saved, pushed and answered the same.
  stub.clear();
  r = post("/api/folders/share-with-device", {{"folder_id", "f"}, {"device_id", "  dev-a\t"}});
  EXPECT_EQ(
      json_of(r),
      json({{"allowed_devices", {"dev-a"}}, {"message", "Folder shared with device dev-a"}, {"status", "success"}}));
  // The stub was cleared just before, so this one push belongs to the repeated share. The list
  // still holds a single dev-a, as the trimmed id was recognised as already present.
  EXPECT_EQ(pushes(), std::vector<std::string>{"f"});

  ASSERT_EQ(post("/api/folders/share-with-device", {{"folder_id", "f"}, {"device_id", "dev-b"}}).status, 200);
  // New devices go to the end, so the order of sharing is kept.
  EXPECT_EQ(permissions_of("f")["allowed_devices"], json({"dev-a", "dev-b"}));

  // One device remains after this, so the type must stay "shared"; it turns private only when the
  // next call empties the list.
  r = post("/api/folders/unshare-with-device", {{"folder_id", "f"}, {"device_id", "dev-a"}});
  EXPECT_EQ(
      json_of(r),
      json({{"allowed_devices", {"dev-b"}}, {"message", "Folder unshared with device dev-a"}, {"status", "success"}}));
  EXPECT_EQ(permissions_of("f")["type"], "shared");
  post("/api/folders/unshare-with-device", {{"folder_id", "f"}, {"device_id", "dev-b"}});
  EXPECT_EQ(permissions_of("f")["type"], "private");  // the last device gone
  EXPECT_EQ(permissions_of("f")["allowed_devices"], json::array());

  // Both routes apply the same checks in the same order: blank ids first, then the folder lookup.
  // A device id of one blank is trimmed to nothing and counts as missing.
  for (const char* target : {"/api/folders/share-with-device", "/api/folders/unshare-with-device"}) {
    expect_error(post(target, {{"folder_id", "f"}, {"device_id", " "}}), 400, "Folder ID and Device ID required");
    expect_error(post(target, {{"folder_id", ""}, {"device_id", "d"}}), 400, "Folder ID and Device ID required");
    expect_error(post(target, {{"folder_id", "nope"}, {"device_id", "d"}}), 404, "Folder not found");
  }
}

TEST_F(FolderPermissionsApi, ShareAndUnshareOnUnusualRecords) {
  // Unsharing from an account-wide folder with an empty list makes it private.
  store_folder("wide", {{"path", "/w"}, {"permissions", files::default_folder_permissions()}});
  // Device x was not on the list. The type follows from the list being empty afterwards, not from
  // something having been removed.
  post("/api/folders/unshare-with-device", {{"folder_id", "wide"}, {"device_id", "x"}});
  EXPECT_EQ(permissions_of("wide")["type"], "private");

  // A folder without permissions: unshare creates none; share fills in the defaults first.
  store_folder("bare", {{"path", "/b"}});
  auto r = post("/api/folders/unshare-with-device", {{"folder_id", "bare"}, {"device_id", "x"}});
  EXPECT_EQ(json_of(r)["allowed_devices"], json::array());
  // Asked with contains(), because reading the member through operator[] would give null in either
  // case.
  EXPECT_FALSE(stored_folders()["bare"].contains("permissions"));
  post("/api/folders/share-with-device", {{"folder_id", "bare"}, {"device_id", "x"}});
  // Starts from the full defaults, since sharing must store every default member and not just the
  // type and the list.
  json expected = files::default_folder_permissions();
  expected["allowed_devices"] = {"x"};
  expected["type"] = "shared";
  EXPECT_EQ(permissions_of("bare"), expected);

  // A list stored as something else than an array is replaced when sharing.
  store_folder("odd", {{"path", "/o"}, {"permissions", {{"type", "private"}, {"allowed_devices", "dev-a"}}}});
  // The stored text "dev-a" is dropped, not turned into a first entry, so only dev-b is on the new
  // list.
  r = post("/api/folders/share-with-device", {{"folder_id", "odd"}, {"device_id", "dev-b"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(permissions_of("odd")["allowed_devices"], json({"dev-b"}));
}

TEST_F(FolderPermissionsApi, GetPermissions) {
  store_folder("bare", {{"path", "/b"}});
  // Taken after the folder is stored, so any difference later comes from the read itself.
  const std::string before = test::read_file(files::folder_config_path(email));
  auto r = get("/api/folders/permissions/bare");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json_of(r), json({{"permissions", files::default_folder_permissions()}, {"status", "success"}}));
  EXPECT_EQ(json_of(r)["permissions"]["owner_device"], self);
  EXPECT_EQ(test::read_file(files::folder_config_path(email)), before);  // the defaults are not saved

  store_folder("odd id", {{"path", "/o"}, {"permissions", {{"type", "weird"}}}});
  // The %20 is decoded to find "odd id". Stored permissions come back as they are: the unknown
  // type is not rejected and no defaults are added around it.
  r = get("/api/folders/permissions/odd%20id");
  EXPECT_EQ(json_of(r), json({{"permissions", {{"type", "weird"}}}, {"status", "success"}}));
  // This decodes to " bare", which differs from the stored "bare". The POST routes would have
  // trimmed it.
  expect_error(get("/api/folders/permissions/%20bare"), 404, "Folder not found");  // not trimmed
  expect_error(get("/api/folders/permissions/nope"), 404, "Folder not found");
  EXPECT_TRUE(pushes().empty());
}

}  // namespace
