// The remote relays: the steps every /api/remote/:device_id/ route shares, and browsing another device's
// folders, network shares and files through a fake peer.

#include <gtest/gtest.h>

#include "access/callers.h"
#include "auth/account_session.h"
#include "remote/relay.h"
#include "remote_fixture.h"

using namespace tessary;
using nlohmann::json;
using test::PeerRequest;
using test::QueryList;

namespace {

// Calls the relay routes as the local UI would, while a fake peer plays the other device and a
// stub hands out access tokens. A test scripts the peer's answer, sends a local request, and then
// checks both ends: the reply the UI gets and what the peer and the stub recorded. Together the
// tests pin the order of the shared steps, which is caller check, device lookup, and only then
// token and peer call. The remaining tests pin how queries are translated and how peer replies are
// filtered or mapped.
class RemoteRelay : public test::RemoteRelayFixture {};

// Every relay route, called the way the UI calls it.
std::vector<test::Call> every_route(const std::string& device) {
  // The device id goes into the path as it stands, so callers pass ids that need no escaping.
  const std::string base = "/api/remote/" + device;
  const std::string form_type = test::multipart_content_type();
  const std::string form = test::multipart_form({{"file", std::string("a.txt"), "x"}});
  const std::string folder_form = test::multipart_form({{"files[]", std::string("d/a.txt"), "x"}});
  // The third value in the POST rows is the calling address, spelled out so that the headers and
  // the body can follow it. Those rows carry a well-formed form, so a refusal in a test comes from
  // the step under test and not from form parsing.
  return {
      {"GET", base + "/folders"},
      {"GET", base + "/smb-shares"},
      {"GET", base + "/files?folder_id=f1&subpath="},
      {"GET", base + "/files/a.txt?folder_id=f1&subpath="},
      {"GET", base + "/folders/docs/download?folder_id=f1&subpath="},
      {"DELETE", base + "/files/a.txt?folder_id=f1&subpath="},
      {"POST", base + "/upload", "127.0.0.1", {{"Content-Type", form_type}}, form},
      {"POST", base + "/upload-folder", "127.0.0.1", {{"Content-Type", form_type}}, folder_form},
  };
}

TEST_F(RemoteRelay, OnlyThisDevicesOwnUiMakesItCallAPeer) {
  // Requests the stub recorded before this point would spoil the check below that no token was
  // asked for.
  stub.clear();
  for (auto c : every_route(test::PEER_ID)) {
    SCOPED_TRACE(c.method + " " + c.target);
    // The loop variable is a copy, so each call can be given a foreign address. It carries no
    // session token, which leaves nothing to vouch for it.
    c.peer = test::REMOTE_PEER;
    const auto r = call(c);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(json_of(r), (json{{"error", "Local access only"}}));
  }
  // Empty logs on both sides show that the refusal comes before the token request, not just before
  // the peer call.
  EXPECT_TRUE(peer.requests().empty());
  EXPECT_TRUE(stub.requests_to("POST", "/api/access/token").empty());

  // A live UI session from another address is this device's user.
  access::add_ui_session_token("ui-session-1");
  peer.answer("GET", "/api/folders", 200, R"({"shared_folders":{}})");
  const auto r = get("/api/remote/" + std::string(test::PEER_ID) + "/folders", test::REMOTE_PEER,
                     {{"x-session-token", "ui-session-1"}});
  // The token list is not part of the fixture object, so it is emptied here before a later test
  // could find a live session in it.
  access::clear_ui_session_tokens();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(peer.requests().size(), 1u);
}

TEST_F(RemoteRelay, UnknownDeviceIsRefusedBeforeAnythingIsReadOrSent) {
  stub.clear();
  for (auto c : every_route("stranger")) {
    SCOPED_TRACE(c.method + " " + c.target);
    // Getting 404 for a body that is no valid form, rather than a complaint about the form, shows
    // that the device lookup comes before any parsing.
    if (c.method == "POST") c.body = "--not-the-boundary\r\ngarbage";  // never read
    const auto r = call(c);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(json_of(r), (json{{"error", "Device not found or offline"}}));
  }
  EXPECT_TRUE(peer.requests().empty());
  EXPECT_TRUE(stub.requests_to("POST", "/api/access/token").empty());
}

TEST_F(RemoteRelay, UnreachablePeerGivesTheLongExplanation) {
  // The same port is pinned for the device and passed to the expected text, because the
  // explanation depends on it.
  const auto port = static_cast<std::uint16_t>(test::closed_port());
  pin_devices({test::PEER_ID}, port);
  for (const auto& c : every_route(test::PEER_ID)) {
    SCOPED_TRACE(c.method + " " + c.target);
    const auto r = call(c);
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(json_of(r), (json{{"error", unreachable_text(port)}}));
  }
}

// Three of the eleven folders pass: public, account_wide, and shared with this device's id in the
// allowed list. A type that is missing, not a string or unknown hides the folder, so the filter
// closes by default. For example, g-no-type lists this device but is still dropped.
TEST_F(RemoteRelay, FoldersListOnlyWhatThePeerOpensToThisDevice) {
  const std::string self = config::local_device_id();
  // The odd rows test strictness. The number 42 in allowed_devices matches no id, "PEER-X" is not
  // this device, and the text "true" for password_protected does not count as the boolean.
  const json shared_folders = {
      {"zz-public",
       {{"name", "Z"}, {"path", "/z"}, {"password_protected", true}, {"permissions", {{"type", "public"}}}}},
      {"b-account", {{"name", "B"}, {"path", "/b"}, {"permissions", {{"type", "account_wide"}, {"extra", 1}}}}},
      {"a-shared-me",
       {{"path", "/a"},
        {"password_protected", "true"},
        {"permissions", {{"type", "shared"}, {"allowed_devices", {"other", self}}}}}},
      {"c-shared-case", {{"name", "C"}, {"permissions", {{"type", "shared"}, {"allowed_devices", {"PEER-X"}}}}}},
      {"d-shared-number", {{"name", "D"}, {"permissions", {{"type", "shared"}, {"allowed_devices", {42}}}}}},
      {"e-shared-none", {{"name", "E"}, {"permissions", {{"type", "shared"}}}}},
      {"f-private", {{"name", "F"}, {"permissions", {{"type", "private"}}}}},
      {"g-no-type", {{"name", "G"}, {"permissions", {{"allowed_devices", {self}}}}}},
      {"h-no-permissions", {{"name", "H"}}},
      {"i-type-number", {{"name", "I"}, {"permissions", {{"type", 1}}}}},
      {"j-unknown", {{"name", "J"}, {"permissions", {{"type", "everyone"}}}}},
  };
  peer.answer("GET", "/api/folders", 200, json{{"shared_folders", shared_folders}}.dump());
  const auto r = get("/api/remote/" + std::string(test::PEER_ID) + "/folders");
  ASSERT_EQ(r.status, 200) << r.body;
  // The order follows the folder ids, because a JSON object here keeps its keys sorted: zz-public
  // is written first above but comes last. A missing name becomes null, a missing or non-boolean
  // password_protected becomes false, and permissions are copied whole, including the unknown key
  // "extra".
  const json expected_folders = json::array({
      {{"folder_id", "a-shared-me"},
       {"name", nullptr},
       {"path", "/a"},
       {"password_protected", false},
       {"permissions", {{"type", "shared"}, {"allowed_devices", {"other", self}}}}},
      {{"folder_id", "b-account"},
       {"name", "B"},
       {"path", "/b"},
       {"password_protected", false},
       {"permissions", {{"type", "account_wide"}, {"extra", 1}}}},
      {{"folder_id", "zz-public"},
       {"name", "Z"},
       {"path", "/z"},
       {"password_protected", true},
       {"permissions", {{"type", "public"}}}},
  });
  EXPECT_EQ(json_of(r), (json{{"folders", expected_folders}, {"status", "success"}}));

  const auto sent = peer.requests_to("GET", "/api/folders");
  ASSERT_EQ(sent.size(), 1u);
  expect_peer_pairs(sent[0]);
  // Two pairs in all means the listing adds nothing to the pairs that peer calls carry anyway.
  EXPECT_EQ(sent[0].query.size(), 2u);
  EXPECT_EQ(sent[0].header("User-Agent"), "Tessary/1.0");
  const auto tokens = stub.requests_to("POST", "/api/access/token");
  ASSERT_FALSE(tokens.empty());
  // The last token request is the one to look at, since the stub was not cleared and may hold
  // earlier ones.
  EXPECT_EQ(json::parse(tokens.back().body)["target_device_id"], test::PEER_ID);
}

// The two routes treat a good reply differently. Folders are rebuilt into a list, so a missing or
// wrongly shaped shared_folders gives an empty one, while shares pass through as any valid JSON,
// even [1,2]. On both, a refusal by the peer becomes 502 and its own error text is not passed on.
TEST_F(RemoteRelay, FolderAndShareRepliesThatAreNotUsable) {
  struct Case {
    std::string route;
    int status;
    std::string body;
    int want_status;
    json want;
  };
  const json shares = {{"shares", json::array({{{"name", "Docs"}, {"unc", "\\\\pc\\Docs"}, {"read_only", false}}})}};
  const json empty_list = {{"folders", json::array()}, {"status", "success"}};
  const std::vector<Case> cases = {
      {"folders", 200, "{}", 200, empty_list},
      {"folders", 200, R"({"shared_folders":[{"permissions":{"type":"public"}}]})", 200, empty_list},
      {"folders", 201, R"({"shared_folders":{}})", 200, empty_list},
      {"folders", 401, R"({"error":"Access token required"})", 502, {{"error", "Remote device returned an error"}}},
      {"folders", 200, "<html>", 502, {{"error", "Bad response from device"}}},
      {"smb-shares", 200, shares.dump(), 200, shares},
      {"smb-shares", 200, R"({"shares":[]})", 200, {{"shares", json::array()}}},
      {"smb-shares", 200, "[1,2]", 200, json::array({1, 2})},
      {"smb-shares", 401, R"({"error":"no"})", 502, {{"error", "Remote device returned an error"}}},
      {"smb-shares", 501, R"({"error":"no"})", 502, {{"error", "Remote device returned an error"}}},
      {"smb-shares", 200, "", 502, {{"error", "Bad response from device"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route + " " + std::to_string(c.status) + " " + c.body);
    // The local name smb-shares maps to a different path on the peer. Each row replaces the answer
    // set by the row before it.
    peer.answer("GET", c.route == "folders" ? "/api/folders" : "/api/smb/shares-remote", c.status, c.body);
    const auto r = get("/api/remote/" + std::string(test::PEER_ID) + "/" + c.route);
    EXPECT_EQ(r.status, c.want_status);
    EXPECT_EQ(json_of(r), c.want);
  }
  const auto sent = peer.requests_to("GET", "/api/smb/shares-remote");
  ASSERT_FALSE(sent.empty());
  expect_peer_pairs(sent[0]);
  EXPECT_EQ(sent[0].query.size(), 2u);
}

// folder_id is renamed to folder, and values are decoded before they are sent on, so p%26q arrives
// as p&q. A parameter that is absent stays absent, one that is present but empty is sent empty,
// and an unknown one such as other=1 is dropped.
TEST_F(RemoteRelay, FilesSendTheLocalQueryAsThePeersPairs) {
  struct Case {
    std::string query;
    QueryList own;
  };
  const std::vector<Case> cases = {
      {"folder_id=f1&subpath=", {{"folder", "f1"}, {"subpath", ""}}},
      {"folder_id=f1&subpath=a/b&password=p%26q", {{"folder", "f1"}, {"subpath", "a/b"}, {"password", "p&q"}}},
      {"subpath=x", {{"subpath", "x"}}},
      {"password=", {{"password", ""}}},
      {"", {}},
      {"other=1&folder_id=", {{"folder", ""}}},
  };
  peer.answer("GET", "/api/files", 200, "[]");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // Only the recorded requests go; the answer scripted before the loop stays in force, so each
    // row can expect exactly one request.
    peer.clear();
    const auto r = get("/api/remote/" + std::string(test::PEER_ID) + "/files?" + c.query);
    ASSERT_EQ(r.status, 200);
    const auto sent = peer.requests_to("GET", "/api/files");
    ASSERT_EQ(sent.size(), 1u);
    expect_peer_pairs(sent[0]);
    EXPECT_EQ(sent[0].own_pairs(), c.own);
  }
  // A key given twice never reaches the handler.
  EXPECT_EQ(get("/api/remote/" + std::string(test::PEER_ID) + "/files?subpath=a&subpath=b").status, 400);
}

// Here the peer's error status is kept, unlike the folder and share lists, which turn it into 502.
// The UI can then tell a needed password (401) from a denied folder (403).
TEST_F(RemoteRelay, FilesMapThePeersAnswer) {
  const json entries = json::array({{{"name", "docs"}, {"type", "folder"}, {"size", 0}, {"modified", 1}},
                                    {{"name", "a.txt"}, {"type", "file"}, {"size", 3}, {"modified", 2}}});
  struct Case {
    int status;
    std::string body;
    int want_status;
    json want;
  };
  const auto listed = [](json files) { return json{{"files", std::move(files)}, {"status", "success"}}; };
  // A bare array and an object with a files array give the same reply, and other keys are dropped.
  // A files value that is not an array counts as empty. Even 204 is treated as a failure, although
  // its status is passed on.
  const std::vector<Case> cases = {
      {200, entries.dump(), 200, listed(entries)},
      {200, json{{"files", entries}, {"other", 1}}.dump(), 200, listed(entries)},
      {200, R"({"files":"x"})", 200, listed(json::array())},
      {200, "{}", 200, listed(json::array())},
      {200, "not json", 502, {{"error", "Bad response from device"}}},
      {401, R"({"error":"Not logged in"})", 401, {{"error", "Password required for this folder"}}},
      {403,
       R"({"error":"Access denied for this folder"})",
       403,
       {{"error", "Access denied - check folder permissions"}}},
      {404, R"({"error":"Folder not found"})", 404, {{"error", "Folder not found"}}},
      {400, R"({"error":"Invalid subpath: x"})", 400, {{"error", "Failed to fetch files from remote device"}}},
      {204, "", 204, {{"error", "Failed to fetch files from remote device"}}},
      {500, "oops", 500, {{"error", "Failed to fetch files from remote device"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    peer.answer("GET", "/api/files", c.status, c.body);
    const auto r = get("/api/remote/" + std::string(test::PEER_ID) + "/files?folder_id=f1&subpath=");
    EXPECT_EQ(r.status, c.want_status);
    EXPECT_EQ(json_of(r), c.want);
  }
}

TEST_F(RemoteRelay, SignedOutCallsCarryOnlyTheDeviceId) {
  peer.answer("GET", "/api/files", 200, "[]");
  // Removing the session file signs the device out, so it has to happen before the call.
  std::filesystem::remove(auth::account_session_path());
  const auto r = get("/api/remote/" + std::string(test::PEER_ID) + "/files?folder_id=f1");
  EXPECT_EQ(r.status, 200);
  const auto sent = peer.requests_to("GET", "/api/files");
  ASSERT_EQ(sent.size(), 1u);
  // The whole query is compared, not just the route's own pairs, so an extra pair of any kind
  // would fail the test.
  EXPECT_EQ(sent[0].query, (QueryList{{"device_id", config::local_device_id()}, {"folder", "f1"}}));
}

// The slash and the percent sign must be encoded too, or the peer would see two segments or decode
// the name differently. Non-ASCII text is encoded byte by byte: the two UTF-8 bytes of é become
// %C3%A9.
TEST(RemoteNames, OneSegmentEncoding) {
  EXPECT_EQ(remote::encode_path_segment("my file.txt"), "my%20file.txt");
  EXPECT_EQ(remote::encode_path_segment("a#b?c"), "a%23b%3Fc");
  EXPECT_EQ(remote::encode_path_segment("50%"), "50%25");
  EXPECT_EQ(remote::encode_path_segment("sub/x.txt"), "sub%2Fx.txt");
  EXPECT_EQ(remote::encode_path_segment("\xc3\xa9t\xc3\xa9.txt"), "%C3%A9t%C3%A9.txt");
  // Dots are left as they are by the encoding, so "." and ".." would still act as path steps, and
  // an empty name would leave no segment. Only these exact names are refused; longer runs of dots
  // are ordinary names.
  for (const char* name : {"", ".", ".."}) EXPECT_FALSE(remote::is_relayable_name(name)) << name;
  for (const char* name : {"...", ".a", "a..", "..a"}) EXPECT_TRUE(remote::is_relayable_name(name)) << name;
}

}  // namespace
