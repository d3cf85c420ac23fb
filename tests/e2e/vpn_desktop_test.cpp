// QR scans on a real X display of the test's own: the screen scan across two monitors, and (in the window
// build) the clipboard scan of a running node.

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "helper_process.h"
#include "node_launcher.h"
#include "platform/process.h"
#include "platform/screen_capture.h"
#include "qr_fixtures.h"
#include "temp_home.h"
#include "wgqr/qr_scan.h"

// Last: Xlib's macros (None, Status, …) would clash with the names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace fs = std::filesystem;
using namespace tessary;
using platform::RgbaImage;

namespace {

const std::string CONFIG_A = test::wireguard_config("10.7.0.2/32");
const std::string CONFIG_B = test::wireguard_config("10.7.0.3/32", "other.example.net:51820");

class VirtualDisplay : public ::testing::Test {
 protected:
  void start(const std::string& screen) {
    const auto xvfb = test::find_program("Xvfb");
    if (!xvfb) GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb)";
    display_.emplace(
        *xvfb, std::vector<std::string>{"-displayfd", "{fd}", "-screen", "0", screen, "-noreset", "-nolisten", "tcp"});
    ASSERT_FALSE(display_->announced().empty()) << "Xvfb did not start";
    name_ = ":" + display_->announced();
    home_.set_env("DISPLAY", name_);
  }
  int run(std::vector<std::string> argv) {
    auto r = platform::run_program(argv, std::chrono::seconds(30));
    return r.ok() ? *r : -1;
  }

  // Shows `picture` as the root window's background: what a capture of the screen sees.
  void show_on_root(const RgbaImage& picture) {
    dpy_ = XOpenDisplay(name_.c_str());
    ASSERT_NE(dpy_, nullptr);
    const int screen = DefaultScreen(dpy_);
    const Window root = RootWindow(dpy_, screen);
    Pixmap pixmap = XCreatePixmap(dpy_, root, picture.width, picture.height, DefaultDepth(dpy_, screen));
    std::vector<char> bgrx(picture.rgba.size());
    for (std::size_t i = 0; i < picture.rgba.size(); i += 4) {
      bgrx[i] = static_cast<char>(picture.rgba[i + 2]);
      bgrx[i + 1] = static_cast<char>(picture.rgba[i + 1]);
      bgrx[i + 2] = static_cast<char>(picture.rgba[i]);
      bgrx[i + 3] = 0;
    }
    XImage* image = XCreateImage(dpy_, DefaultVisual(dpy_, screen), DefaultDepth(dpy_, screen), ZPixmap, 0, bgrx.data(),
                                 picture.width, picture.height, 32, 0);
    ASSERT_NE(image, nullptr);
    XPutImage(dpy_, pixmap, DefaultGC(dpy_, screen), image, 0, 0, 0, 0, picture.width, picture.height);
    image->data = nullptr;  // ours
    XDestroyImage(image);
    XSetWindowBackgroundPixmap(dpy_, root, pixmap);
    XClearWindow(dpy_, root);
    XSync(dpy_, False);
  }

  void TearDown() override {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }

  test::TempHome home_;
  std::optional<test::Helper> display_;
  std::string name_;
  Display* dpy_ = nullptr;
};

TEST_F(VirtualDisplay, ScreenScanCoversEveryMonitor) {
  start("2560x1024x24");
  if (!test::find_program("xrandr")) GTEST_SKIP() << "xrandr is not installed (Debian package x11-xserver-utils)";
  // The left monitor takes over the screen's own output, so the automatic whole-screen monitor goes.
  ASSERT_EQ(run({"xrandr", "--display", name_, "--setmonitor", "left", "1280/339x1024/271+0+0", "screen"}), 0);
  ASSERT_EQ(run({"xrandr", "--display", name_, "--setmonitor", "right", "1280/339x1024/271+1280+0", "none"}), 0);

  auto monitors = platform::list_monitors();
  ASSERT_TRUE(monitors.ok()) << monitors.error();
  ASSERT_EQ(monitors->size(), 2u);
  EXPECT_EQ((*monitors)[0].name, "left");
  EXPECT_EQ((*monitors)[1].x, 1280);
  EXPECT_EQ((*monitors)[1].width, 1280u);

  // A on the left monitor; B and A again on the right one.
  auto screen = test::blank_picture(2560, 1024);
  test::paste(screen, test::qr_picture(CONFIG_A), 100, 100);
  test::paste(screen, test::qr_picture(CONFIG_B), 1400, 100);
  test::paste(screen, test::qr_picture(CONFIG_A), 1900, 500);
  show_on_root(screen);

  auto left = platform::capture_monitor((*monitors)[0]);
  ASSERT_TRUE(left.ok()) << left.error();
  EXPECT_EQ(left->width, 1280u);
  EXPECT_EQ(left->height, 1024u);
  EXPECT_EQ(left->rgba[0], 255) << "white background, alpha 255";
  EXPECT_EQ(left->rgba[3], 255);

  auto found = wgqr::scan_screen_for_configs();
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(*found, (std::vector<std::string>{CONFIG_A, CONFIG_B}));

  // A display that cannot be reached: the monitors cannot be listed.
  home_.set_env("DISPLAY", ":4097");
  EXPECT_TRUE(wgqr::scan_screen_for_configs().error().starts_with("screen capture failed: "));
  home_.set_env("DISPLAY", std::nullopt);
  EXPECT_EQ(wgqr::scan_screen_for_configs().error(), "screen capture failed: no display");
}

#ifdef TESSARY_GUI

TEST_F(VirtualDisplay, ClipboardScanOfARunningNode) {
  start("1920x1080x24");
  if (!test::find_program("xclip")) GTEST_SKIP() << "xclip is not installed (Debian package xclip)";
  std::optional<test::Helper> bus;
  if (const auto dbus = test::find_program("dbus-daemon"))
    bus.emplace(*dbus, std::vector<std::string>{"--session", "--nofork", "--print-address={fd}"});
  const auto port = test::free_port();
  std::map<std::string, std::string> env = {{"TESSARY_BIND", "127.0.0.1"},
                                            {"TESSARY_PORT", std::to_string(port)},
                                            {"AUTH_SERVER_URL", "http://127.0.0.1:9"},
                                            {"DISPLAY", name_},
                                            {"GDK_BACKEND", "x11"},
                                            {"NO_AT_BRIDGE", "1"}};
  if (bus && !bus->announced().empty()) env["DBUS_SESSION_BUS_ADDRESS"] = bus->announced();
  test::NodeProcess node(home_.path() / "node", env);

  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(30, 0);
  auto scan = [&]() -> std::pair<int, nlohmann::json> {
    for (int i = 0; i < 300; ++i) {
      if (auto r = client.Post("/api/vpn/scan-clipboard")) return {r->status, nlohmann::json::parse(r->body)};
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {0, nullptr};
  };

  // A snip of a QR code. The window shell installs the clipboard reader once its window is up, a moment
  // after the server answers: until then the node has no clipboard.
  const fs::path png = home_.path() / "snip.png";
  test::write_qr_png(CONFIG_A, png);
  ASSERT_EQ(run({"xclip", "-display", name_, "-selection", "clipboard", "-t", "image/png", "-i", png.string()}), 0);
  int status = 0;
  nlohmann::json body;
  for (int i = 0; i < 120 && status != 200; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    std::tie(status, body) = scan();
  }
  ASSERT_EQ(status, 200) << body << node.log();
  ASSERT_EQ(body["found"].size(), 1u);
  EXPECT_EQ(body["found"][0]["config"], CONFIG_A);
  EXPECT_EQ(body["found"][0]["suggested_name"], "tessary-10-7-0-2");

  // Text on the clipboard is no image.
  const fs::path text = home_.path() / "text.txt";
  test::write_file(text, CONFIG_A);
  ASSERT_EQ(run({"xclip", "-display", name_, "-selection", "clipboard", "-i", text.string()}), 0);
  std::tie(status, body) = scan();
  EXPECT_EQ(status, 400) << node.log();
  EXPECT_EQ(body, (nlohmann::json{{"error", wgqr::NO_CLIPBOARD_IMAGE}}));
  EXPECT_EQ(node.log().find("PrivateKey"), std::string::npos) << "a configuration never reaches the log";
}

#endif

}  // namespace
