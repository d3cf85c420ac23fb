// The program's side of the window shell: with TESSARY_GUI it opens the window module when a display is named,
// without it there is never a window.
#include "platform/window_shell.h"

#ifdef TESSARY_GUI

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/window_module.h"
#include "util/log.h"

namespace fs = std::filesystem;

namespace tessary::platform {

namespace {

// An empty variable counts as unset.
bool display_named() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
}

// Starts from the executable's real path, so the working directory does not matter. For
// /opt/app/bin/node the candidates are /opt/app/bin/libtessary-window.so, then
// /opt/app/lib/tessary/libtessary-window.so.
std::vector<fs::path> module_candidates() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return {};
  const fs::path dir = exe.parent_path();
  return {dir / WINDOW_MODULE_FILE, (dir / WINDOW_MODULE_INSTALL_DIR / WINDOW_MODULE_FILE).lexically_normal()};
}

// Opened once, never closed: the toolkit's libraries stay for the life of the process.
const WindowModule* load_module() {
  // A failure is kept too: later calls return null without another search or log line.
  static const WindowModule* const loaded = []() -> const WindowModule* {
    std::string causes;
    for (const auto& candidate : module_candidates()) {
      std::error_code ec;
      // An absent candidate is skipped silently; one that exists but fails adds its cause to the
      // log line.
      if (!fs::exists(candidate, ec)) continue;
      // RTLD_NOW makes a missing library or function symbol fail here, where the program can still
      // go on server-only, and not in the middle of a run.
      void* handle = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (handle == nullptr) {
        const char* cause = ::dlerror();
        causes += std::string("; ") + (cause != nullptr ? cause : candidate.string());
        continue;
      }
      const auto entry = reinterpret_cast<WindowModuleEntry>(::dlsym(handle, WINDOW_MODULE_ENTRY));
      const WindowModule* module = entry != nullptr ? entry() : nullptr;
      // The ABI number is compared first, since the fields after it can be relied on only when
      // both sides agree on the layout.
      if (module != nullptr && module->abi == WINDOW_MODULE_ABI && module->open_display != nullptr &&
          module->run_window_shell != nullptr)
        return module;
      causes += "; " + candidate.string() + " is not a window module of this build";
    }
    if (causes.empty()) causes = std::string("; ") + WINDOW_MODULE_FILE + " not found next to the program";
    util::log_line("the window module could not be loaded" + causes + ": running server-only");
    return nullptr;
  }();
  return loaded;
}

const WindowHost HOST{set_folder_dialog_source, set_open_file_dialog_source, set_clipboard_image_source};

}  // namespace

bool open_display() {
  if (!display_named()) return false;  // no display: the module is not even looked for
  const WindowModule* module = load_module();
  return module != nullptr && module->open_display();
}

Result<int> run_window_shell(const ShellConfig& config, const SetupHook& setup) {
  // Repeating the check costs little, as the load and the toolkit start are remembered, and it
  // guarantees that load_module() is not null below.
  if (!open_display()) return error("no display");
  return load_module()->run_window_shell(config, setup, HOST);
}

}  // namespace tessary::platform

#else

namespace tessary::platform {

bool open_display() { return false; }

Result<int> run_window_shell(const ShellConfig&, const SetupHook&) {
  return error("this build has no window (TESSARY_GUI is off)");
}

}  // namespace tessary::platform

#endif
