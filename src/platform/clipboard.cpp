/*
 * Holds one replaceable image reader behind a mutex and passes each read on to it.
 */
#include "platform/clipboard.h"

#include <mutex>

namespace tessary::platform {

namespace {
std::mutex source_lock;
ClipboardImageSource clipboard_source;
}  // namespace

Result<ClipboardImage> read_clipboard_image() {
  ClipboardImageSource source;
  {
    // The reader is copied so that it runs unlocked; a slow read cannot hold up the setter.
    std::lock_guard guard(source_lock);
    source = clipboard_source;
  }
  if (!source) return error("no clipboard on this node");
  return source();
}

void set_clipboard_image_source(ClipboardImageSource source) {
  std::lock_guard guard(source_lock);
  clipboard_source = std::move(source);
}

}  // namespace tessary::platform
