#pragma once
// Capture of every monitor of this desktop. The source can be replaced (tests inject fakes); the default asks
// the X server named by DISPLAY on its own connection, so any thread may call it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/rgba_image.h"
#include "util/result.h"

namespace tessary::platform {

struct Monitor {
  std::string name;
  int x = 0;
  int y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// A monitor's picture; nothing when this monitor cannot be captured (the scan goes on without it); an error when
// the display server failed the request or the connection (the scan fails).
using MonitorCapture = Result<std::optional<RgbaImage>>;

struct ScreenSource {
  std::function<Result<std::vector<Monitor>>()> list;
  std::function<MonitorCapture(const Monitor&)> capture;
};

// The monitors in the order the display server lists them. Error: the cause ("no display", an error the
// display server reported, …).
Result<std::vector<Monitor>> list_monitors();
// The whole area of one monitor, alpha 255.
MonitorCapture capture_monitor(const Monitor& monitor);

// Passing an empty source restores the display server's.
void set_screen_source(ScreenSource source);

}  // namespace tessary::platform
