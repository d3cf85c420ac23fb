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

// The most one decoded or captured picture may hold (RGBA bytes); larger pictures are refused before any
// allocation.
inline constexpr std::size_t MAX_RGBA_BYTES = std::size_t{512} << 20;

// Whether a picture of this size fits in MAX_RGBA_BYTES (and is not empty).
inline bool rgba_size_allowed(std::uint64_t width, std::uint64_t height) {
  return width > 0 && height > 0 && width <= (1u << 24) && height <= (1u << 24) && width * height <= MAX_RGBA_BYTES / 4;
}

}  // namespace tessary::platform
