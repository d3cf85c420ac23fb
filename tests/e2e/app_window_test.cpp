// The node as a desktop program: its window on a virtual X display of the test's own, and server-only without
// a display.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "helper_process.h"
#include "node_launcher.h"
#include "temp_home.h"

#ifdef TESSARY_GUI
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#ifdef TESSARY_TEST_XTEST
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#endif
#endif

using namespace tessary;
namespace fs = std::filesystem;

namespace {

using test::find_program;
using test::Helper;

// ---------------------------------------------------------------------------------------------------------------
// Without a display.

TEST(ShellServerOnly, WithoutADisplayServesAndEndsCleanly) {
  // `display` is passed on as DISPLAY, and `signal` is the one that ends the node in that case.
  struct Case {
    const char* name;
    std::string display;
    int signal;
  };
  const std::vector<Case> cases = {
      {"no display, SIGTERM", "", SIGTERM},
      {"no display, SIGINT", "", SIGINT},
      // A display that cannot be opened counts as none.
      {"unreachable display, SIGTERM", ":4097", SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempHome home;
    const auto port = test::free_port();
    // A fresh home and a free port keep the cases independent of each other. The sign-in server
    // points at loopback, so the node has no outside server to reach.
    test::NodeProcess node(home.path() / "node", {{"TESSARY_BIND", "127.0.0.1"},
                                                  {"TESSARY_PORT", std::to_string(port)},
                                                  {"AUTH_SERVER_URL", "http://127.0.0.1:9"},
                                                  {"DISPLAY", c.display}});
    // Waited for before the first request: the node must have settled on running without a window,
    // and the request below is sent once, with no retry.
    ASSERT_TRUE(node.wait_for_log("[Tessary] no display: running server-only\n")) << node.log();

    httplib::Client client("127.0.0.1", port);
    const auto status = client.Get("/api/status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200);

    // The cache marker of this version was written at start.
    EXPECT_EQ(test::read_file(home.path() / "node" / ".config" / "Tessary" / "last_run_version"), "0.1.39");
    // Exit status 0 means that the signal was handled and led to an orderly end; a process killed
    // by it would not report 0.
    EXPECT_EQ(node.signal_and_wait(c.signal), 0) << node.log();
    // Looked for after the exit, so the search covers the shutdown as well as the start.
    EXPECT_EQ(node.log().find("warning: web server not ready"), std::string::npos) << node.log();
  }
}

// ---------------------------------------------------------------------------------------------------------------
// With a window, on a virtual X display.

#ifdef TESSARY_GUI

// The window build with a display named but no usable window module: it says why and runs server-only.
TEST(ShellServerOnly, WithoutItsWindowModuleTheWindowBuildRunsServerOnly) {
  // `cause` is a piece of the log line. For the broken module only the file name is fixed, because
  // the rest is the loader's own wording.
  struct Case {
    const char* name;
    std::optional<std::string> module_bytes;  // none: no file at all
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"no module next to the program", std::nullopt, "libtessary-window.so not found next to the program"},
      {"a module that is no shared object", "not an ELF file", "libtessary-window.so: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempHome home;
    // The module is looked up next to the program, so a copy of the binary in its own folder
    // controls what is found there.
    const fs::path alone = home.path() / "bin" / "tessary";
    fs::create_directories(alone.parent_path());
    fs::copy_file(test::node_binary(), alone);
    // Without bytes no file is written; with them the file exists but cannot be loaded.
    if (c.module_bytes) test::write_file(alone.parent_path() / "libtessary-window.so", *c.module_bytes);
    const auto port = test::free_port();
    // The last argument starts the copy instead of the usual binary. A display is named so that
    // the node gets as far as trying its window module.
    test::NodeProcess node(home.path() / "node",
                           {{"TESSARY_BIND", "127.0.0.1"},
                            {"TESSARY_PORT", std::to_string(port)},
                            {"AUTH_SERVER_URL", "http://127.0.0.1:9"},
                            {"DISPLAY", ":4097"}},
                           "", std::nullopt, alone);
    ASSERT_TRUE(node.wait_for_log("[Tessary] no display: running server-only\n")) << node.log();
    // Both the general line and the particular cause must be logged, since server-only alone would
    // look the same as a missing display.
    EXPECT_NE(node.log().find("[Tessary] the window module could not be loaded; "), std::string::npos) << node.log();
    EXPECT_NE(node.log().find(c.cause), std::string::npos) << node.log();
    httplib::Client client("127.0.0.1", port);
    const auto status = client.Get("/api/status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200);
    EXPECT_EQ(node.signal_and_wait(SIGTERM), 0) << node.log();
  }
}

// The defaults lie outside 0 to 255, so a pixel that could not be read never equals a real colour.
struct Rgb {
  int r = -1, g = -1, b = -1;
  bool operator==(const Rgb&) const = default;
};

// A second client on the node's display, which sees the node's windows from outside by X calls
// alone. Check ok() before using the other methods, since they use the connection without testing
// it.
class XClient {
 public:
  explicit XClient(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    // Xlib's default handler ends the process on an error such as a window that has just been
    // destroyed. With this one the failing call returns and the methods look at its result. The
    // handler applies to the whole process, not to this connection.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });  // windows may vanish while we look
  }
  ~XClient() {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }

  // The viewable top-level window of process `pid` titled `title`.
  std::optional<Window> find_window(pid_t pid, const std::string& title, std::chrono::seconds timeout) {
    // The list of windows is fetched anew on each round, because the window may not exist yet or
    // may not be shown.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      Window root_ret = 0, parent = 0;
      Window* children = nullptr;
      unsigned count = 0;
      std::optional<Window> found;
      // Looks at direct children of the root. That suffices because no window manager is started
      // here that would put a top-level window inside a frame.
      if (XQueryTree(dpy_, DefaultRootWindow(dpy_), &root_ret, &parent, &children, &count) != 0) {
        for (unsigned i = 0; i < count && !found; ++i) {
          XWindowAttributes attrs{};
          // A status of 0 means that the window vanished after the list was made; one that is not
          // mapped yet is left for a later round.
          if (XGetWindowAttributes(dpy_, children[i], &attrs) == 0 || attrs.map_state != IsViewable) continue;
          // The title tells the main window from a dialog of the same process, and the process id
          // keeps out windows of other programs.
          if (window_pid(children[i]) == pid && window_title(children[i]) == title) found = children[i];
        }
        // Xlib allocates the list and the caller must free it, also when nothing matched.
        if (children != nullptr) XFree(children);
      }
      if (found) return found;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }

  std::pair<int, int> size(Window w) {
    // Zeroed first, so a window that is gone gives 0 by 0 instead of leftover memory.
    XWindowAttributes attrs{};
    XGetWindowAttributes(dpy_, w, &attrs);
    return {attrs.width, attrs.height};
  }

  Rgb pixel(Window w, int x, int y) {
    // Fetches one pixel from the server. It fails for a window that is not viewable or a point
    // outside it, and the result is then the impossible default colour.
    XImage* image = XGetImage(dpy_, w, x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) return {};
    const unsigned long p = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    // Takes the pixel as 0xRRGGBB, which fits the 24-bit screen the fixture starts: 0x129a56 gives
    // 0x12, 0x9a and 0x56.
    return {static_cast<int>((p >> 16) & 0xff), static_cast<int>((p >> 8) & 0xff), static_cast<int>(p & 0xff)};
  }

  bool save_png(Window w, const fs::path& path) {
    const auto [width, height] = size(w);
    XImage* image = XGetImage(dpy_, w, 0, 0, width, height, AllPlanes, ZPixmap);
    if (image == nullptr) return false;
    // Three bytes a pixel with no padding between rows; the row length of width * 3 given to the
    // pixbuf below depends on that.
    std::vector<guchar> rgb(static_cast<std::size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const unsigned long p = XGetPixel(image, x, y);
        // With a width of 1200, pixel x = 2 in row y = 1 starts at byte (1200 + 2) * 3 = 3606.
        guchar* out = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
        out[0] = (p >> 16) & 0xff;
        out[1] = (p >> 8) & 0xff;
        out[2] = p & 0xff;
      }
    }
    XDestroyImage(image);
    // The pixbuf borrows the buffer and does not free it, so `rgb` must live until the pixbuf is
    // released.
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, width, height, width * 3, nullptr, nullptr);
    std::error_code ec;
    // An error is not reported here; without the folder the save fails and the method returns
    // false.
    fs::create_directories(path.parent_path(), ec);
    const bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr) == TRUE;
    g_object_unref(pixbuf);
    return saved;
  }

#ifdef TESSARY_TEST_XTEST
  // Alt and `key` typed on the real keyboard of the display, with the input focus on `w`.
  void type_with_alt(Window w, KeySym key) {
    // There is no window manager to hand out the focus, so it is set directly; typed keys go to
    // the window that has it.
    XSetInputFocus(dpy_, w, RevertToPointerRoot, CurrentTime);
    XSync(dpy_, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the focus change reaches the toolkit first
    // Key events carry the keycodes of this display's keyboard, so the symbols are translated
    // first.
    const KeyCode alt = XKeysymToKeycode(dpy_, XK_Alt_L);
    const KeyCode code = XKeysymToKeycode(dpy_, key);
    // Alt goes down first and comes up last, so the letter arrives with the modifier held. The
    // sync at the end makes the server take the events before the method returns.
    XTestFakeKeyEvent(dpy_, alt, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, code, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, code, False, CurrentTime);
    XTestFakeKeyEvent(dpy_, alt, False, CurrentTime);
    XSync(dpy_, False);
  }
#endif

  // What a window manager sends when the user clicks the close button.
  void close(Window w) {
    // Asks the program to close the window itself, so its own close handling runs. Destroying the
    // window or the connection from here would bypass that.
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = w;
    event.xclient.message_type = XInternAtom(dpy_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the event goes to the client that created the window, which is the
    // node.
    XSendEvent(dpy_, w, False, NoEventMask, &event);
    // Xlib queues requests, and no reply is awaited here, so without the flush the message could
    // stay in this process.
    XFlush(dpy_);
  }

 private:
  pid_t window_pid(Window w) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    pid_t pid = -1;
    // Asks for one 32-bit value. A window without the property keeps pid at -1, which matches no
    // process.
    if (XGetWindowProperty(dpy_, w, XInternAtom(dpy_, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type, &format,
                           &items, &after, &data) == Success &&
        data != nullptr && items == 1 && format == 32)
      pid = static_cast<pid_t>(*reinterpret_cast<long*>(data));
    if (data != nullptr) XFree(data);
    return pid;
  }

  std::string window_title(Window w) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::string title;
    // The length is counted in 32-bit units, so 256 reads up to 1024 bytes of title. A window
    // without the property gives an empty title.
    if (XGetWindowProperty(dpy_, w, XInternAtom(dpy_, "_NET_WM_NAME", False), 0, 256, False,
                           XInternAtom(dpy_, "UTF8_STRING", False), &type, &format, &items, &after, &data) == Success &&
        data != nullptr)
      title.assign(reinterpret_cast<char*>(data), items);
    if (data != nullptr) XFree(data);
    return title;
  }

  Display* dpy_;
};

// Gives each test its own X server and, where available, its own session bus. The nodes are locals
// of the test bodies and so end before these helpers do.
class ShellWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto xvfb = find_program("Xvfb");
    // A missing Xvfb skips the test, while one that is installed but does not start fails it.
    if (!xvfb) GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb): the window cannot be tested";
    // With -displayfd the server picks a free display number and writes it to the descriptor, so
    // parallel runs do not collide. -noreset keeps it from resetting when its last client leaves.
    // The depth of 24 is what the pixel reading relies on.
    display_.emplace(*xvfb, std::vector<std::string>{"-displayfd", "{fd}", "-screen", "0", "1920x1080x24", "-noreset",
                                                     "-nolisten", "tcp"});
    ASSERT_FALSE(display_->announced().empty()) << "Xvfb did not start";
    // The server announces the bare number; an announced 5 becomes the display name ":5".
    display_name_ = ":" + display_->announced();
    // The tray talks to the session bus; without one it only warns.
    if (const auto dbus = find_program("dbus-daemon"))
      bus_.emplace(*dbus, std::vector<std::string>{"--session", "--nofork", "--print-address={fd}"});
  }

  // GDK_BACKEND holds the toolkit to X11, so the window appears on the test's display even when
  // the tests run in a Wayland session.
  std::map<std::string, std::string> node_env(std::uint16_t port, const fs::path& webroot) const {
    std::map<std::string, std::string> env = {{"TESSARY_BIND", "127.0.0.1"},
                                              {"TESSARY_PORT", std::to_string(port)},
                                              {"TESSARY_WEBROOT", webroot.string()},
                                              {"AUTH_SERVER_URL", "http://127.0.0.1:9"},
                                              {"DISPLAY", display_name_},
                                              {"GDK_BACKEND", "x11"},
                                              {"NO_AT_BRIDGE", "1"}};
    // Set only when the bus came up; an empty address would be no use to the node.
    if (bus_ && !bus_->announced().empty()) env["DBUS_SESSION_BUS_ADDRESS"] = bus_->announced();
    return env;
  }

  std::optional<Helper> display_;
  std::optional<Helper> bus_;
  std::string display_name_;
};

// A page only this node serves: its colour on screen proves the window shows the node's own UI on the
// configured port.
constexpr Rgb PAGE_COLOUR{0x12, 0x9a, 0x56};
// It writes the address it was loaded from, for the screenshot; the pixel checked stays clear of the text.
const char* PAGE =
    "<!doctype html><html><head><title>node page</title><style>html,body{margin:0;height:100%;"
    "background:#129a56;color:#fff;font:24px sans-serif}p{margin:16px}</style></head>"
    "<body><p id=a></p><script>document.getElementById('a').textContent=location.href</script></body></html>";

TEST_F(ShellWindow, ShowsTheNodePageAndEndsWhenClosed) {
  test::TempHome home;
  const auto port = test::free_port();
  const fs::path webroot = home.path() / "web";
  // Written before the node starts, so the first load of the window already finds the page.
  test::write_file(webroot / "index.html", PAGE);
  const fs::path node_home = home.path() / "node";
  test::NodeProcess node(node_home, node_env(port, webroot));

  XClient x(display_name_);
  ASSERT_TRUE(x.ok());
  // The long limit allows for a slow start of the webview. The loop returns as soon as the window
  // is shown.
  const auto window = x.find_window(node.pid(), "Tessary", std::chrono::seconds(60));
  ASSERT_TRUE(window) << node.log();
  EXPECT_EQ(x.size(*window), (std::pair<int, int>{1200, 820}));

  // The window becomes visible before its page is drawn, so the colour is polled: 600 rounds of
  // 100 ms, about a minute at most. The start value matches no colour, so at least one pixel is
  // read.
  Rgb centre;
  for (int i = 0; i < 600 && centre != PAGE_COLOUR; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Inside the 1200 by 820 window and well below the line of text at the top of the page.
    centre = x.pixel(*window, 600, 600);
  }
  const fs::path shot = test::node_binary().parent_path() / "artefacts" / "main-window.png";
  // Taken before the colour is judged, so that a failure has a picture to show.
  EXPECT_TRUE(x.save_png(*window, shot)) << shot;
  EXPECT_EQ(centre, PAGE_COLOUR) << "the window does not show the node's page; screenshot: " << shot << "\n"
                                 << node.log();
  EXPECT_EQ(node.log().find("warning: web server not ready"), std::string::npos) << node.log();
  EXPECT_EQ(node.log().find("running server-only"), std::string::npos) << node.log();

  // The webview cached into our profile, where the cache reset finds it.
  const fs::path profile = node_home / ".local" / "share" / "com.tessary.desktop" / "webview";
  EXPECT_TRUE(fs::is_directory(profile / "Cache")) << profile;
  EXPECT_TRUE(fs::is_directory(profile / "Storage")) << profile;

  // Closing the only window ends the program with 0, although the tray icon is up.
  x.close(*window);
  EXPECT_EQ(node.wait_exit(std::chrono::seconds(20)), 0) << node.log();
}

TEST_F(ShellWindow, StopSignalEndsTheWindowedNodeWithZero) {
  test::TempHome home;
  const auto port = test::free_port();
  const fs::path webroot = home.path() / "web";
  test::write_file(webroot / "index.html", PAGE);
  test::NodeProcess node(home.path() / "node", node_env(port, webroot));
  XClient x(display_name_);
  ASSERT_TRUE(x.ok());
  // The signal must come once the window exists; sent earlier it would test the start and not the
  // running window.
  ASSERT_TRUE(x.find_window(node.pid(), "Tessary", std::chrono::seconds(60))) << node.log();
  // Here the stop has to end the window's main loop too, so it gets a longer limit of its own.
  EXPECT_EQ(node.signal_and_wait(SIGTERM, std::chrono::seconds(20)), 0) << node.log();
}

// POST /api/pick-folder while the window is up: the folder chooser opens on the node's display (built on the
// main thread while the request waits) and its answer is the request's answer.
TEST_F(ShellWindow, FolderPickerOpensOnTheWindowsDisplay) {
  test::TempHome home;
  const auto port = test::free_port();
  const fs::path webroot = home.path() / "web";
  test::write_file(webroot / "index.html", PAGE);
  const fs::path node_home = home.path() / "node";
  // The chooser opens in the download folder.
  const fs::path downloads = node_home / "picked here";
  fs::create_directories(downloads);
  // Written before the node is started, so that the setting is in place when the node reads it.
  test::write_file(node_home / ".tessary" / "desktop_settings.json",
                   nlohmann::json({{"download_dir", downloads.string()}}).dump());
  test::NodeProcess node(node_home, node_env(port, webroot));
  XClient x(display_name_);
  ASSERT_TRUE(x.ok());
  ASSERT_TRUE(x.find_window(node.pid(), "Tessary", std::chrono::seconds(60))) << node.log();

  // The request blocks until the dialog is answered, so it runs on a thread of its own while the
  // test handles the dialog. Port and title are captured by value because that thread outlives the
  // call to ask().
  auto ask = [port](const std::string& encoded_title) {
    return std::async(std::launch::async, [port, encoded_title] {
      httplib::Client client("127.0.0.1", port);
      // Longer than the 30 seconds the test waits for an answer. It also limits an early exit from
      // the test, because the future's destructor waits for the thread.
      client.set_read_timeout(40, 0);
      const auto r = client.Post("/api/pick-folder?title=" + encoded_title);
      // Status and body are joined so that one comparison covers both; a failed connection gives a
      // text that matches neither expectation.
      return r ? std::to_string(r->status) + " " + r->body : std::string("no answer");
    });
  };

  // Closed without a choice: no path.
  auto answer = ask("Pick%20one");
  // The title was sent encoded as "Pick%20one" and must appear decoded on the dialog, by which it
  // is found.
  auto dialog = x.find_window(node.pid(), "Pick one", std::chrono::seconds(30));
  ASSERT_TRUE(dialog) << node.log();
  // Still pending after 300 ms with the dialog open: the reply has not run ahead of the user's
  // choice.
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "the request must wait for the dialog";
  x.close(*dialog);
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // Closing without a choice is answered with 200 and a null path, not with an error.
  EXPECT_EQ(answer.get(), R"(200 {"path":null})");

#ifdef TESSARY_TEST_XTEST
  // "Select" (its mnemonic, Alt+S) with nothing selected takes the folder the chooser shows.
  answer = ask("Pick%20two");
  dialog = x.find_window(node.pid(), "Pick two", std::chrono::seconds(30));
  ASSERT_TRUE(dialog) << node.log();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let it finish drawing for the screenshot
  const fs::path shot = test::node_binary().parent_path() / "artefacts" / "folder-picker.png";
  EXPECT_TRUE(x.save_png(*dialog, shot)) << shot;
  // The mnemonic reaches the button without knowing where on the dialog it is drawn.
  x.type_with_alt(*dialog, XK_s);
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "screenshot: " << shot;
  // Built through the JSON library, so characters of the temporary path are escaped as in the
  // reply.
  const std::string chosen = "200 " + nlohmann::json({{"path", downloads.string()}}).dump();
  EXPECT_EQ(answer.get(), chosen);
#endif

  // The window is still there and the node still ends cleanly.
  EXPECT_EQ(node.signal_and_wait(SIGTERM, std::chrono::seconds(20)), 0) << node.log();
}

#else

// Carries the suite and test name of the windowed build, so the test is reported as skipped
// instead of missing. TEST is enough because the fixture is not compiled in this branch.
TEST(ShellWindow, ShowsTheNodePageAndEndsWhenClosed) {
  GTEST_SKIP() << "built without TESSARY_GUI: there is no window to test";
}

#endif

}  // namespace
