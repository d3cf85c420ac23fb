/*
 * Lists the X server's monitors and copies a monitor's pixels into RGBA. Each request opens its
 * own connection, which DisplayPtr closes on every return, so requests share nothing but the
 * replaceable source and its lock. x_capture clips the monitor to the screen, fetches the area as
 * one XImage and converts it row by row, directly for the common 32-bit layout and through the
 * colour masks for others.
 */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "platform/screen_capture.h"

namespace tessary::platform {

namespace {

std::mutex source_lock;
ScreenSource screen_source;

using DisplayPtr = std::unique_ptr<Display, int (*)(Display*)>;

Result<DisplayPtr> open_x_display() {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return error("no display");
  DisplayPtr d(XOpenDisplay(name), XCloseDisplay);
  if (!d) return error(std::string("cannot open display ") + name);
  return d;
}

Result<std::vector<Monitor>> x_list_monitors() {
  auto d = open_x_display();
  if (!d) return Error{d.error()};
  Display* dpy = d->get();
  const Window root = DefaultRootWindow(dpy);
  std::vector<Monitor> out;
  int event_base = 0, error_base = 0, count = 0;
  if (XRRQueryExtension(dpy, &event_base, &error_base)) {
    // True asks for active monitors only. A null result or an empty list leaves `out` empty for
    // the fallback below.
    if (XRRMonitorInfo* info = XRRGetMonitors(dpy, root, True, &count)) {
      for (int i = 0; i < count; ++i) {
        // The name arrives as an atom and needs a further request to become text; Xlib allocates
        // that text, hence the XFree. A monitor without a name is listed with an empty one.
        char* name = info[i].name != None ? XGetAtomName(dpy, info[i].name) : nullptr;
        out.push_back({name ? name : "", info[i].x, info[i].y, static_cast<std::uint32_t>(info[i].width),
                       static_cast<std::uint32_t>(info[i].height)});
        if (name) XFree(name);
      }
      XRRFreeMonitors(info);
    }
  }
  // A server without monitor information: the whole screen is the one monitor.
  if (out.empty()) {
    const int screen = DefaultScreen(dpy);
    out.push_back({"screen", 0, 0, static_cast<std::uint32_t>(DisplayWidth(dpy, screen)),
                   static_cast<std::uint32_t>(DisplayHeight(dpy, screen))});
  }
  return out;
}

// Counts the zero bits below the mask: 0xff0000 gives 16. A zero mask gives 0 rather than looping
// forever.
int mask_shift(unsigned long mask) {
  int shift = 0;
  while (mask != 0 && (mask & 1) == 0) {
    mask >>= 1;
    ++shift;
  }
  return shift;
}

// Scales a colour field of any width to 0..255. With mask 0xf800 the maximum is 31, so a field
// value of 16 becomes 16 * 255 / 31 = 131, and 31 becomes 255. The zero check also prevents a
// division by zero.
std::uint8_t channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  const unsigned long value = (pixel & mask) >> mask_shift(mask);
  const unsigned long max = mask >> mask_shift(mask);
  return static_cast<std::uint8_t>(value * 255 / max);
}

Result<RgbaImage> x_capture(const Monitor& m) {
  auto d = open_x_display();
  if (!d) return Error{d.error()};
  Display* dpy = d->get();
  const int screen = DefaultScreen(dpy);
  // Asking for pixels outside the root window is a protocol error, which Xlib would treat as fatal.
  const int sw = DisplayWidth(dpy, screen), sh = DisplayHeight(dpy, screen);
  const int x0 = std::max(m.x, 0), y0 = std::max(m.y, 0);
  // Added up in 64 bits, since x plus width may not fit an int. A monitor at x = -100, 1920 wide,
  // on a 1920 wide screen gives x0 = 0 and x1 = 1820, so the picture is 1820 wide.
  const int x1 = std::min<long long>(static_cast<long long>(m.x) + m.width, sw);
  const int y1 = std::min<long long>(static_cast<long long>(m.y) + m.height, sh);
  if (x1 <= x0 || y1 <= y0) return error("monitor lies outside the screen");
  const auto w = static_cast<unsigned>(x1 - x0), h = static_cast<unsigned>(y1 - y0);
  if (!rgba_size_allowed(w, h)) return error("monitor too large");
  std::unique_ptr<XImage, void (*)(XImage*)> image(
      XGetImage(dpy, DefaultRootWindow(dpy), x0, y0, w, h, AllPlanes, ZPixmap), [](XImage* i) { XDestroyImage(i); });
  if (!image) return error("capture failed");
  RgbaImage out{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
  // True only when each pixel lies in memory as blue, green, red and one unused byte, which the
  // direct copy below depends on.
  const bool fast = image->bits_per_pixel == 32 && image->red_mask == 0xff0000 && image->green_mask == 0xff00 &&
                    image->blue_mask == 0xff && image->byte_order == LSBFirst;
  for (unsigned y = 0; y < h; ++y) {
    std::uint8_t* o = out.rgba.data() + static_cast<std::size_t>(y) * w * 4;
    if (fast) {
      // Rows are found through bytes_per_line because the server may pad them; the output has no
      // padding.
      const auto* row =
          reinterpret_cast<const std::uint8_t*>(image->data) + static_cast<std::size_t>(y) * image->bytes_per_line;
      for (unsigned x = 0; x < w; ++x, o += 4, row += 4) {
        o[0] = row[2];
        o[1] = row[1];
        o[2] = row[0];
        o[3] = 255;
      }
      continue;
    }
    for (unsigned x = 0; x < w; ++x, o += 4) {
      // XGetPixel takes care of the image's depth and byte order, at the cost of a call for each
      // pixel.
      const unsigned long p = XGetPixel(image.get(), static_cast<int>(x), static_cast<int>(y));
      o[0] = channel(p, image->red_mask);
      o[1] = channel(p, image->green_mask);
      o[2] = channel(p, image->blue_mask);
      o[3] = 255;
    }
  }
  return out;
}

// The copy lets the source run after the lock is released.
ScreenSource current() {
  std::lock_guard guard(source_lock);
  return screen_source;
}

}  // namespace

Result<std::vector<Monitor>> list_monitors() {
  const auto s = current();
  return s.list ? s.list() : x_list_monitors();
}

Result<RgbaImage> capture_monitor(const Monitor& monitor) {
  const auto s = current();
  return s.capture ? s.capture(monitor) : x_capture(monitor);
}

void set_screen_source(ScreenSource source) {
  std::lock_guard guard(source_lock);
  screen_source = std::move(source);
}

}  // namespace tessary::platform
