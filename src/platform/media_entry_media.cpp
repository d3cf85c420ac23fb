// The media module's one exported symbol.
#include "platform/media_impl.h"
#include "platform/media_module.h"

namespace {

// The values are matched to the fields by position, so their order must follow MediaModule's
// declaration. The loader compares the ABI number before it hands out the table.
const tessary::platform::MediaModule MODULE{tessary::platform::MEDIA_MODULE_ABI,
                                            tessary::media::decode_image_as,
                                            tessary::media::decode_image_bytes,
                                            tessary::media::read_qr_texts,
                                            tessary::media::list_monitors,
                                            tessary::media::capture_monitor,
                                            tessary::media::add_networkmanager_profile};

}  // namespace

// C linkage keeps the name unmangled, so that dlsym can find it.
extern "C" __attribute__((visibility("default"))) const tessary::platform::MediaModule* tessary_media_module() {
  return &MODULE;
}
