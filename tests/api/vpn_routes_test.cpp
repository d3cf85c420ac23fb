// The /api/vpn/ routes through the router: who may call them, what the scans answer, and what an import saves
// and starts.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "access/callers.h"
#include "auth_fixture.h"
#include "command_standin.h"
#include "config/data_folders.h"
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

const std::string NO_NMCLI_MESSAGE =
    "Config saved. NetworkManager's command-line tool (nmcli) isn't installed \xE2\x80\x94 install NetworkManager, "
    "then import the saved .conf in your network settings and turn it on there.";
const std::string NOT_TAKEN_MESSAGE =
    "Config saved, but NetworkManager did not take it, so no tunnel was added. Import the saved .conf in your "
    "network settings, then turn it on there.";
std::string handed_over_message(const std::string& name, const std::string& uuid) {
  return "Config saved and handed to NetworkManager as \"" + name +
         "\". It stays off until you turn it on in your network settings (or: nmcli connection up uuid " + uuid +
         "). Heads-up: if the config routes all traffic (AllowedIPs 0.0.0.0/0) it can cut this computer off the "
         "network while it is on; use a split tunnel to avoid that.";
}

int mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

class VpnRoutes : public test::AuthFixture {
 protected:
  std::vector<std::string> shown;
  fs::path bin = home.path() / "bin";

  void SetUp() override {
    platform::set_opener_source([this](const std::string& target) {
      shown.push_back(target);
      return ok();
    });
    fs::create_directories(bin);
    home.set_env("PATH", bin.string() + ":/usr/bin:/bin");
  }
  void TearDown() override {
    platform::set_opener_source({});
    platform::set_screen_source({});
    platform::set_clipboard_image_source({});
    platform::set_open_file_dialog_source({});
    access::clear_ui_session_tokens();
  }
};

TEST_F(VpnRoutes, OnlyThisDevicesUi) {
  platform::set_screen_source(
      {[] { return Result<std::vector<platform::Monitor>>(std::vector<platform::Monitor>{}); }, {}});
  struct Row {
    const char* path;
    const char* denial;
  };
  const std::vector<Row> rows = {
      {"/api/vpn/scan-qr", "Screen scanning is only allowed from this device"},
      {"/api/vpn/scan-clipboard", "Scanning is only allowed from this device"},
      {"/api/vpn/scan-file", "Scanning is only allowed from this device"},
      {"/api/vpn/import", "Importing a VPN is only allowed from this device"},
  };
  access::add_ui_session_token("session-1");
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    const json body = {{"config", CONFIG}};
    auto refused = post(r.path, body, test::REMOTE_PEER);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(json_of(refused), (json{{"error", r.denial}}));
    refused = post(r.path, body, "::ffff:127.0.0.1");
    EXPECT_EQ(refused.status, 403) << "an IPv4-mapped loopback address is not this device";
    auto served = post(r.path, body, test::REMOTE_PEER, {{"x-session-token", "session-1"}});
    EXPECT_NE(served.status, 403);
    EXPECT_NE(post(r.path, body, "::1").status, 403);
  }
  // The body is read before the caller rule: a bad body is the reader's refusal even from another computer.
  test::Call bad = test::post_json("/api/vpn/import", "{\"name\":\"x\"}", test::REMOTE_PEER);
  EXPECT_EQ(call(bad).status, 422);
}

TEST_F(VpnRoutes, ImportSavesTheConfigUnderItsTunnelName) {
  const fs::path wg = config::data_dir() / "wg";
  struct Row {
    const char* label;
    json body;
    std::string name;
  };
  std::string crlf = CONFIG;
  for (std::size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2)) crlf.insert(at, "\r");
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
    EXPECT_EQ(json_of(reply), (json{{"status", "saved"},
                                    {"name", r.name},
                                    {"path", file.string()},
                                    {"wireguard_installed", false},
                                    {"opened", false},
                                    {"message", NO_NMCLI_MESSAGE}}));
    EXPECT_EQ(test::read_file(file), r.body["config"].get<std::string>());
    EXPECT_EQ(mode_of(file), 0600);
  }
  EXPECT_EQ(mode_of(wg), 0700);
  EXPECT_EQ(std::distance(fs::directory_iterator(wg), fs::directory_iterator()), 5) << "no stray files";
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back(), wg.string()) << "the folder is shown";
}

TEST_F(VpnRoutes, ImportHandsTheFileToNetworkManager) {
  test::CommandStandIn nm(home, {"nmcli"});
  const std::string home_uuid = "0f6c2c1e-1111-4222-8333-944455556666";
  const std::string first_uuid = "5d2d6b1c-aaaa-4bbb-8ccc-dddd0000eeee";
  const std::string second_uuid = "7e3e7c2d-aaaa-4bbb-8ccc-dddd1111ffff";
  auto added = [](const std::string& name, const std::string& uuid) {
    return "Connection '" + name + "' (" + uuid + ") successfully added.\n";
  };
  // The answer to the calls whose arguments hold `match`.
  auto on = [](const std::string& match, const std::string& out = "", int code = 0, bool keep = false) {
    test::StandInAnswer a;
    a.match = match;
    a.out = out;
    a.code = code;
    a.keep = keep;
    return a;
  };
  // The user's own profile "Home", then the first import, already hold the short names.
  nm.answer("nmcli", on("connection show", "Home\ntessary-192-168\n", 0, true));
  nm.answer("nmcli", on("import", added("tessary-192-168", first_uuid)));
  nm.answer("nmcli", on("modify", "", 0, true));
  nm.answer("nmcli", on("down", "", 0, true));

  const std::string first = test::wireguard_config("192.168.5.2/32");
  auto reply = post("/api/vpn/import", {{"config", first}});
  ASSERT_EQ(reply.status, 200);
  json j = json_of(reply);
  EXPECT_EQ(j["name"], "tessary-192-168-5-2");
  EXPECT_EQ(j["wireguard_installed"], true);
  EXPECT_EQ(j["opened"], true);
  // "tessary-192-168" is taken, so the interface gets a number; the profile is then named by its UUID only.
  EXPECT_EQ(j["message"], handed_over_message("tessary-192-1-2", first_uuid));
  const fs::path staged = config::data_dir() / "wg" / ".import" / "tessary-192-1-2.conf";
  auto calls = nm.calls_of("nmcli");
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"-g", "NAME", "connection", "show"}));
  EXPECT_EQ(calls[1].argv, (std::vector<std::string>{"connection", "import", "--temporary", "type", "wireguard", "file",
                                                     staged.string()}));
  ASSERT_EQ(calls[1].files.count(6), 1u);
  EXPECT_EQ(calls[1].files[6].bytes, first);
  EXPECT_EQ(calls[1].files[6].mode, "600") << "the copy holds the private key too";
  EXPECT_EQ(calls[2].argv,
            (std::vector<std::string>{"connection", "modify", "uuid", first_uuid, "connection.autoconnect", "no"}));
  EXPECT_EQ(calls[3].argv, (std::vector<std::string>{"connection", "down", "uuid", first_uuid}));
  EXPECT_FALSE(fs::exists(staged)) << "the copy is removed";
  EXPECT_TRUE(fs::exists(config::data_dir() / "wg" / "tessary-192-168-5-2.conf"));

  // What goes wrong on the way: the profile is never left behind able to start, and nothing else is touched.
  struct Row {
    const char* label;
    std::vector<test::StandInAnswer> answers;
    std::vector<std::vector<std::string>> after_import;  // the calls after the import, in order
  };
  const std::vector<Row> rows = {
      {"NetworkManager refuses the file", {on("import", "", 1)}, {}},
      {"no UUID printed", {on("import", "Connection added.\n")}, {}},
      {"autoconnect cannot be turned off",
       {on("import", added("office", second_uuid)), on("modify", "", 1), on("delete")},
       {{"connection", "modify", "uuid", second_uuid, "connection.autoconnect", "no"},
        {"connection", "delete", "uuid", second_uuid}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    fs::remove_all(home.path() / "standin");
    test::CommandStandIn failing(home, {"nmcli"});
    failing.answer("nmcli", on("connection show", "Home\n", 0, true));
    for (const auto& a : r.answers) failing.answer("nmcli", a);
    reply = post("/api/vpn/import", {{"config", CONFIG}, {"name", "office"}});
    ASSERT_EQ(reply.status, 200);
    j = json_of(reply);
    EXPECT_EQ(j["wireguard_installed"], true);
    EXPECT_EQ(j["opened"], false);
    EXPECT_EQ(j["message"], NOT_TAKEN_MESSAGE);
    EXPECT_TRUE(fs::exists(config::data_dir() / "wg" / "office.conf")) << "the file stays saved";
    calls = failing.calls_of("nmcli");
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[1].argv[1], "import");
    std::vector<std::vector<std::string>> after;
    for (std::size_t i = 2; i < calls.size(); ++i) after.push_back(calls[i].argv);
    EXPECT_EQ(after, r.after_import);
  }
}

TEST_F(VpnRoutes, ImportRefusals) {
  for (const char* text : {"[Interface]\nAddress = 10.0.0.2/32\n", "hello", ""}) {
    auto reply = post("/api/vpn/import", {{"config", text}});
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(json_of(reply), (json{{"error", "That doesn't look like a WireGuard config"}}));
  }
  EXPECT_FALSE(fs::exists(config::data_dir() / "wg")) << "nothing is created for a refused text";

  // A file where the folder should be.
  fs::create_directories(config::data_dir());
  test::write_file(config::data_dir() / "wg", "x");
  auto reply = post("/api/vpn/import", {{"config", CONFIG}});
  EXPECT_EQ(reply.status, 500);
  EXPECT_TRUE(json_of(reply)["error"].get<std::string>().starts_with("Could not create " +
                                                                     (config::data_dir() / "wg").string() + ": "));
  fs::remove(config::data_dir() / "wg");
  // A folder where the file should be.
  fs::create_directories(config::data_dir() / "wg" / "busy.conf");
  reply = post("/api/vpn/import", {{"config", CONFIG}, {"name", "busy"}});
  EXPECT_EQ(reply.status, 500);
  EXPECT_TRUE(json_of(reply)["error"].get<std::string>().starts_with("Could not save config: "));
}

TEST_F(VpnRoutes, Scans) {
  const auto a = test::qr_picture(CONFIG);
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
  EXPECT_EQ(json_of(r), (json{{"found", json::array()}, {"hint", wgqr::NO_QR_ON_SCREEN_HINT}}));
  EXPECT_EQ(std::string(wgqr::NO_QR_ON_SCREEN_HINT).size(), 86u);
  screen_has_code = true;
  r = post_empty("/api/vpn/scan-qr");
  ASSERT_EQ(r.status, 200);
  const json found = json_of(r);
  EXPECT_EQ(found["hint"], nullptr);
  ASSERT_EQ(found["found"].size(), 1u);
  EXPECT_EQ(found["found"][0], (json{{"address", "10.7.0.2/32"},
                                     {"allowed_ips", "0.0.0.0/0, ::/0"},
                                     {"config", CONFIG},
                                     {"dns", "1.1.1.1"},
                                     {"endpoint", "vpn.example.net:51820"},
                                     {"suggested_name", "tessary-10-7-0-2"}}));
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
  const std::string snip = test::read_file(home.path() / "snip.png");
  platform::set_clipboard_image_source([&] {
    return Result<platform::ClipboardImage>(platform::ClipboardImage{"png", {snip.begin(), snip.end()}});
  });
  r = post_empty("/api/vpn/scan-clipboard");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json_of(r)["found"].size(), 1u);
  EXPECT_FALSE(json_of(r).contains("hint"));

  // File: dismissed, picked, unreadable.
  std::optional<fs::path> pick;
  platform::set_open_file_dialog_source(
      [&](const std::string&, const std::string&, const std::vector<std::string>&) { return pick; });
  r = post_empty("/api/vpn/scan-file");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json_of(r), (json{{"cancelled", true}, {"found", json::array()}}));
  pick = home.path() / "code.png";
  test::write_qr_png(CONFIG, *pick);
  r = post_empty("/api/vpn/scan-file");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json_of(r)["cancelled"], false);
  EXPECT_EQ(json_of(r)["found"][0]["config"], CONFIG);
  pick = home.path() / "code.tiff";
  fs::copy_file(home.path() / "code.png", *pick);
  r = post_empty("/api/vpn/scan-file");
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(json_of(r)["error"].get<std::string>().starts_with("Couldn't read that image: "));
}

}  // namespace
