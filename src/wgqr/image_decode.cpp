// The decoders live in the media module, opened on the first picture.
#include "wgqr/image_decode.h"

#include "platform/media_module.h"
#include "util/text.h"

namespace tessary::wgqr {

using platform::RgbaImage;

Result<RgbaImage> decode_image_file(const std::filesystem::path& path) {
  // For "photo.PNG" extension() gives ".PNG", lowered to ".png", and substr(1) below passes on
  // "png". A file named just ".png" has no extension by the filesystem library's rules and ends in
  // the error.
  const std::string ext = util::ascii_lower(path.extension().string());
  if (ext.empty()) return error("the image format could not be determined from the file name");
  return decode_image_as(path, ext.substr(1));
}

// The format goes on unchanged; only decode_image_file lowers its case.
Result<RgbaImage> decode_image_as(const std::filesystem::path& path, std::string_view format) {
  const auto module = platform::media_module();
  if (!module) return Error{module.error()};
  return (*module)->decode_image_as(path, format);
}

Result<RgbaImage> decode_image_bytes(std::string_view format, std::span<const std::uint8_t> bytes) {
  const auto module = platform::media_module();
  if (!module) return Error{module.error()};
  return (*module)->decode_image_bytes(format, bytes);
}

}  // namespace tessary::wgqr
