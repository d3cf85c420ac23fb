// Builds without the window: there is never a display to open, so the node runs server-only.
#ifndef TESSARY_GUI

#include "platform/window_shell.h"

namespace tessary::platform {

bool open_display() { return false; }

Result<int> run_window_shell(const ShellConfig&, const SetupHook&) {
  return error("this build has no window (TESSARY_GUI is off)");
}

}  // namespace tessary::platform

#endif
