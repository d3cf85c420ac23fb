// QR scans on a real X display of the test's own: the screen scan across two monitors, and (in the window
// build) the clipboard scan of a running node.

#include <gtest/gtest.h>
#include <httplib.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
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
  ASSERT_TRUE(left->has_value());
  EXPECT_EQ((*left)->width, 1280u);
  EXPECT_EQ((*left)->height, 1024u);
  EXPECT_EQ((*left)->rgba[0], 255) << "white background, alpha 255";
  EXPECT_EQ((*left)->rgba[3], 255);

  auto found = wgqr::scan_screen_for_configs();
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(*found, (std::vector<std::string>{CONFIG_A, CONFIG_B}));

  // A display that cannot be reached: the monitors cannot be listed.
  home_.set_env("DISPLAY", ":4097");
  EXPECT_TRUE(wgqr::scan_screen_for_configs().error().starts_with("screen capture failed: "));
  home_.set_env("DISPLAY", std::nullopt);
  EXPECT_EQ(wgqr::scan_screen_for_configs().error(), "screen capture failed: no display");
}

// A display server of the test's own on a local socket: it greets every connection as a 640x480 TrueColor
// screen, answers the requests a connection makes by itself, and fails the first request with `opcode` (a
// QueryExtension only when it asks for `extension`) either with an X error (BadMatch) or by hanging up.
class FaultyDisplayServer {
 public:
  enum class Fault { Error, HangUp };

  FaultyDisplayServer(std::uint8_t opcode, std::string extension, Fault fault)
      : opcode_(opcode), extension_(std::move(extension)), fault_(fault) {
    ::mkdir("/tmp/.X11-unix", 01777);
    for (int n = 600 + ::getpid() % 300; n < 1000 && listener_ < 0; ++n) {
      const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
      if (::access(path.c_str(), F_OK) == 0) continue;
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 4) == 0) {
        listener_ = fd;
        path_ = path;
        display_ = ":" + std::to_string(n);
      } else {
        ::close(fd);
      }
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~FaultyDisplayServer() {
    stop_ = true;
    thread_.join();
    if (listener_ >= 0) ::close(listener_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& display() const { return display_; }

 private:
  static bool read_all(int fd, void* buf, std::size_t n) {
    auto* p = static_cast<char*>(buf);
    while (n > 0) {
      const ssize_t got = ::read(fd, p, n);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  static void put16(std::string& out, unsigned v) {
    out.append({static_cast<char>(v & 0xff), static_cast<char>(v >> 8)});
  }
  static void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xffff);
    put16(out, v >> 16);
  }
  static std::string setup_reply() {
    std::string d;
    put32(d, 1);                                // release
    put32(d, 0x200000);                         // resource id base
    put32(d, 0x1fffff);                         // resource id mask
    put32(d, 0);                                // motion buffer
    put16(d, 4);                                // vendor length
    put16(d, 0xffff);                           // maximum request length
    d.append({1, 1, 0, 0, 32, 32, 8, '\xff'});  // screens, formats, byte and bit order, scanline, keycodes
    d.append(4, '\0');                          //
    d += "fake";                                // vendor
    d.append({24, 32, 32, 0, 0, 0, 0, 0});      // format: depth 24, 32 bits per pixel
    put32(d, 0x100);                            // root window
    put32(d, 0x20);                             // colormap
    put32(d, 0xffffff);                         // white
    put32(d, 0);                                // black
    put32(d, 0);                                // input masks
    put16(d, 640), put16(d, 480), put16(d, 170), put16(d, 127), put16(d, 1), put16(d, 1);
    put32(d, 0x21);                       // root visual
    d.append({0, 0, 24, 1});              // backing stores, save unders, depth, depths
    d.append({24, 0, 1, 0, 0, 0, 0, 0});  // depth 24 with one visual
    put32(d, 0x21);
    d.append({4, 8, 0, 1});  // TrueColor, 8 bits, 256 entries
    put32(d, 0xff0000), put32(d, 0xff00), put32(d, 0xff), put32(d, 0);
    std::string reply = {1, 0};
    put16(reply, 11), put16(reply, 0), put16(reply, static_cast<unsigned>(d.size() / 4));
    return reply + d;
  }
  void connection(int fd) {
    unsigned char hello[12];
    if (!read_all(fd, hello, sizeof hello)) return;
    const unsigned name = hello[6] | hello[7] << 8, data = hello[8] | hello[9] << 8;
    std::string skip((name + 3) / 4 * 4 + (data + 3) / 4 * 4, '\0');
    if (!read_all(fd, skip.data(), skip.size())) return;
    const std::string setup = setup_reply();
    if (::write(fd, setup.data(), setup.size()) != static_cast<ssize_t>(setup.size())) return;
    for (unsigned seq = 1;; ++seq) {
      unsigned char head[4];
      if (!read_all(fd, head, sizeof head)) return;
      std::string body((head[2] | head[3] << 8) * 4u - 4u, '\0');
      if (!read_all(fd, body.data(), body.size())) return;
      std::string answer;
      // A QueryExtension names its extension: a 16-bit length, two unused bytes, then the name.
      const std::size_t named =
          body.size() >= 4 ? static_cast<unsigned char>(body[0]) | static_cast<unsigned char>(body[1]) << 8 : 0;
      const bool asked =
          named == extension_.size() && body.size() >= 4 + named && body.compare(4, named, extension_) == 0;
      if (head[0] == opcode_ && (opcode_ != 98 || asked)) {
        if (fault_ == Fault::HangUp) return;
        answer = {0, 8};  // BadMatch
        put16(answer, seq & 0xffff);
        answer.append(28, '\0');
        answer[10] = static_cast<char>(opcode_);
      } else if (head[0] == 16 || head[0] == 20 || head[0] == 43 || head[0] == 98) {
        // InternAtom, GetProperty, GetInputFocus, QueryExtension: nothing there.
        answer = {1, 0};
        put16(answer, seq & 0xffff);
        answer.append(28, '\0');
      }
      if (!answer.empty() && ::write(fd, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) return;
    }
  }
  void serve() {
    while (!stop_ && listener_ >= 0) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      connection(fd);
      ::close(fd);
    }
  }

  std::uint8_t opcode_;
  std::string extension_;
  Fault fault_;
  int listener_ = -1;
  std::string path_;
  std::string display_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(ScreenScanErrors, DisplayServerErrorsFailTheScanNotTheProcess) {
  constexpr std::uint8_t GET_IMAGE = 73, QUERY_EXTENSION = 98;
  struct Row {
    const char* label;
    std::uint8_t opcode;
    std::string extension;
    FaultyDisplayServer::Fault fault;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"capture refused", GET_IMAGE, "", FaultyDisplayServer::Fault::Error,
       "screen capture failed: BadMatch (invalid parameter attributes) (request 73)"},
      {"connection lost while capturing", GET_IMAGE, "", FaultyDisplayServer::Fault::HangUp,
       "screen capture failed: the connection to the display server was lost"},
      {"connection lost while listing the monitors", QUERY_EXTENSION, "RANDR", FaultyDisplayServer::Fault::HangUp,
       "screen capture failed: the connection to the display server was lost"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    test::TempHome home;
    FaultyDisplayServer server(r.opcode, r.extension, r.fault);
    ASSERT_FALSE(server.display().empty()) << "no free display number";
    home.set_env("DISPLAY", server.display());
    const auto found = wgqr::scan_screen_for_configs();
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error(), r.error);
  }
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

  // A snip whose small file holds a 20000 x 20000 picture: refused before it is decoded, so the node's memory
  // never comes near the size of the picture.
  const fs::path huge = home_.path() / "huge.png";
  test::write_blank_png(20000, 20000, huge);
  ASSERT_EQ(run({"xclip", "-display", name_, "-selection", "clipboard", "-t", "image/png", "-i", huge.string()}), 0);
  std::tie(status, body) = scan();
  EXPECT_EQ(status, 400) << node.log();
  EXPECT_EQ(body, (nlohmann::json{{"error", wgqr::NO_CLIPBOARD_IMAGE}}));
  const long peak = test::peak_rss_kib(node.pid());
  ASSERT_GT(peak, 0);
  EXPECT_LT(static_cast<std::size_t>(peak) * 1024, platform::MAX_DECODE_BYTES) << "peak " << peak / 1024 << " MiB";
}

#endif

}  // namespace
