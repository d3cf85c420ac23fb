#pragma once
// A picture as 8-bit RGBA, row by row from the top-left corner, no padding between rows.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessary::platform {

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// The most one decode may allocate: its picture and its working memory together; larger ones are refused before
// any allocation.
inline constexpr std::size_t MAX_DECODE_BYTES = std::size_t{512} << 20;

// A scan holds the picture (4 bytes a pixel), its greyscale copy (1) and the QR reader's working copies (about
// 3 more) at the same time: pictures are limited so that a whole scan stays within the same bound.
inline constexpr std::uint64_t MAX_PICTURE_PIXELS = MAX_DECODE_BYTES / 8;

// Whether a picture of this size may be decoded or captured (and is not empty).
inline bool rgba_size_allowed(std::uint64_t width, std::uint64_t height) {
  return width > 0 && height > 0 && width <= (1u << 24) && height <= (1u << 24) && width * height <= MAX_PICTURE_PIXELS;
}

}  // namespace tessary::platform
