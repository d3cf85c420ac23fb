/*
 * Makes the pictures that image tests read: QR codes drawn by the qrencode program, white
 * canvases, and compositions of them in memory. A code goes out to a PNG file and comes back
 * through the project's own decoder as RGBA. The in-memory helpers share one layout, four bytes a
 * pixel with rows packed top to bottom, so pixel (x, y) starts at byte (y * width + x) * 4.
 */
#include "qr_fixtures.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <cstdio>

#include "platform/process.h"
#include "temp_home.h"
#include "wgqr/image_decode.h"

namespace fs = std::filesystem;

namespace tessary::test {

// Only the address and endpoint vary; the keys are the same in every configuration.
std::string wireguard_config(const std::string& address, const std::string& endpoint) {
  return "[Interface]\n"
         "PrivateKey = yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=\n"
         "Address = " +
         address +
         "\n"
         "DNS = 1.1.1.1\n"
         "\n"
         "[Peer]\n"
         "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
         "AllowedIPs = 0.0.0.0/0, ::/0\n"
         "Endpoint = " +
         endpoint + "\n";
}

// The text reaches qrencode through a file next to the PNG. A failed assertion returns from this
// function alone, so the caller carries on and the text file stays behind.
void write_qr_png(const std::string& text, const fs::path& png, int scale) {
  const fs::path input = png.string() + ".txt";
  write_file(input, text);
  auto ran = platform::run_program(
      {"qrencode", "-8", "-l", "M", "-s", std::to_string(scale), "-m", "4", "-o", png.string(), "-r", input.string()},
      std::chrono::seconds(30));
  ASSERT_TRUE(ran.ok()) << "qrencode: " << ran.error();
  ASSERT_EQ(*ran, 0) << "qrencode failed";
  fs::remove(input);
}

platform::RgbaImage qr_picture(const std::string& text, int scale) {
  // The process id keeps test processes running side by side apart. Calls within one process share
  // the folder, so they must not overlap.
  const fs::path dir = fs::temp_directory_path() / ("tessary-qr-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path png = dir / "code.png";
  write_qr_png(text, png, scale);
  auto picture = wgqr::decode_image_file(png);
  fs::remove_all(dir);
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value; a failure yields an empty picture.
  EXPECT_TRUE(picture.ok()) << (picture.ok() ? "" : picture.error());
  return picture.ok() ? std::move(*picture) : platform::RgbaImage{};
}

platform::RgbaImage blank_picture(std::uint32_t width, std::uint32_t height) {
  // Widening first keeps the product out of 32 bits: 40000 x 40000 x 4 is 6.4 billion bytes.
  return {width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4, 255)};
}

void paste(platform::RgbaImage& into, const platform::RgbaImage& part, std::uint32_t x, std::uint32_t y) {
  for (std::uint32_t row = 0; row < part.height && y + row < into.height; ++row) {
    // Clips at the right edge: pasting a part 30 wide at x = 90 into a width of 100 copies 10
    // pixels, and at x = 120 none.
    const std::uint32_t n = std::min(part.width, into.width - std::min(x, into.width));
    std::copy_n(part.rgba.data() + std::size_t{row} * part.width * 4, std::size_t{n} * 4,
                into.rgba.data() + (std::size_t{y + row} * into.width + x) * 4);
  }
}

// Walks the output and looks up the source pixel for each position, so the turned picture has no
// holes. Positive degrees turn it clockwise as seen on screen.
platform::RgbaImage rotated(const platform::RgbaImage& p, double degrees) {
  const double a = degrees * M_PI / 180.0, c = std::cos(a), s = std::sin(a);
  // The diagonal fits at any angle, plus a small border: 30 x 40 gives 50 + 8 = 58.
  const auto side = static_cast<std::uint32_t>(std::ceil(std::hypot(p.width, p.height))) + 8;
  auto out = blank_picture(side, side);
  const double cx = p.width / 2.0, cy = p.height / 2.0, ox = side / 2.0, oy = side / 2.0;
  for (std::uint32_t y = 0; y < side; ++y)
    for (std::uint32_t x = 0; x < side; ++x) {
      const double dx = x + 0.5 - ox, dy = y + 0.5 - oy;
      const double sx = c * dx + s * dy + cx, sy = -s * dx + c * dy + cy;
      // Positions outside the source stay white. Checking here also keeps negative values from the
      // unsigned conversion below.
      if (sx < 0 || sy < 0 || sx >= p.width || sy >= p.height) continue;
      const std::size_t from = (std::size_t(sy) * p.width + std::size_t(sx)) * 4;
      std::copy_n(p.rgba.data() + from, 4, out.rgba.data() + (std::size_t{y} * side + x) * 4);
    }
  return out;
}

void write_png(const platform::RgbaImage& picture, const fs::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, f);
  png_set_IHDR(png, info, picture.width, picture.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < picture.height; ++y)
    png_write_row(png, picture.rgba.data() + std::size_t{y} * picture.width * 4);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
}

void write_blank_png(std::uint32_t width, std::uint32_t height, const fs::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, f);
  png_set_IHDR(png, info, width, height, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Eight pixels to a byte, rounded up, so a width of 10 takes 2 bytes. A set bit is white, and
  // this one row serves for the whole height.
  const std::vector<std::uint8_t> row((width + 7) / 8, 0xff);
  for (std::uint32_t y = 0; y < height; ++y) png_write_row(png, row.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
}

}  // namespace tessary::test
