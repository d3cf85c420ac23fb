// The window shell on GTK 3, WebKitGTK 4.1 and ayatana-appindicator. GTK is touched only on the main thread:
// other threads reach it through g_idle_add.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <system_error>

#include "platform/clipboard.h"
#include "platform/dialogs.h"
#include "platform/file_chooser_gtk.h"
#include "platform/gtk_main_thread.h"
#include "platform/window_module.h"
#include "platform/window_shell.h"

namespace fs = std::filesystem;

namespace tessary::platform {

namespace {

// Exceptions must not unwind through GTK's C frames: a throwing callback is a bug, handled like any crash.
template <class F>
void guarded(F&& body) noexcept {
  try {
    body();
  } catch (...) {
    std::terminate();
  }
}

// Gives up one reference and does not destroy the object outright: what GTK or WebKit has
// referenced for itself lives on after the GRef is gone.
struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <class T>
using GRef = std::unique_ptr<T, GObjectUnref>;

// Consumes the error: the message is copied out before the GError is freed, so the caller must not
// touch `err` afterwards. A null error yields the fallback text.
std::string take_error(GError* err) {
  std::string text = err != nullptr && err->message != nullptr ? err->message : "unknown error";
  if (err != nullptr) g_error_free(err);
  return text;
}

// Returns a pixbuf the caller owns, or null when the image is empty or its byte count does not fit
// its size: 32 x 32 needs exactly 4096 bytes.
GRef<GdkPixbuf> make_pixbuf(const IconImage& icon) {
  // The sign tests come first, because a negative size cast to size_t would wrap to a huge number.
  // The exact length matters since GdkPixbuf reads height rows of width * 4 bytes from the buffer.
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4)
    return nullptr;
  // g_bytes_new copies the pixels, so the pixbuf does not depend on `icon` staying alive. The
  // pixbuf holds its own reference to the bytes, which is why ours is dropped right after.
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
  g_bytes_unref(bytes);
  return GRef<GdkPixbuf>(pixbuf);
}

// The window the folder picker stands on; main thread only.
GtkWindow* dialog_parent = nullptr;

// Borrows the GTK window and never frees it. GtkShell deletes this handle when the window is
// destroyed, so a pointer got from find_window must not be kept beyond that.
class GtkMainWindow : public ShellWindow {
 public:
  explicit GtkMainWindow(GtkWindow* window) : window_(window) {}

  Result<void> show() override {
    gtk_widget_show(GTK_WIDGET(window_));
    gtk_window_deiconify(window_);
    return ok();
  }

  Result<void> set_focus() override {
    // A present without the time of the user's click may be refused by the window manager's focus-stealing
    // prevention; outside an event, ask the X server for the current time.
    guint32 when = gtk_get_current_event_time();
#ifdef GDK_WINDOWING_X11
    // The GDK window is null until the widget is realized, and a build with X11 support can still
    // run on Wayland; in both cases the time stays GDK_CURRENT_TIME.
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window_));
    if (when == GDK_CURRENT_TIME && gdk_window != nullptr && GDK_IS_X11_WINDOW(gdk_window))
      when = gdk_x11_get_server_time(gdk_window);
#endif
    gtk_window_present_with_time(window_, when);
    return ok();
  }

 private:
  GtkWindow* window_;
};

// Owns the tray indicator and the window handle, while GTK owns the window itself. The signal
// handlers and idle requests carry its plain address, so it must stay in place and outlive the
// event loop.
class GtkShell : public WindowShell {
 public:
  explicit GtkShell(const ShellConfig& config) : config_(config) {}

  ~GtkShell() override {
    if (indicator_ != nullptr) g_object_unref(indicator_);
  }

  // Runs before the setup hook, so that find_window and the dialog parent already work inside the
  // hook.
  Result<void> create_window() {
    const WindowOptions& options = config_.window;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
    // An unusable icon is no error here: the window just goes without one. GTK takes its own
    // reference, so the pixbuf may go at the end of this statement.
    if (auto pixbuf = make_pixbuf(config_.icon)) gtk_window_set_icon(GTK_WINDOW(window), pixbuf.get());

    // The webview writes only into our folders, so the cache reset at start-up reaches everything it caches.
    std::error_code ec;
    fs::create_directories(config_.storage.data_dir, ec);
    fs::create_directories(config_.storage.cache_dir, ec);
    // The context keeps a reference to the data manager and the view one to the context, so both
    // local references can be dropped when this method returns.
    GRef<WebKitWebsiteDataManager> data(
        webkit_website_data_manager_new("base-data-directory", config_.storage.data_dir.c_str(), "base-cache-directory",
                                        config_.storage.cache_dir.c_str(), nullptr));
    GRef<WebKitWebContext> context(webkit_web_context_new_with_website_data_manager(data.get()));
    GtkWidget* view = webkit_web_view_new_with_context(context.get());
    gtk_container_add(GTK_CONTAINER(window), view);

    // The unary plus turns the captureless lambda into a plain function pointer, which G_CALLBACK
    // can cast; the shell therefore travels as user data.
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       guarded([&] { static_cast<GtkShell*>(self)->on_window_destroyed(); });
                     }),
                     this);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), options.url.c_str());
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(view);

    window_ = GTK_WINDOW(window);
    dialog_parent = window_;
    handle_ = std::make_unique<GtkMainWindow>(window_);
    return ok();
  }

  // May be called from any thread: it only queues a request, and quit() runs later on the main
  // thread. True means queued, not that the loop has ended.
  bool request_exit(int status) override {
    struct Request {
      GtkShell* shell;
      int status;
    };
    auto* request = new Request{this, status};
    const guint id = g_idle_add_full(
        G_PRIORITY_HIGH_IDLE,
        +[](gpointer data) -> gboolean {
          guarded([&] {
            auto* r = static_cast<Request*>(data);
            r->shell->quit(r->status);
          });
          // Removing the source runs the destroy function below, which frees the request; the
          // callback must not delete it as well.
          return G_SOURCE_REMOVE;
        },
        request, +[](gpointer data) { delete static_cast<Request*>(data); });
    return id != 0;
  }

  // std::_Exit runs no destructors or atexit handlers, so the tray icon is hidden and the stdio
  // buffers are flushed by hand first.
  [[noreturn]] void exit_now(int status) override {
    if (indicator_ != nullptr) app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    std::fflush(nullptr);
    std::_Exit(status);
  }

  ShellWindow* find_window(std::string_view label) override {
    if (window_ == nullptr || label != config_.window.label) return nullptr;
    return handle_.get();
  }

  // Succeeds once. indicator_ stays null on each error return after the first check, so a failed
  // attempt can be repeated.
  Result<void> add_tray(const TrayOptions& tray) override {
    if (indicator_ != nullptr) return error("tray icon: already built");
    // The icon is written to a file of ours and given to the indicator by its full path: the indicator's own
    // icon-folder form crashes in its status-icon fallback, taken when no tray host is on the session bus.
    auto pixbuf = make_pixbuf(tray.icon);
    if (!pixbuf) return error("tray icon: no icon image");
    std::error_code ec;
    // The error code is not looked at: a folder that could not be made shows up as the save error
    // below.
    fs::create_directories(config_.icon_dir, ec);
    const std::string icon_name = config_.identifier + "-tray";
    const fs::path icon_file = config_.icon_dir / (icon_name + ".png");
    GError* err = nullptr;
    if (!gdk_pixbuf_save(pixbuf.get(), icon_file.c_str(), "png", &err, nullptr))
      return error("tray icon: " + take_error(err));

    GtkWidget* menu = gtk_menu_new();
    for (const auto& item : tray.items) {
      GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
      gtk_widget_set_sensitive(entry, item.enabled ? TRUE : FALSE);
      // The entry owns this copy of the id and frees it with g_free, so the handler can read it
      // long after `tray` is gone.
      g_object_set_data_full(G_OBJECT(entry), "tessary-menu-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* entry, gpointer self) {
                         guarded([&] {
                           const auto* id =
                               static_cast<const char*>(g_object_get_data(G_OBJECT(entry), "tessary-menu-id"));
                           auto* shell = static_cast<GtkShell*>(self);
                           if (id != nullptr && shell->on_menu_) shell->on_menu_(id);
                         });
                       }),
                       this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    }
    // Menu items start hidden; without this the menu would open empty.
    gtk_widget_show_all(menu);

    on_menu_ = tray.on_menu;
    // The indicator opens its menu on a left click as well as on a right click.
    indicator_ =
        app_indicator_new(config_.identifier.c_str(), icon_file.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (indicator_ == nullptr) return error("tray icon: the indicator could not be created");
    app_indicator_set_title(indicator_, tray.tooltip.c_str());
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    // A new indicator is passive, which means hidden. It is activated last, when the title, menu
    // and callback are in place.
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return ok();
  }

  // gtk_main_quit needs a running loop, and the flag makes repeated calls reach it once per run.
  // The status is still replaced: quit(3) followed by quit(0) before run() returns gives 0.
  void quit(int status) {
    status_ = status;
    if (running_) {
      running_ = false;
      gtk_main_quit();
    }
  }

  int run() {
    running_ = true;
    gtk_main();
    return status_;
  }

 private:
  // GTK is freeing the widget, so each pointer to it is cleared before the loop is told to end;
  // find_window answers null from here on.
  void on_window_destroyed() {
    window_ = nullptr;
    dialog_parent = nullptr;
    handle_.reset();
    // The tray does not keep the application alive: closing the last window ends it.
    quit(0);
  }

  ShellConfig config_;
  GtkWindow* window_ = nullptr;
  std::unique_ptr<GtkMainWindow> handle_;
  AppIndicator* indicator_ = nullptr;
  std::function<void(std::string_view)> on_menu_;
  int status_ = 0;
  bool running_ = false;
};

// The folder picker runs on the main thread; the calling (request) thread waits for its answer.
std::optional<fs::path> pick_folder_on_main(const std::string& title, const fs::path& start_dir) {
  // The parent is null once the main window is closed; the dialog then stands alone.
  GtkWidget* dialog =
      gtk_file_chooser_dialog_new(title.c_str(), dialog_parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
                                  GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
  std::error_code ec;
  // A start folder that is empty, missing or not a directory is ignored, and GTK picks where to
  // begin.
  if (!start_dir.empty() && fs::is_directory(start_dir, ec))
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start_dir.c_str());
  return run_file_chooser(dialog);
}

// The lambda borrows both arguments by reference, which holds because this call returns only with
// the picker's answer.
std::optional<fs::path> pick_folder(const std::string& title, const fs::path& start_dir) {
  return run_on_gtk_main<std::optional<fs::path>>([&] { return pick_folder_on_main(title, start_dir); });
}

// GLib calls this from the main loop, not in signal context, so quit() may be used. Keeping the
// source means a second signal during shutdown does not fall back to the default action and kill
// the process.
gboolean on_stop_signal(gpointer shell) {
  guarded([&] { static_cast<GtkShell*>(shell)->quit(0); });
  return G_SOURCE_CONTINUE;
}

}  // namespace

// Tried once, and the answer is kept for the life of the process. gtk_init_check reports a refused
// display, where gtk_init would end the program.
bool gtk_open_display() {
  static const bool opened = [] {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((x11 == nullptr || *x11 == '\0') && (wayland == nullptr || *wayland == '\0')) return false;
    g_set_prgname("tessary");
    g_set_application_name("Tessary");
    return gtk_init_check(nullptr, nullptr) == TRUE;
  }();
  return opened;
}

Result<int> gtk_run_window_shell(const ShellConfig& config, const SetupHook& setup, const WindowHost& host) {
  if (!gtk_open_display()) return error("no display");
  GtkShell shell(config);
  if (auto created = shell.create_window(); !created) return error(created.error());
  if (auto ready = setup(shell); !ready) return error(ready.error());

  g_unix_signal_add(SIGINT, on_stop_signal, &shell);
  g_unix_signal_add(SIGTERM, on_stop_signal, &shell);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Unblocked only after the handlers are installed: a signal already pending then reaches
  // on_stop_signal and not the default action.
  pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);

  host.set_folder_dialog_source(pick_folder);
  host.set_open_file_dialog_source(gtk_open_file_dialog());
  host.set_clipboard_image_source(gtk_clipboard_image_source());
  return shell.run();
}

}  // namespace tessary::platform

// The module's one exported symbol; everything else in it is hidden.
extern "C" __attribute__((visibility("default"))) const tessary::platform::WindowModule* tessary_window_module() {
  // Static, so the returned pointer stays valid. The ABI number is the one compiled into this
  // module, which the program compares with its own.
  static const tessary::platform::WindowModule module{tessary::platform::WINDOW_MODULE_ABI,
                                                      tessary::platform::gtk_open_display,
                                                      tessary::platform::gtk_run_window_shell};
  return &module;
}
