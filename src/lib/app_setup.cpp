/*
 * Builds what the window shell needs: the icon pixels, the window configuration, the tray and the
 * background update task. app_config and setup_app are handed to the shell together; the shell
 * calls setup_app, and later tray clicks reach handle_tray_menu_event through the callback set
 * there. The update task lives in one process-wide slot guarded by update_task_lock, which the
 * start, query and stop functions share.
 */
#include "lib/app_setup.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>
#include <thread>

#include "lib/error_reports.h"
#include "lib/webview_cache.h"
#include "update/update_task.h"

namespace fs = std::filesystem;

namespace tessary::lib {

namespace {

std::mutex update_task_lock;
std::optional<std::jthread> update_task;

// Signed distance from (x, y) to a rounded rectangle centred on (c, c) with half side h and corner radius r.
double rounded_square_distance(double x, double y, double c, double h, double r) {
  // How far the point lies beyond the inner square of half side h - r, per axis. For the icon h -
  // r is 9: the pixel centre (2.5, 3.5) gives 4.5 and 3.5, hypot 5.70, and minus r a distance of
  // -0.30.
  const double dx = std::max(std::abs(x - c) - (h - r), 0.0);
  const double dy = std::max(std::abs(y - c) - (h - r), 0.0);
  const double outside = std::hypot(dx, dy);
  // Below zero only when the point is within the inner square on both axes; at the centre it is
  // -9, so the distance there is -15, the full half side.
  const double inside = std::min(std::max(std::abs(x - c) - (h - r), std::abs(y - c) - (h - r)), 0.0);
  return outside + inside - r;
}

}  // namespace

platform::IconImage default_window_icon() {
  // A teal rounded square with a white "T"; edges antialiased by coverage.
  constexpr int size = 32;
  platform::IconImage icon{size, size, std::vector<std::uint8_t>(size * size * 4, 0)};
  auto in_letter = [](double x, double y) {
    const bool bar = x >= 8 && x < 24 && y >= 8 && y < 12;
    const bool stem = x >= 14 && x < 18 && y >= 8 && y < 25;
    return bar || stem;
  };
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const double px = x + 0.5, py = y + 0.5;
      // Half a pixel either side of the outline blends: distance -0.30 gives coverage 0.80 and
      // alpha 204. Along the straight edges the pixel centres fall at exactly 0.5 or -0.5, so only
      // the corners get partial alpha.
      const double coverage = std::clamp(0.5 - rounded_square_distance(px, py, 16.0, 15.0, 6.0), 0.0, 1.0);
      std::uint8_t* p = &icon.rgba[(static_cast<std::size_t>(y) * size + x) * 4];
      const bool letter = in_letter(px, py);
      p[0] = letter ? 255 : 0x14;
      p[1] = letter ? 255 : 0x8f;
      p[2] = letter ? 255 : 0x86;
      p[3] = static_cast<std::uint8_t>(std::lround(coverage * 255));
    }
  }
  return icon;
}

platform::ShellConfig app_config(std::uint16_t port) {
  const fs::path profile = webview_profile_dir().value_or(fs::path(APP_IDENTIFIER) / "webview");
  platform::ShellConfig config;
  config.identifier = APP_IDENTIFIER;
  config.window.label = MAIN_WINDOW_LABEL;
  config.window.title = "Tessary";
  config.window.width = 1200;
  config.window.height = 820;
  config.window.url = fmt::format("http://127.0.0.1:{}/", port);
  config.storage.data_dir = profile / WEBVIEW_DATA_FOLDER;
  // Has to stay one of WEBVIEW_CACHE_FOLDERS, or the reset after a version change would miss it.
  config.storage.cache_dir = profile / WEBVIEW_CACHE_FOLDERS[0];
  config.icon = default_window_icon();
  config.icon_dir = profile.parent_path() / "icons";
  return config;
}

Result<void> setup_app(platform::WindowShell& app) {
  start_update_task();
  platform::TrayOptions tray;
  tray.icon = default_window_icon();
  tray.tooltip = "Tessary";
  tray.items = {{MENU_SHOW, "Show Tessary", true}, {MENU_QUIT, "Quit", true}};
  // The callback holds a reference to app, so the shell must outlive its tray. run_guarded keeps
  // an exception from unwinding into the shell.
  tray.on_menu = [&app](std::string_view id) { run_guarded([&] { handle_tray_menu_event(app, id); }); };
  return app.add_tray(tray);
}

void handle_tray_menu_event(platform::WindowShell& app, std::string_view id) {
  if (id == MENU_QUIT) {
    if (!app.request_exit(0)) app.exit_now(0);
    return;
  }
  if (id == MENU_SHOW) {
    if (auto* window = app.find_window(MAIN_WINDOW_LABEL)) {
      (void)window->show();
      (void)window->set_focus();
    }
  }
}

void start_update_task() {
  // The check and the start share one lock, so two callers at once cannot start two tasks.
  std::lock_guard guard(update_task_lock);
  if (update_task) return;
  update_task.emplace([](std::stop_token stop) { run_guarded([&] { update::run_update_task(stop); }); });
}

bool update_task_running() {
  std::lock_guard guard(update_task_lock);
  // Tells whether the slot holds a thread, which stays so after the task's function has returned,
  // until stop_update_task empties it.
  return update_task.has_value();
}

void stop_update_task() {
  std::optional<std::jthread> task;
  {
    std::lock_guard guard(update_task_lock);
    // The thread is only moved out under the lock; the join happens after the lock is released, so
    // a long stop does not block the other two functions.
    task.swap(update_task);
  }
  // Leaving the scope requests the stop and joins.
}

}  // namespace tessary::lib
