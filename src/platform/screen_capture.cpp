// The display server's monitors come from the media module (Xlib), opened on the first capture.
#include "platform/screen_capture.h"

#include <mutex>

#include "platform/media_module.h"

namespace tessary::platform {

namespace {

std::mutex source_lock;
ScreenSource screen_source;

// Returns a copy, so a source runs without the lock held and may replace itself.
ScreenSource current() {
  std::lock_guard guard(source_lock);
  return screen_source;
}

}  // namespace

// Each member of the source is tested on its own: a source with only `capture` set still lists
// through the media module. When the module cannot be opened, its error becomes the result.
Result<std::vector<Monitor>> list_monitors() {
  const auto s = current();
  if (s.list) return s.list();
  const auto module = media_module();
  if (!module) return Error{module.error()};
  return (*module)->list_monitors();
}

MonitorCapture capture_monitor(const Monitor& monitor) {
  const auto s = current();
  if (s.capture) return s.capture(monitor);
  const auto module = media_module();
  if (!module) return Error{module.error()};
  return (*module)->capture_monitor(monitor);
}

void set_screen_source(ScreenSource source) {
  std::lock_guard guard(source_lock);
  screen_source = std::move(source);
}

}  // namespace tessary::platform
