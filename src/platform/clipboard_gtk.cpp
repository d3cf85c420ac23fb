/*
 * Asks the clipboard which targets it offers, takes the first match from a preference table and
 * copies out its still encoded bytes. The GTK calls run through run_on_gtk_main, so another thread
 * may call the returned source and blocks until the answer is there.
 */
#include <gtk/gtk.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "platform/clipboard.h"
#include "platform/gtk_main_thread.h"

namespace tessary::platform {

namespace {

// The image kinds this node decodes itself, in the order they are preferred when the clipboard offers several.
constexpr std::pair<const char*, const char*> IMAGE_TARGETS[] = {
    {"image/png", "png"},   {"image/jpeg", "jpeg"}, {"image/bmp", "bmp"},
    {"image/webp", "webp"}, {"image/gif", "gif"},   {"image/tiff", "tiff"},
};

Result<ClipboardImage> read_on_main() {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (clipboard == nullptr) return error("no clipboard");
  GdkAtom* targets = nullptr;
  gint count = 0;
  if (!gtk_clipboard_wait_for_targets(clipboard, &targets, &count)) return error("no image on the clipboard");
  std::unique_ptr<GdkAtom, void (*)(gpointer)> held_targets(targets, g_free);
  // The table's order decides, not the clipboard's: when image/bmp and image/png are both offered,
  // the PNG is returned.
  for (const auto& [mime, format] : IMAGE_TARGETS) {
    const GdkAtom target = gdk_atom_intern_static_string(mime);
    if (std::find(targets, targets + count, target) == targets + count) continue;
    GtkSelectionData* data = gtk_clipboard_wait_for_contents(clipboard, target);
    // A failed fetch ends the read; the kinds further down the table are not tried.
    if (data == nullptr) return error("the clipboard's image could not be read");
    std::unique_ptr<GtkSelectionData, void (*)(GtkSelectionData*)> held(data, gtk_selection_data_free);
    gint length = 0;
    const guchar* bytes = gtk_selection_data_get_data_with_length(data, &length);
    if (bytes == nullptr || length <= 0) return error("the clipboard's image is empty");
    // The bytes must be copied, since `held` frees the selection data on return.
    return ClipboardImage{format, std::vector<std::uint8_t>(bytes, bytes + length)};
  }
  return error("no image on the clipboard");
}

}  // namespace

ClipboardImageSource gtk_clipboard_image_source() {
  return [] { return run_on_gtk_main<Result<ClipboardImage>>(read_on_main); };
}

}  // namespace tessary::platform
