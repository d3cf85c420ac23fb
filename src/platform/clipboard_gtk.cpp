#include <gtk/gtk.h>

#include <cstring>

#include "platform/clipboard.h"
#include "platform/gtk_main_thread.h"

namespace tessary::platform {

namespace {

Result<RgbaImage> read_on_main() {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (clipboard == nullptr) return error("no clipboard");
  GdkPixbuf* pixbuf = gtk_clipboard_wait_for_image(clipboard);
  if (pixbuf == nullptr) return error("no image on the clipboard");
  std::unique_ptr<GdkPixbuf, void (*)(gpointer)> held(pixbuf, g_object_unref);
  const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf), stride = gdk_pixbuf_get_rowstride(pixbuf);
  if (gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || (channels != 3 && channels != 4))
    return error("unsupported clipboard image layout");
  if (!rgba_size_allowed(w, h)) return error("clipboard image too large");
  RgbaImage out{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
                std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  for (int y = 0; y < h; ++y) {
    const guchar* row = pixels + static_cast<std::size_t>(y) * stride;
    std::uint8_t* o = out.rgba.data() + static_cast<std::size_t>(y) * w * 4;
    for (int x = 0; x < w; ++x) {
      o[x * 4] = row[x * channels];
      o[x * 4 + 1] = row[x * channels + 1];
      o[x * 4 + 2] = row[x * channels + 2];
      o[x * 4 + 3] = channels == 4 ? row[x * channels + 3] : 255;  // pixbufs are not premultiplied
    }
  }
  return out;
}

}  // namespace

ClipboardImageSource gtk_clipboard_image_source() {
  return [] { return run_on_gtk_main<Result<RgbaImage>>(read_on_main); };
}

}  // namespace tessary::platform
