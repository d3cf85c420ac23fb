// The /api/vpn/ routes through the router: who may call them, what the scans answer, and what an import saves
// and starts.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "access/callers.h"
#include "auth_fixture.h"
#include "command_standin.h"
#include "config/data_folders.h"
#include "network_manager_standin.h"
#include "platform/clipboard.h"
#include "platform/dialogs.h"
#include "platform/opener.h"
#include "platform/screen_capture.h"
#include "qr_fixtures.h"
#include "wgqr/handlers.h"

namespace fs = std::filesystem;
using namespace tessary;
using nlohmann::json;
using platform::RgbaImage;

namespace {

const std::string CONFIG = test::wireguard_config("10.7.0.2/32");

// Compared as a whole, so a change of wording in the handler must be repeated here. The three
// escaped bytes are the UTF-8 form of a long dash.
const std::string NO_NMCLI_MESSAGE =
    "Config saved. NetworkManager's command-line tool (nmcli) isn't installed \xE2\x80\x94 install NetworkManager, "
    "then import the saved .conf in your network settings and turn it on there.";
// Goes with nmcli present but no profile added. The tests pair it with wireguard_installed true
// and opened false.
const std::string NOT_TAKEN_MESSAGE =
    "Config saved, but NetworkManager did not take it, so no tunnel was added. Import the saved .conf in your "
    "network settings, then turn it on there.";
// Takes the connection id, which may be shorter than the name of the saved file, and a uuid that
// differs from one import to the next. Callers therefore read the uuid from the recorded call
// before they build the expected text.
std::string handed_over_message(const std::string& name, const std::string& uuid) {
  return "Config saved and handed to NetworkManager as \"" + name +
         "\". It stays off until you turn it on in your network settings (or: nmcli connection up uuid " + uuid +
         "). Heads-up: if the config routes all traffic (AllowedIPs 0.0.0.0/0) it can cut this computer off the "
         "network while it is on; use a split tunnel to avoid that.";
}

// Keeps the permission bits alone, so the file type does not disturb a comparison with 0600 or
// 0700. A path that cannot be read gives -1, which equals no real mode and fails the check.
int mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// Replaces the desktop's sources by functions of the test, so that routes can be driven without a
// screen, a clipboard or a dialog. Those sources are global to the process, hence the matching
// reset in TearDown.
class VpnRoutes : public test::AuthFixture {
 protected:
  // Targets passed to the opener, oldest first. The import test reads the last one.
  std::vector<std::string> shown;
  // Initialised from the base class's `home`, which is constructed before this member.
  fs::path bin = home.path() / "bin";

  void SetUp() override {
    // The function keeps a pointer to this fixture, so it must be taken out again before the
    // fixture is destroyed. It answers success without opening a window.
    platform::set_opener_source([this](const std::string& target) {
      shown.push_back(target);
      return ok();
    });
    fs::create_directories(bin);
    // The test's own folder comes first in the search, ahead of the system folders.
    home.set_env("PATH", bin.string() + ":/usr/bin:/bin");
  }
  // Several sources set in the tests capture locals by reference. These are gone once the test
  // body returns, so a source left in place would reach dead variables in the next test. The
  // tokens go too, or "session-1" would still admit a remote caller.
  void TearDown() override {
    platform::set_opener_source({});
    platform::set_screen_source({});
    platform::set_clipboard_image_source({});
    platform::set_open_file_dialog_source({});
    access::clear_ui_session_tokens();
  }
};

TEST_F(VpnRoutes, OnlyThisDevicesUi) {
  // An empty monitor list lets an admitted scan finish without a real display. The capture
  // function can stay empty because there is no monitor to capture.
  platform::set_screen_source(
      {[] { return Result<std::vector<platform::Monitor>>(std::vector<platform::Monitor>{}); }, {}});
  struct Row {
    const char* path;
    const char* denial;
  };
  // The refusal texts differ by route, so each row carries its own: the screen scan names the
  // screen, the other two scans share one sentence, and the import has another.
  const std::vector<Row> rows = {
      {"/api/vpn/scan-qr", "Screen scanning is only allowed from this device"},
      {"/api/vpn/scan-clipboard", "Scanning is only allowed from this device"},
      {"/api/vpn/scan-file", "Scanning is only allowed from this device"},
      {"/api/vpn/import", "Importing a VPN is only allowed from this device"},
  };
  access::add_ui_session_token("session-1");
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    // One body serves the four routes. The import needs "config" in it, since otherwise the body
    // reader would answer 422 before the caller rule was reached.
    const json body = {{"config", CONFIG}};
    auto refused = post(r.path, body, test::REMOTE_PEER);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(json_of(refused), (json{{"error", r.denial}}));
    refused = post(r.path, body, "::ffff:127.0.0.1");
    EXPECT_EQ(refused.status, 403) << "an IPv4-mapped loopback address is not this device";
    // Same peer and same body as the refused request; the token header is the one difference, so
    // it alone admits the caller.
    auto served = post(r.path, body, test::REMOTE_PEER, {{"x-session-token", "session-1"}});
    // Not 403 is as much as can be asked here: an admitted request may still fail for its own
    // reasons, as the clipboard scan does with 400 when there is no image.
    EXPECT_NE(served.status, 403);
    // Plain IPv6 loopback needs no token, unlike the mapped IPv4 form above.
    EXPECT_NE(post(r.path, body, "::1").status, 403);
  }
  // The body is read before the caller rule: a bad body is the reader's refusal even from another computer.
  test::Call bad = test::post_json("/api/vpn/import", "{\"name\":\"x\"}", test::REMOTE_PEER);
  EXPECT_EQ(call(bad).status, 422);
}

TEST_F(VpnRoutes, ImportSavesTheConfigUnderItsTunnelName) {
  const fs::path wg = config::data_dir() / "wg";
  // `name` is the file stem expected after cleaning, and also the name the reply must report.
  struct Row {
    const char* label;
    json body;
    std::string name;
  };
  std::string crlf = CONFIG;
  // Turns LF into CRLF in place. After the insert the newline sits at `at + 1`, so the search goes
  // on from `at + 2`; starting earlier would find the same newline again and never end. For
  // "a\nb\n" the first hit is 1, the text becomes "a\r\nb\n", and the next hit is 4.
  for (std::size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2)) crlf.insert(at, "\r");
  // A missing name and a null one both fall back to the suggestion, while an empty string counts
  // as given and cleans to plain "tessary". The order matters for the last two rows: the second
  // "crlf" must find the first one's file and overwrite it.
  const std::vector<Row> rows = {
      {"suggested name", {{"config", CONFIG}}, "tessary-10-7-0-2"},
      {"null name", {{"config", CONFIG}, {"name", nullptr}}, "tessary-10-7-0-2"},
      {"empty name", {{"config", CONFIG}, {"name", ""}}, "tessary"},
      {"cleaned name", {{"config", CONFIG}, {"name", "My Tunnel!"}}, "My-Tunnel"},
      {"no way out of the folder", {{"config", CONFIG}, {"name", "../../.bashrc"}}, "bashrc"},
      {"CRLF kept", {{"config", crlf}, {"name", "crlf"}}, "crlf"},
      {"same name again replaces", {{"config", crlf + "# v2\n"}, {"name", "crlf"}}, "crlf"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    auto reply = post("/api/vpn/import", r.body);
    ASSERT_EQ(reply.status, 200) << test::body_of(reply);
    const fs::path file = wg / (r.name + ".conf");
    // The whole object is compared, so an added or dropped field fails as well as a wrong value.
    EXPECT_EQ(json_of(reply), (json{{"status", "saved"},
                                    {"name", r.name},
                                    {"path", file.string()},
                                    {"wireguard_installed", false},
                                    {"opened", false},
                                    {"message", NO_NMCLI_MESSAGE}}));
    // Byte for byte: the CRLF rows show that line endings are not normalised on the way to disk.
    EXPECT_EQ(test::read_file(file), r.body["config"].get<std::string>());
    // The file holds a private key, so group and others get no access. The row that replaces a
    // file must end with the same mode.
    EXPECT_EQ(mode_of(file), 0600);
  }
  EXPECT_EQ(mode_of(wg), 0700);
  // Seven imports give five files: two rows share "tessary-10-7-0-2" and two share "crlf". A
  // leftover temporary file would raise the count.
  EXPECT_EQ(std::distance(fs::directory_iterator(wg), fs::directory_iterator()), 5) << "no stray files";
  ASSERT_FALSE(shown.empty());
  // Only the last target is checked; the opener gets the folder, not the .conf file.
  EXPECT_EQ(shown.back(), wg.string()) << "the folder is shown";
}

// One value as the stand-in records it: its bus type and its value.
json typed(const char* type, json value) { return {{"type", type}, {"value", std::move(value)}}; }

TEST_F(VpnRoutes, ImportHandsTheFileToNetworkManager) {
  // nmcli only has to be there (it is how the user turns the tunnel on); the import itself never runs it.
  test::CommandStandIn nmcli(home, {"nmcli"});
  // Must be up before the first import. Where it cannot run, the test is skipped with its reason
  // instead of failing.
  test::NetworkManagerStandIn nm(home);
  if (!nm.trouble().empty()) GTEST_SKIP() << nm.trouble();
  const std::string settings_path = "/org/freedesktop/NetworkManager/Settings";
  const std::string private_key = "yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=";
  const std::string peer_key = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
  const std::string shared_key = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=";
  const std::string second_peer_key = "QkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkI=";
  // Covers the conversions in one text: addresses of both families, one without a prefix, a
  // hexadecimal mark, a search domain among the DNS servers, a repeated AllowedIPs line, a peer
  // with the optional keys and one without, and a PostUp command that must be dropped.
  const std::string first =
      "[Interface]\n"
      "PrivateKey = " +
      private_key +
      "\n"
      "Address = 192.168.5.2/24, fd00:5::2\n"
      "ListenPort = 51000\n"
      "FwMark = 0x1234\n"
      "MTU = 1380\n"
      "DNS = 192.168.5.1, fd00:5::1, lan.example\n"
      "PostUp = touch /tmp/tessary-must-never-run\n"
      "\n"
      "[Peer]\n"
      "PublicKey = " +
      peer_key +
      "\n"
      "PresharedKey = " +
      shared_key +
      "\n"
      "AllowedIPs = 0.0.0.0/0\n"
      "AllowedIPs = ::/0\n"
      "Endpoint = vpn.example.net:51820\n"
      "PersistentKeepalive = 25\n"
      "\n"
      "[Peer]\n"
      "PublicKey = " +
      second_peer_key +
      "\n"
      "AllowedIPs = 10.9.0.0/16\n";
  // No name is sent, so both the file name and the connection name come from the first address.
  auto reply = post("/api/vpn/import", {{"config", first}});
  ASSERT_EQ(reply.status, 200) << test::body_of(reply);
  json j = json_of(reply);
  EXPECT_EQ(j["name"], "tessary-192-168-5-2");
  EXPECT_EQ(j["wireguard_installed"], true);
  EXPECT_EQ(j["opened"], true);
  // The existing profiles are listed and read first, because the new connection name must not
  // collide with one in use.
  EXPECT_EQ(nm.calls(), (std::vector<std::string>{"ListConnections " + settings_path,
                                                  std::string("GetSettings ") + test::NetworkManagerStandIn::HOME_PATH,
                                                  "AddConnection2 " + settings_path}))
      << "one call adds the profile; nothing else is asked of NetworkManager";
  auto added = nm.additions();
  ASSERT_EQ(added.size(), 1u);
  // Generated during the import, so it is taken from the recorded call; the reply's message must
  // then quote the same one.
  const std::string uuid = added[0]["settings"]["connection"]["uuid"]["value"].get<std::string>();
  // A Linux interface name holds at most 15 characters. "tessary-192-168-5-2" has 19, so the
  // connection gets the first 15, "tessary-192-168", while the file keeps the full name.
  EXPECT_EQ(j["message"], handed_over_message("tessary-192-168", uuid));
  // Two bits: 0x01 stores the profile on disk and 0x20 keeps it from being activated by
  // autoconnect.
  EXPECT_EQ(added[0]["flags"], 0x21) << "saved to disk, autoconnect blocked";
  EXPECT_EQ(added[0]["args"], json::object());
  const json settings = added[0]["settings"];
  // Id and interface name are the same short name. Autoconnect is off in the profile itself,
  // besides the flag of the call.
  EXPECT_EQ(settings["connection"], (json{{"id", typed("s", "tessary-192-168")},
                                          {"uuid", typed("s", uuid)},
                                          {"type", typed("s", "wireguard")},
                                          {"interface-name", typed("s", "tessary-192-168")},
                                          {"autoconnect", typed("b", false)}}));
  // The two AllowedIPs lines of the first peer become one list in their order. The second peer has
  // no endpoint, shared key or keepalive, and those keys must be absent, not empty or zero.
  EXPECT_EQ(settings["wireguard"],
            (json{{"private-key", typed("s", private_key)},
                  {"listen-port", typed("u", 51000)},
                  {"fwmark", typed("u", 0x1234)},
                  {"mtu", typed("u", 1380)},
                  {"peers", typed("aa{sv}", json::array({
                                                {{"public-key", typed("s", peer_key)},
                                                 {"preshared-key", typed("s", shared_key)},
                                                 {"preshared-key-flags", typed("u", 0)},
                                                 {"endpoint", typed("s", "vpn.example.net:51820")},
                                                 {"allowed-ips", typed("as", {"0.0.0.0/0", "::/0"})},
                                                 {"persistent-keepalive", typed("u", 25)}},
                                                {{"public-key", typed("s", second_peer_key)},
                                                 {"allowed-ips", typed("as", {"10.9.0.0/16"})}},
                                            }))}}));
  EXPECT_EQ(
      settings["ipv4"],
      (json{{"method", typed("s", "manual")},
            {"address-data",
             typed("aa{sv}", json::array({{{"address", typed("s", "192.168.5.2")}, {"prefix", typed("u", 24)}}}))},
            {"dns", typed("au", {htonl(0xC0A80501)})},  // 192.168.5.1, its bytes in wire order
            {"dns-search", typed("as", {"lan.example"})}}));
  // "fd00:5::2" came without a prefix and so counts as a single host, 128. The server fd00:5::1 is
  // sent as its 16 bytes: fd 00 00 05, eleven zeros, then 01.
  EXPECT_EQ(settings["ipv6"],
            (json{{"method", typed("s", "manual")},
                  {"address-data",
                   typed("aa{sv}", json::array({{{"address", typed("s", "fd00:5::2")}, {"prefix", typed("u", 128)}}}))},
                  {"dns", typed("aay", {{0xfd, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}})}}));
  // Just the four groups checked above, so nothing of PostUp or another unsupported line slipped
  // in under a further key.
  EXPECT_EQ(settings.size(), 4u);
  // Had the PostUp line been run, this file would exist.
  EXPECT_FALSE(fs::exists("/tmp/tessary-must-never-run"));
  EXPECT_TRUE(nmcli.calls_of("nmcli").empty()) << "no key on a command line, no step after the import";
  EXPECT_TRUE(fs::exists(config::data_dir() / "wg" / "tessary-192-168-5-2.conf"));
  EXPECT_FALSE(fs::exists(config::data_dir() / "wg" / ".import")) << "no copy of the file is staged";

  // The first import now holds the short name, so the next one of that network gets a number; a family without
  // addresses is off.
  reply = post("/api/vpn/import", {{"config", test::wireguard_config("192.168.5.3/32")}});
  ASSERT_EQ(reply.status, 200);
  added = nm.additions();
  ASSERT_EQ(added.size(), 2u);
  // Cutting "tessary-192-168-5-3" gives the taken "tessary-192-168". The suffix "-2" must fit
  // within the 15 characters too, so the base is cut to 13, "tessary-192-1", before it is added.
  EXPECT_EQ(added[1]["settings"]["connection"]["id"], typed("s", "tessary-192-1-2"));
  EXPECT_EQ(added[1]["settings"]["connection"]["interface-name"], typed("s", "tessary-192-1-2"));
  EXPECT_EQ(added[1]["settings"]["ipv6"], (json{{"method", typed("s", "disabled")}}));
  EXPECT_EQ(added[1]["flags"], 0x21);
  const std::string second_uuid = added[1]["settings"]["connection"]["uuid"]["value"].get<std::string>();
  EXPECT_NE(second_uuid, uuid);
  EXPECT_EQ(json_of(reply)["message"], handed_over_message("tessary-192-1-2", second_uuid));
  const auto calls = nm.calls();
  // Three calls from the first import and four from this one; the extra call reads the profile
  // that the first import added, so the comparison below starts at index 3.
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(calls.begin() + 3, calls.end()),
            (std::vector<std::string>{"ListConnections " + settings_path,
                                      std::string("GetSettings ") + test::NetworkManagerStandIn::HOME_PATH,
                                      "GetSettings " + settings_path + "/2", "AddConnection2 " + settings_path}))
      << "\"Home\" is only read";
  EXPECT_TRUE(nmcli.calls_of("nmcli").empty());

  // What goes wrong on the way: the reply says so, the file stays saved, and NetworkManager is left as it was.
  using Mode = test::NetworkManagerStandIn::Mode;
  // The defaults describe a reachable bus and an attempted add, so a row spells out only where it
  // departs from them.
  struct Row {
    const char* label;
    Mode mode;
    std::string config;
    bool bus = true;        // false: the bus address leads nowhere
    bool attempted = true;  // whether NetworkManager was asked to add the profile
  };
  // The last row is good enough to be saved as a file but has an invalid peer key, so it must be
  // stopped before the add call although NetworkManager would answer.
  const std::vector<Row> rows = {
      {"NetworkManager refuses the profile", Mode::refuses, CONFIG},
      {"nothing answers for NetworkManager", Mode::absent, CONFIG, true, false},
      {"no system bus", Mode::absent, CONFIG, false, false},
      {"a configuration NetworkManager could not take", Mode::answers,
       "[Interface]\nPrivateKey = " + private_key + "\n[Peer]\nPublicKey = not-a-key\n", true, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    test::NetworkManagerStandIn failing(home, r.mode);
    if (!failing.trouble().empty()) GTEST_SKIP() << failing.trouble();
    if (!r.bus) home.set_env("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (home.path() / "no-bus").string());
    testing::internal::CaptureStderr();
    reply = post("/api/vpn/import", {{"config", r.config}, {"name", "office"}});
    // Fetched before the first assertion: an early return with the capture still running would
    // swallow later output and break the next capture.
    const std::string log = testing::internal::GetCapturedStderr();
    // Saving is what the request promises, so a failed hand-over is told in the message and not by
    // the status.
    ASSERT_EQ(reply.status, 200);
    j = json_of(reply);
    // This field follows the presence of nmcli, not whether NetworkManager answers; `opened` tells
    // whether the profile was added.
    EXPECT_EQ(j["wireguard_installed"], true);
    EXPECT_EQ(j["opened"], false);
    EXPECT_EQ(j["message"], NOT_TAKEN_MESSAGE);
    EXPECT_TRUE(fs::exists(config::data_dir() / "wg" / "office.conf")) << "the file stays saved";
    EXPECT_FALSE(fs::exists(config::data_dir() / "wg" / ".import"));
    // A refused attempt is recorded as well, hence 1 for the first row.
    EXPECT_EQ(failing.additions().size(), r.attempted ? 1u : 0u);
    // A list of what is permitted: a call to activate, change or delete a connection would fail
    // here in whichever row it came.
    for (const auto& call : failing.calls())
      EXPECT_TRUE(call.starts_with("ListConnections ") || call.starts_with("GetSettings ") ||
                  call.starts_with("AddConnection2 "))
          << call;
    EXPECT_EQ(log.find(private_key), std::string::npos) << "the key never reaches the log";
    EXPECT_TRUE(nmcli.calls_of("nmcli").empty());
  }
}

TEST_F(VpnRoutes, ImportRefusals) {
  // The first text has an [Interface] section but no private key, so the heading alone is not
  // enough to be accepted.
  for (const char* text : {"[Interface]\nAddress = 10.0.0.2/32\n", "hello", ""}) {
    auto reply = post("/api/vpn/import", {{"config", text}});
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(json_of(reply), (json{{"error", "That doesn't look like a WireGuard config"}}));
  }
  // The text is judged before the folder is made, so a refusal leaves no trace on disk.
  EXPECT_FALSE(fs::exists(config::data_dir() / "wg")) << "nothing is created for a refused text";

  // A file where the folder should be.
  fs::create_directories(config::data_dir());
  // A plain file of that name makes creating the folder fail, which stands for an unusable data
  // folder.
  test::write_file(config::data_dir() / "wg", "x");
  auto reply = post("/api/vpn/import", {{"config", CONFIG}});
  EXPECT_EQ(reply.status, 500);
  // Compared by prefix, since the rest is the system's own wording of the error.
  EXPECT_TRUE(json_of(reply)["error"].get<std::string>().starts_with("Could not create " +
                                                                     (config::data_dir() / "wg").string() + ": "));
  // The plain file must go first, or the folder for the next case could not be created.
  fs::remove(config::data_dir() / "wg");
  // A folder where the file should be.
  fs::create_directories(config::data_dir() / "wg" / "busy.conf");
  // The name "busy" leads to busy.conf, which is a directory here, so the folder step succeeds and
  // the failure comes from writing the file.
  reply = post("/api/vpn/import", {{"config", CONFIG}, {"name", "busy"}});
  EXPECT_EQ(reply.status, 500);
  EXPECT_TRUE(json_of(reply)["error"].get<std::string>().starts_with("Could not save config: "));
}

TEST_F(VpnRoutes, Scans) {
  const auto a = test::qr_picture(CONFIG);
  // Captured by reference below, so flipping it changes what the same source returns at the next
  // scan.
  bool screen_has_code = false;
  platform::set_screen_source({
      [] {
        return Result<std::vector<platform::Monitor>>(std::vector<platform::Monitor>{{"m", 0, 0, 1, 1}});
      },
      [&](const platform::Monitor&) {
        return platform::MonitorCapture(std::optional<RgbaImage>(screen_has_code ? a : test::blank_picture(64, 64)));
      },
  });
  auto r = post_empty("/api/vpn/scan-qr");
  ASSERT_EQ(r.status, 200);
  // A screen without a code is a normal result: status 200, an empty list and a hint for the user.
  EXPECT_EQ(json_of(r), (json{{"found", json::array()}, {"hint", wgqr::NO_QR_ON_SCREEN_HINT}}));
  // The check above compares the hint with its own constant and would pass after a change of text;
  // the length in bytes catches that.
  EXPECT_EQ(std::string(wgqr::NO_QR_ON_SCREEN_HINT).size(), 86u);
  screen_has_code = true;
  r = post_empty("/api/vpn/scan-qr");
  ASSERT_EQ(r.status, 200);
  const json found = json_of(r);
  // The hint stays in the reply as null when something was found.
  EXPECT_EQ(found["hint"], nullptr);
  ASSERT_EQ(found["found"].size(), 1u);
  // The scan returns the fields for display next to the untouched config text, which can be posted
  // to the import as it is.
  EXPECT_EQ(found["found"][0], (json{{"address", "10.7.0.2/32"},
                                     {"allowed_ips", "0.0.0.0/0, ::/0"},
                                     {"config", CONFIG},
                                     {"dns", "1.1.1.1"},
                                     {"endpoint", "vpn.example.net:51820"},
                                     {"suggested_name", "tessary-10-7-0-2"}}));
  // A source that returns an error and one that throws, tested next, both give 500 but with
  // different prefixes.
  platform::set_screen_source({[] { return Result<std::vector<platform::Monitor>>(error("no display")); }, {}});
  r = post_empty("/api/vpn/scan-qr");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(json_of(r), (json{{"error", "screen capture failed: no display"}}));
  platform::set_screen_source(
      {[]() -> Result<std::vector<platform::Monitor>> { throw std::runtime_error("boom"); }, {}});
  r = post_empty("/api/vpn/scan-qr");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(json_of(r), (json{{"error", "scan task failed: boom"}}));

  // Clipboard: none on a server-only node, an image elsewhere.
  r = post_empty("/api/vpn/scan-clipboard");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json_of(r), (json{{"error", "No image on the clipboard. Snip the QR first (Win+Shift+S), then scan."}}));
  test::write_qr_png(CONFIG, home.path() / "snip.png");
  // Read as raw bytes, since the clipboard source hands over an encoded PNG and not decoded
  // pixels. `snip` must outlive the source, which captures it by reference.
  const std::string snip = test::read_file(home.path() / "snip.png");
  platform::set_clipboard_image_source([&] {
    return Result<platform::ClipboardImage>(platform::ClipboardImage{"png", {snip.begin(), snip.end()}});
  });
  r = post_empty("/api/vpn/scan-clipboard");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json_of(r)["found"].size(), 1u);
  // Unlike the screen scan, this reply has no hint key at all.
  EXPECT_FALSE(json_of(r).contains("hint"));

  // File: dismissed, picked, unreadable.
  std::optional<fs::path> pick;
  platform::set_open_file_dialog_source(
      [&](const std::string&, const std::string&, const std::vector<std::string>&) { return pick; });
  r = post_empty("/api/vpn/scan-file");
  ASSERT_EQ(r.status, 200);
  // Dismissing the dialog is not an error; the flag tells it apart from a picture without codes.
  EXPECT_EQ(json_of(r), (json{{"cancelled", true}, {"found", json::array()}}));
  pick = home.path() / "code.png";
  test::write_qr_png(CONFIG, *pick);
  r = post_empty("/api/vpn/scan-file");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json_of(r)["cancelled"], false);
  EXPECT_EQ(json_of(r)["found"][0]["config"], CONFIG);
  pick = home.path() / "code.tiff";
  // The same bytes have just been decoded as code.png, so the changed extension alone leads to the
  // refusal.
  fs::copy_file(home.path() / "code.png", *pick);
  r = post_empty("/api/vpn/scan-file");
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(json_of(r)["error"].get<std::string>().starts_with("Couldn't read that image: "));
}

}  // namespace
