#pragma once
// The clipboard's image. The desktop shell installs a reader when it has a display; tests inject fakes.
// Without one (server-only) there is no clipboard to read.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "util/result.h"

namespace tessary::platform {

// The clipboard's picture as the program that holds the clipboard encoded it: it is decoded by the same
// bounded decoders as an image file, never by the toolkit.
struct ClipboardImage {
  std::string format;  // the usual file extension of its format: "png", "jpeg", "bmp", "webp", "gif" or "tiff"
  std::vector<std::uint8_t> bytes;
};

using ClipboardImageSource = std::function<Result<ClipboardImage>()>;

// Error: "no image on the clipboard", "no clipboard on this node", or the reader's cause.
Result<ClipboardImage> read_clipboard_image();

// Passing an empty function restores the default (no clipboard).
void set_clipboard_image_source(ClipboardImageSource source);

#ifdef TESSARY_GUI
// The GTK reader, run on the GTK main thread whichever thread asks. Only the GUI build has it.
ClipboardImageSource gtk_clipboard_image_source();
#endif

}  // namespace tessary::platform
