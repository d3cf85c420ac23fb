// The QR reader, inside the media module.
#define ZX_USE_UTF8
#include <ReadBarcode.h>

#include "platform/media_impl.h"

namespace tessary::media {

Result<std::vector<std::string>> read_qr_texts(std::uint32_t width, std::uint32_t height,
                                               std::span<const std::uint8_t> grey) {
  // ZXing takes int sizes, so larger ones are refused. Dividing avoids a product that could
  // overflow: 10 bytes at width 4 hold 2 full rows, so height 3 gives an empty list, not an error.
  if (width == 0 || height == 0 || width > 0x7fffffff || height > 0x7fffffff || grey.size() / width < height)
    return std::vector<std::string>{};
  ZXing::DecodeHints hints;
  hints.setTryHarder(false);  // the reader's quick search, as for any screenshot
  std::vector<std::string> texts;
  try {
    const auto results = ZXing::ReadBarcodes(
        ZXing::ImageView(grey.data(), static_cast<int>(width), static_cast<int>(height), ZXing::ImageFormat::Lum),
        hints);
    for (const auto& r : results)
      if (r.isValid()) texts.push_back(r.text());
  } catch (const std::exception& e) {
    // A std::exception from ZXing ends here as an error result, so callers need no try block.
    return error(std::string("the QR reader failed: ") + e.what());
  }
  return texts;
}

}  // namespace tessary::media
