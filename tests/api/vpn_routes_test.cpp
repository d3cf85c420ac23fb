// The /api/vpn/ routes through the router: who may call them, what the scans answer, and what an import saves
// and starts.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "access/callers.h"
#include "auth_fixture.h"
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

const std::string FOUND_MESSAGE =
    "WireGuard opened. Click \"Import tunnel(s) from file\" and pick the highlighted .conf \xE2\x80\x94 it's added "
    "but stays OFF until you press Activate. Heads-up: if the config routes all traffic (AllowedIPs 0.0.0.0/0) it "
    "can drop this PC's internet when active; use a split tunnel in UniFi to avoid that.";
const std::string NOT_FOUND_MESSAGE =
    "Config saved. WireGuard for Windows isn't installed \xE2\x80\x94 install it from www.wireguard.com/install/, "
    "then Import the highlighted .conf and Activate.";

int mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

class VpnRoutes : public test::AuthFixture {
 protected:
  std::vector<std::string> shown;
  fs::path bin = home.path() / "bin";
  fs::path nmcli_record = home.path() / "nmcli-args";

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

  // NetworkManager's client as a stand-in: appends each call's arguments as one line (and, for an import, the
  // imported file's bytes and mode), then exits with `status`.
  void install_nmcli(int status = 0) {
    test::write_file(bin / "nmcli",
                     "#!/bin/sh\nout=\"" + nmcli_record.string() +
                         "\"\necho \"$*\" >> \"$out\"\n"
                         "if [ \"$2\" = import ]; then stat -c %a \"$6\" >> \"$out\"; cat \"$6\" >> \"$out\"; fi\n"
                         "exit " +
                         std::to_string(status) + "\n");
    ::chmod((bin / "nmcli").c_str(), 0755);
  }
  std::string nmcli_calls() { return fs::exists(nmcli_record) ? test::read_file(nmcli_record) : ""; }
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
                                    {"message", NOT_FOUND_MESSAGE}}));
    EXPECT_EQ(test::read_file(file), r.body["config"].get<std::string>());
    EXPECT_EQ(mode_of(file), 0600);
  }
  EXPECT_EQ(mode_of(wg), 0700);
  EXPECT_EQ(std::distance(fs::directory_iterator(wg), fs::directory_iterator()), 5) << "no stray files";
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back(), wg.string()) << "the folder is shown";
}

TEST_F(VpnRoutes, ImportHandsTheFileToNetworkManager) {
  install_nmcli();
  auto reply = post("/api/vpn/import", {{"config", CONFIG}});
  ASSERT_EQ(reply.status, 200);
  const json j = json_of(reply);
  EXPECT_EQ(j["name"], "tessary-10-7-0-2");
  EXPECT_EQ(j["wireguard_installed"], true);
  EXPECT_EQ(j["opened"], true);
  EXPECT_EQ(j["message"], FOUND_MESSAGE);
  // The interface name (15 characters at most) comes from the file name; the tunnel is left off.
  const fs::path staged = config::data_dir() / "wg" / ".import" / "tessary-10-7-0.conf";
  EXPECT_EQ(nmcli_calls(), "connection import type wireguard file " + staged.string() + "\n600\n" + CONFIG +
                               "connection modify id tessary-10-7-0 connection.autoconnect no\n"
                               "connection down id tessary-10-7-0\n");
  EXPECT_FALSE(fs::exists(staged)) << "the copy is removed";
  EXPECT_TRUE(fs::exists(config::data_dir() / "wg" / "tessary-10-7-0-2.conf"));

  // NetworkManager refusing the file: installed, not opened, the file stays saved.
  fs::remove(nmcli_record);
  install_nmcli(1);
  reply = post("/api/vpn/import", {{"config", CONFIG}, {"name", "office"}});
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(json_of(reply)["wireguard_installed"], true);
  EXPECT_EQ(json_of(reply)["opened"], false);
  EXPECT_EQ(nmcli_calls().find("modify"), std::string::npos);
  EXPECT_TRUE(fs::exists(config::data_dir() / "wg" / "office.conf"));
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
      [&](const platform::Monitor&) { return Result<RgbaImage>(screen_has_code ? a : test::blank_picture(64, 64)); },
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
  platform::set_clipboard_image_source([&] { return Result<RgbaImage>(a); });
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
