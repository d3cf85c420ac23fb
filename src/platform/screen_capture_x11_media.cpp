#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/media_impl.h"

namespace tessary::media {

using platform::Monitor;
using platform::MonitorCapture;
using platform::RgbaImage;

namespace {

// Xlib hands a protocol error to one process-wide handler and a broken connection to another, and its default
// handlers (and the window toolkit's) end the process. The scan's connections are its own: their errors are
// kept here and turn into a failed scan; errors of any other connection go to the handler that was there before.
std::mutex x_errors_lock;
std::map<Display*, std::string> scan_errors;  // the first error of each open scan connection
XErrorHandler previous_error_handler = nullptr;
XIOErrorHandler previous_io_error_handler = nullptr;

bool is_scan_display(Display* dpy) {
  std::lock_guard guard(x_errors_lock);
  return scan_errors.contains(dpy);
}

int on_x_error(Display* dpy, XErrorEvent* event) {
  if (!is_scan_display(dpy)) return previous_error_handler != nullptr ? previous_error_handler(dpy, event) : 0;
  // The text is looked up outside the lock: no Xlib call ever runs while it is held.
  char text[160] = {0};
  XGetErrorText(dpy, event->error_code, text, sizeof text);
  std::lock_guard guard(x_errors_lock);
  if (auto& first = scan_errors[dpy]; first.empty())
    first = std::string(text) + " (request " + std::to_string(event->request_code) + ")";
  return 0;
}

int on_x_io_error(Display* dpy) {
  {
    std::lock_guard guard(x_errors_lock);
    if (const auto it = scan_errors.find(dpy); it != scan_errors.end()) {
      if (it->second.empty()) it->second = "the connection to the display server was lost";
      return 0;
    }
  }
  return previous_io_error_handler != nullptr ? previous_io_error_handler(dpy) : 0;
}

// Called after the handler above: returning (instead of Xlib's exit) leaves the connection dead and every
// further request on it failing, which the scan reports.
void on_x_io_exit(Display*, void*) {}

struct CloseScanDisplay {
  void operator()(Display* dpy) const {
    XCloseDisplay(dpy);
    std::lock_guard guard(x_errors_lock);
    scan_errors.erase(dpy);
  }
};
using DisplayPtr = std::unique_ptr<Display, CloseScanDisplay>;

// The display server's first error on this connection, when there was one; a round trip first, so that errors
// of requests without a reply have arrived.
std::optional<std::string> x_failure(Display* dpy) {
  XSync(dpy, False);
  std::lock_guard guard(x_errors_lock);
  const auto it = scan_errors.find(dpy);
  if (it == scan_errors.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

Result<DisplayPtr> open_x_display() {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return error("no display");
  {
    // Installed (again) whenever a scan starts: whoever set a handler since then is kept as the one to call
    // for other connections.
    std::lock_guard guard(x_errors_lock);
    if (const XErrorHandler before = XSetErrorHandler(on_x_error); before != on_x_error)
      previous_error_handler = before;
    if (const XIOErrorHandler before = XSetIOErrorHandler(on_x_io_error); before != on_x_io_error)
      previous_io_error_handler = before;
  }
  Display* dpy = XOpenDisplay(name);
  if (dpy == nullptr) return error(std::string("cannot open display ") + name);
  {
    std::lock_guard guard(x_errors_lock);
    scan_errors[dpy];
  }
  XSetIOErrorExitHandler(dpy, on_x_io_exit, nullptr);
  return DisplayPtr(dpy);
}

Result<std::vector<Monitor>> x_list_monitors() {
  auto d = open_x_display();
  if (!d) return Error{d.error()};
  Display* dpy = d->get();
  const Window root = DefaultRootWindow(dpy);
  std::vector<Monitor> out;
  int event_base = 0, error_base = 0, count = 0;
  if (XRRQueryExtension(dpy, &event_base, &error_base)) {
    if (XRRMonitorInfo* info = XRRGetMonitors(dpy, root, True, &count)) {
      for (int i = 0; i < count; ++i) {
        char* name = info[i].name != None ? XGetAtomName(dpy, info[i].name) : nullptr;
        out.push_back({name ? name : "", info[i].x, info[i].y, static_cast<std::uint32_t>(info[i].width),
                       static_cast<std::uint32_t>(info[i].height)});
        if (name) XFree(name);
      }
      XRRFreeMonitors(info);
    }
  }
  if (auto failed = x_failure(dpy)) return error(*failed);
  // A server without monitor information: the whole screen is the one monitor.
  if (out.empty()) {
    const int screen = DefaultScreen(dpy);
    out.push_back({"screen", 0, 0, static_cast<std::uint32_t>(DisplayWidth(dpy, screen)),
                   static_cast<std::uint32_t>(DisplayHeight(dpy, screen))});
  }
  return out;
}

int mask_shift(unsigned long mask) {
  int shift = 0;
  while (mask != 0 && (mask & 1) == 0) {
    mask >>= 1;
    ++shift;
  }
  return shift;
}

std::uint8_t channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  const unsigned long value = (pixel & mask) >> mask_shift(mask);
  const unsigned long max = mask >> mask_shift(mask);
  return static_cast<std::uint8_t>(value * 255 / max);
}

MonitorCapture x_capture(const Monitor& m) {
  auto d = open_x_display();
  if (!d) return Error{d.error()};
  Display* dpy = d->get();
  const int screen = DefaultScreen(dpy);
  // Asking for pixels outside the root window is a protocol error, which Xlib would treat as fatal.
  const int sw = DisplayWidth(dpy, screen), sh = DisplayHeight(dpy, screen);
  const int x0 = std::max(m.x, 0), y0 = std::max(m.y, 0);
  const int x1 = std::min<long long>(static_cast<long long>(m.x) + m.width, sw);
  const int y1 = std::min<long long>(static_cast<long long>(m.y) + m.height, sh);
  // A monitor outside the screen, or one too large to hold, is skipped.
  if (x1 <= x0 || y1 <= y0) return std::optional<RgbaImage>{};
  const auto w = static_cast<unsigned>(x1 - x0), h = static_cast<unsigned>(y1 - y0);
  if (!platform::rgba_size_allowed(w, h)) return std::optional<RgbaImage>{};
  std::unique_ptr<XImage, void (*)(XImage*)> image(
      XGetImage(dpy, DefaultRootWindow(dpy), x0, y0, w, h, AllPlanes, ZPixmap), [](XImage* i) { XDestroyImage(i); });
  if (auto failed = x_failure(dpy)) return error(*failed);
  if (!image) return error("the display server sent no picture");
  RgbaImage out{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
  const bool fast = image->bits_per_pixel == 32 && image->red_mask == 0xff0000 && image->green_mask == 0xff00 &&
                    image->blue_mask == 0xff && image->byte_order == LSBFirst;
  for (unsigned y = 0; y < h; ++y) {
    std::uint8_t* o = out.rgba.data() + static_cast<std::size_t>(y) * w * 4;
    if (fast) {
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
      const unsigned long p = XGetPixel(image.get(), static_cast<int>(x), static_cast<int>(y));
      o[0] = channel(p, image->red_mask);
      o[1] = channel(p, image->green_mask);
      o[2] = channel(p, image->blue_mask);
      o[3] = 255;
    }
  }
  return std::optional<RgbaImage>(std::move(out));
}

}  // namespace

Result<std::vector<Monitor>> list_monitors() { return x_list_monitors(); }

MonitorCapture capture_monitor(const Monitor& monitor) { return x_capture(monitor); }

}  // namespace tessary::media
