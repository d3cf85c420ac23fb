#pragma once
// Decodes an image file to 8-bit RGBA. The format is chosen by the file name's extension (letter case
// ignored), never by sniffing the content. Sizes are checked before any pixel memory is allocated.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "platform/rgba_image.h"
#include "util/result.h"

namespace tessary::wgqr {

// PNG, JPEG, BMP, WebP (first frame), GIF (first frame) and TIFF. Premultiplied alpha is undone. A decode
// allocates at most MAX_DECODE_BYTES (picture and working memory) and pictures of at most MAX_PICTURE_PIXELS.
// Error: the decoder's own text.
Result<platform::RgbaImage> decode_image_file(const std::filesystem::path& path);

// The same with the format given by its usual file extension ("png", "jpeg", …), whatever the file's name.
Result<platform::RgbaImage> decode_image_as(const std::filesystem::path& path, std::string_view format);
// The same for an encoded picture held in memory.
Result<platform::RgbaImage> decode_image_bytes(std::string_view format, std::span<const std::uint8_t> bytes);

}  // namespace tessary::wgqr
