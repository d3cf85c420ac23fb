#pragma once
// The application as the window shell builds it: its configuration (window "main", icon, webview storage),
// the setup hook that starts the update task and builds the tray, and the tray menu handler.

#include <cstdint>
#include <string_view>

#include "platform/window_shell.h"
#include "util/result.h"

namespace tessary::lib {

inline constexpr const char* APP_IDENTIFIER = "com.tessary.desktop";
inline constexpr const char* MAIN_WINDOW_LABEL = "main";
inline constexpr const char* MENU_SHOW = "show";
inline constexpr const char* MENU_QUIT = "quit";

// The 32 × 32 RGBA image of the window and the tray.
platform::IconImage default_window_icon();

// Window "main", 1200 × 820, titled "Tessary", showing the node's own UI on `port`.
platform::ShellConfig app_config(std::uint16_t port);

// The setup hook: starts the update task, then builds the tray with "Show Tessary" and "Quit".
// Error: the tray's, which the shell treats as fatal (the update task keeps running).
Result<void> setup_app(platform::WindowShell& app);

// The tray menu: `quit` ends the application with 0, `show` brings window "main" forward; ids are compared
// exactly and any other id does nothing.
void handle_tray_menu_event(platform::WindowShell& app, std::string_view id);

// The process-wide update task: started once (later calls do nothing) and left running.
void start_update_task();
bool update_task_running();
// Stops and joins it (tests).
void stop_update_task();

}  // namespace tessary::lib
