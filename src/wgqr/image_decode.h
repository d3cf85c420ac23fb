#pragma once
// Decodes an image file to 8-bit RGBA. The format is chosen by the file name's extension (letter case
// ignored), never by sniffing the content. Sizes are checked before any pixel memory is allocated.

#include <filesystem>

#include "platform/rgba_image.h"
#include "util/result.h"

namespace tessary::wgqr {

// PNG, JPEG, BMP, WebP (first frame), GIF (first frame), TIFF and OpenEXR. Premultiplied alpha is undone.
// Error: the decoder's own text.
Result<platform::RgbaImage> decode_image_file(const std::filesystem::path& path);

}  // namespace tessary::wgqr
