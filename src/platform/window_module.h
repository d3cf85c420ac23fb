#pragma once
// The window shell as a shared object of its own, built with TESSARY_GUI and opened only when there is a display
// to show the window on: a server-only start never loads the toolkit and its libraries. The module and the
// program come from one build of this tree, so C++ types cross the boundary; WINDOW_MODULE_ABI turns away a
// module left over from another build.

#include "platform/clipboard.h"
#include "platform/dialogs.h"
#include "platform/window_shell.h"

namespace tessary::platform {

inline constexpr int WINDOW_MODULE_ABI = 1;
inline constexpr const char* WINDOW_MODULE_FILE = "libtessary-window.so";
// Looked for next to the executable (the build folder), then here relative to it (an installed tree).
inline constexpr const char* WINDOW_MODULE_INSTALL_DIR = "../lib/tessary";
inline constexpr const char* WINDOW_MODULE_ENTRY = "tessary_window_module";

// The program's registries the module fills once its window runs.
struct WindowHost {
  void (*set_folder_dialog_source)(FolderDialog);
  void (*set_open_file_dialog_source)(OpenFileDialog);
  void (*set_clipboard_image_source)(ClipboardImageSource);
};

// What the module offers; see window_shell.h for open_display and run_window_shell.
struct WindowModule {
  int abi = WINDOW_MODULE_ABI;
  bool (*open_display)() = nullptr;
  Result<int> (*run_window_shell)(const ShellConfig&, const SetupHook&, const WindowHost&) = nullptr;
};

// The type of the module's one exported function (extern "C", named WINDOW_MODULE_ENTRY).
using WindowModuleEntry = const WindowModule* (*)();

}  // namespace tessary::platform
