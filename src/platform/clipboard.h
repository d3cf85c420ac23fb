#pragma once
// The clipboard's image. The desktop shell installs a reader when it has a display; tests inject fakes.
// Without one (server-only) there is no clipboard to read.

#include <functional>

#include "platform/rgba_image.h"
#include "util/result.h"

namespace tessary::platform {

using ClipboardImageSource = std::function<Result<RgbaImage>()>;

// Error: "no image on the clipboard", "no clipboard on this node", or the reader's cause.
Result<RgbaImage> read_clipboard_image();

// Passing an empty function restores the default (no clipboard).
void set_clipboard_image_source(ClipboardImageSource source);

#ifdef TESSARY_GUI
// The GTK reader, run on the GTK main thread whichever thread asks. Only the GUI build has it.
ClipboardImageSource gtk_clipboard_image_source();
#endif

}  // namespace tessary::platform
