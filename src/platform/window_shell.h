#pragma once
// The desktop window shell: one top-level window with a webview, a tray icon with a menu, and the event loop
// that runs them on the main thread. The GTK implementation exists only in builds with TESSARY_GUI, as a module
// opened when a display is named (platform/window_module.h); elsewhere open_display() is always false and the
// node runs server-only.
//
// Everything here is main-thread only, except WindowShell::request_exit, which any thread may call.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace tessary::platform {

struct WindowOptions {
  std::string label;
  std::string title;
  int width = 0;  // inner size, logical pixels
  int height = 0;
  std::string url;  // the page the webview loads
};

// Where the webview keeps what it writes: `data_dir` (local storage, IndexedDB) survives a cache reset,
// `cache_dir` is one of the folders the reset deletes.
struct WebviewStorage {
  std::filesystem::path data_dir;
  std::filesystem::path cache_dir;
};

// An icon as straight (not premultiplied) RGBA rows, top row first.
struct IconImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

struct ShellConfig {
  std::string identifier;  // reverse-domain application id; also names the tray item
  WindowOptions window;
  WebviewStorage storage;
  IconImage icon;
  std::filesystem::path icon_dir;  // the tray reads its icon from a file: written here
};

struct TrayMenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

struct TrayOptions {
  IconImage icon;
  std::string tooltip;
  std::vector<TrayMenuItem> items;
  // Called on the main thread with the id of the chosen item.
  std::function<void(std::string_view id)> on_menu;
};

class ShellWindow {
 public:
  virtual ~ShellWindow() = default;
  virtual Result<void> show() = 0;
  virtual Result<void> set_focus() = 0;
};

// A handle to the running application, as the setup hook and the tray menu see it.
class WindowShell {
 public:
  virtual ~WindowShell() = default;
  // Asks the event loop to end; the process then exits with `status`. False when the request could not be
  // handed to the loop.
  virtual bool request_exit(int status) = 0;
  // Releases what the shell holds outside the process (the tray icon) and ends the process at once.
  virtual void exit_now(int status) = 0;
  // The window with this label, or null when there is none (also after it was closed).
  virtual ShellWindow* find_window(std::string_view label) = 0;
  // Builds the tray icon with its menu and keeps it until the process ends.
  virtual Result<void> add_tray(const TrayOptions& tray) = 0;
};

using SetupHook = std::function<Result<void>(WindowShell&)>;

// Starts the toolkit on this (the main) thread when there is a display to start it on: DISPLAY or
// WAYLAND_DISPLAY is set, the window module loads and the toolkit accepts the display. A module that cannot be
// loaded is reported on the log, and counts as no display. False in builds without the window.
bool open_display();

// After open_display() succeeded: creates the window, calls `setup`, and runs the event loop until an exit
// request, the window closing (status 0) or SIGINT/SIGTERM (status 0). Returns the exit status, or the error of
// `setup`, which the caller treats as fatal.
Result<int> run_window_shell(const ShellConfig& config, const SetupHook& setup);

}  // namespace tessary::platform
