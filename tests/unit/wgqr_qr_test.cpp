// QR decoding of WireGuard configurations from pictures and image files, screen and clipboard scans through
// injected sources, and image files with hostile contents.

#include <gtest/gtest.h>

#include <ImfRgbaFile.h>
#include <webp/encode.h>

#include <cstring>
#include <fstream>
#include <functional>

#include "platform/clipboard.h"
#include "platform/dialogs.h"
#include "platform/process.h"
#include "platform/screen_capture.h"
#include "qr_fixtures.h"
#include "temp_home.h"
#include "wgqr/image_decode.h"
#include "wgqr/qr_scan.h"

namespace fs = std::filesystem;
using namespace tessary;
using platform::RgbaImage;

namespace {

// The two configurations differ in address and endpoint, so a decoded text tells which code it
// came from. Equal texts would be merged into one result.
const std::string CONFIG_A = test::wireguard_config("10.7.0.2/32");
const std::string CONFIG_B = test::wireguard_config("10.7.0.3/32", "other.example.net:51820");

std::vector<std::string> decode(const RgbaImage& p) {
  return wgqr::decode_wireguard_qr_codes(p.width, p.height, p.rgba);
}

// The second picture starts at a.width + 40, which leaves 40 blank columns between the codes. The
// shorter picture is aligned to the top.
RgbaImage side_by_side(const RgbaImage& a, const RgbaImage& b) {
  auto out = test::blank_picture(a.width + b.width + 40, std::max(a.height, b.height));
  test::paste(out, a, 0, 0);
  test::paste(out, b, a.width + 40, 0);
  return out;
}

// The CRC-32 that PNG chunks carry: it starts from all ones, takes bits lowest first and is
// complemented at the end.
std::uint32_t crc32_of(const std::string& bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  // Reading bytes as unsigned matters: a negative char such as 0x89 would be sign-extended and
  // flip the upper 24 bits of the CRC too.
  for (unsigned char b : bytes) {
    crc ^= b;
    // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // mixed in without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// A PNG file whose header claims `width` × `height` and holds no pixel data.
void write_png_header_only(const fs::path& path, std::uint32_t width, std::uint32_t height) {
  // The type letters and the fields share one string because a PNG chunk's CRC covers both, but
  // not the length in front of them.
  std::string ihdr = "IHDR";
  for (std::uint32_t v : {width, height}) {
    // PNG integers are big-endian, so the highest byte goes first: 1 << 20 becomes 00 10 00 00.
    for (int shift = 24; shift >= 0; shift -= 8) ihdr.push_back(static_cast<char>((v >> shift) & 0xff));
  }
  // The explicit length keeps the zero bytes, which would otherwise end the string. The fields are
  // 8 bits per channel, RGBA, then default compression, filter and interlace.
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);
  const auto crc = crc32_of(ihdr);
  std::string bytes = "\x89PNG\r\n\x1a\n";
  // The length is 13: four bytes each for width and height plus the five above. The four type
  // letters are not counted.
  bytes += std::string("\x00\x00\x00\x0d", 4) + ihdr;
  for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((crc >> shift) & 0xff));
  // An empty data chunk, so the header is read whole and the size decides.
  const auto idat_crc = crc32_of("IDAT");
  bytes += std::string("\x00\x00\x00\x00IDAT", 8);
  for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((idat_crc >> shift) & 0xff));
  test::write_file(path, bytes);
}

}  // namespace

TEST(QrDecode, WhatIsFoundInOnePicture) {
  const auto a = test::qr_picture(CONFIG_A);
  const auto b = test::qr_picture(CONFIG_B);
  // The URL contains the text [Interface], so a filter that merely searched for that word would
  // wrongly keep this code.
  const auto url = test::qr_picture("https://example.com/[Interface]");

  EXPECT_EQ(decode(a), std::vector<std::string>{CONFIG_A});
  const auto both = decode(side_by_side(a, b));
  // The size is asserted first and each text then searched for, so the order of two codes within
  // one picture is left open.
  ASSERT_EQ(both.size(), 2u);
  EXPECT_NE(std::find(both.begin(), both.end(), CONFIG_A), both.end());
  EXPECT_NE(std::find(both.begin(), both.end(), CONFIG_B), both.end());
  EXPECT_EQ(decode(side_by_side(a, a)), std::vector<std::string>{CONFIG_A}) << "the same code twice is listed once";
  EXPECT_EQ(decode(side_by_side(url, a)), std::vector<std::string>{CONFIG_A}) << "a URL code is decoded and dropped";
  EXPECT_TRUE(decode(url).empty());
  for (double degrees : {90.0, 180.0, 30.0})
    EXPECT_EQ(decode(test::rotated(a, degrees)), std::vector<std::string>{CONFIG_A}) << degrees;

  // Line endings travel untouched.
  std::string crlf = CONFIG_A;
  // Inserting the carriage return moves the newline to at + 1, so the search resumes at at + 2.
  // Resuming one earlier would find the same newline forever.
  for (std::size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2)) crlf.insert(at, "\r");
  EXPECT_EQ(decode(test::qr_picture(crlf)), std::vector<std::string>{crlf});
}

TEST(QrDecode, PicturesThatHoldNothing) {
  const auto a = test::qr_picture(CONFIG_A);
  EXPECT_TRUE(wgqr::decode_wireguard_qr_codes(0, a.height, a.rgba).empty());
  EXPECT_TRUE(wgqr::decode_wireguard_qr_codes(a.width, 0, a.rgba).empty());
  // One byte short of width × height × 4: the length has to be compared with the claimed size
  // before pixels are read.
  EXPECT_TRUE(wgqr::decode_wireguard_qr_codes(a.width, a.height, std::span(a.rgba).first(a.rgba.size() - 1)).empty());
  // The byte count for this size does not fit in 64 bits, and in 32-bit arithmetic it wraps to 4,
  // which the buffer would satisfy. The size check must not be fooled by either.
  EXPECT_TRUE(wgqr::decode_wireguard_qr_codes(0xFFFFFFFF, 0xFFFFFFFF, a.rgba).empty());
  // A code drawn only through alpha (black everywhere) is invisible once alpha is ignored.
  RgbaImage alpha_only = a;
  for (std::size_t i = 0; i < alpha_only.rgba.size(); i += 4) {
    // The red channel is read before the next line clears it, since it alone still tells dark
    // modules from light ones.
    const bool dark = alpha_only.rgba[i] < 128;
    alpha_only.rgba[i] = alpha_only.rgba[i + 1] = alpha_only.rgba[i + 2] = 0;
    alpha_only.rgba[i + 3] = dark ? 255 : 0;
  }
  EXPECT_TRUE(decode(alpha_only).empty());
  EXPECT_TRUE(decode(test::blank_picture(640, 480)).empty());
}

TEST(QrDecode, GreyscaleWeights) {
  // Pure red is 127 and pure green 76: a red code on white stays dark enough to read, one in pale yellow not.
  auto a = test::qr_picture(CONFIG_A);
  auto tint = [&](std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    RgbaImage p = a;
    // Only dark pixels are repainted, on a fresh copy for each tint, so the background stays as it
    // was. The commas keep all three assignments under the one condition.
    for (std::size_t i = 0; i < p.rgba.size(); i += 4)
      if (p.rgba[i] < 128) p.rgba[i] = r, p.rgba[i + 1] = g, p.rgba[i + 2] = b;
    return p;
  };
  EXPECT_EQ(decode(tint(255, 0, 0)).size(), 1u);
  EXPECT_TRUE(decode(tint(255, 255, 200)).empty());
}

TEST(ImageFiles, EveryFormatByItsExtension) {
  test::TempHome home;
  const fs::path png = home.path() / "code.png";
  test::write_qr_png(CONFIG_A, png, 6);
  // ImageMagick writes the other formats from the same picture.
  for (const char* ext : {"jpg", "JPEG", "bmp", "webp", "gif", "tiff", "tif"}) {
    // The extension tells ImageMagick what to write and the scanner what to read. The upper-case
    // JPEG covers matching without regard to case.
    const fs::path out = home.path() / (std::string("code.") + ext);
    auto ran = platform::run_program({"convert", png.string(), out.string()}, std::chrono::seconds(60));
    ASSERT_TRUE(ran.ok() && *ran == 0) << ext;
    auto found = wgqr::scan_image_file_for_configs(out);
    ASSERT_TRUE(found.ok()) << ext << ": " << found.error();
    EXPECT_EQ(*found, std::vector<std::string>{CONFIG_A}) << ext;
  }
  // An animated WebP: its first frame.
  const fs::path anim = home.path() / "anim.webp";
  const fs::path blank = home.path() / "blank.png";
  test::write_png(test::blank_picture(300, 300), blank);
  // The code comes first and the blank picture second, so a decoder that kept the last frame would
  // find nothing.
  auto ran = platform::run_program(
      {"convert", "-delay", "10", png.string(), blank.string(), "-loop", "0", anim.string()}, std::chrono::seconds(60));
  ASSERT_TRUE(ran.ok() && *ran == 0);
  EXPECT_EQ(wgqr::scan_image_file_for_configs(anim).value(), std::vector<std::string>{CONFIG_A});
}

TEST(ImageFiles, Refusals) {
  test::TempHome home;
  const fs::path png = home.path() / "code.png";
  test::write_qr_png(CONFIG_A, png);
  const fs::path jpg = home.path() / "photo.jpg";
  ASSERT_EQ(*platform::run_program({"convert", png.string(), jpg.string()}, std::chrono::seconds(60)), 0);
  // JPEG bytes under another format's extension are refused, because the name picks the decoder
  // and the contents do not fit it.
  fs::copy_file(jpg, home.path() / "photo.png");
  fs::copy_file(jpg, home.path() / "photo.bmp");
  // The bytes are a valid PNG here, but without a known extension no decoder is chosen.
  fs::copy_file(png, home.path() / "noext");
  fs::copy_file(png, home.path() / "code.xyz");
  // The PNG signature and header chunk take 33 bytes, so 100 bytes keep the size readable and cut
  // the file off later.
  test::write_file(home.path() / "cut.png", test::read_file(png).substr(0, 100));
  // 2^20 × 2^20 pixels would take 4 TiB at four bytes each, and the 30000 × 30000 picture below
  // 3.6 GB.
  write_png_header_only(home.path() / "huge.png", 1u << 20, 1u << 20);
  write_png_header_only(home.path() / "wide.png", 30000, 30000);  // within the PNG reader's limits, not ours
  // A BMP whose header claims 2^30 × 2^30 pixels.
  std::string bmp = "BM" + std::string(12, '\0') + std::string("\x28\0\0\0", 4) + std::string("\0\0\0\x40", 4) +
                    std::string("\0\0\0\x40", 4) + std::string("\x01\0\x20\0", 4) + std::string(24, '\0');
  // The file is just the 14-byte file header and a 40-byte information header with 32 bits per
  // pixel. The claimed picture would need 2^62 bytes.
  test::write_file(home.path() / "huge.bmp", bmp);
  for (const char* name :
       {"photo.png", "photo.bmp", "noext", "code.xyz", "cut.png", "huge.png", "wide.png", "huge.bmp", "missing.png"}) {
    auto found = wgqr::scan_image_file_for_configs(home.path() / name);
    ASSERT_FALSE(found.ok()) << name;
    EXPECT_TRUE(found.error().starts_with("Couldn't read that image: ")) << found.error();
    // The error must be longer than the prefix, so a reason has to follow it.
    EXPECT_GT(found.error().size(), std::string("Couldn't read that image: ").size()) << name;
    // These two must be refused for their size. huge.png is held only to the common prefix, since
    // the PNG reader may turn it down by limits of its own.
    if (std::string(name).starts_with("huge.bmp") || std::string(name) == "wide.png")
      EXPECT_NE(found.error().find("too large"), std::string::npos) << found.error();
  }
}

namespace {

// RIFF numbers are little-endian, unlike those in PNG. Three bytes give WebP's 24-bit fields, so
// le(15, 3) is 0f 00 00; `bytes` must not exceed 4, the width of `v`.
std::string le(std::uint32_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return out;
}
std::string riff_chunk(const std::string& fourcc, const std::string& payload) {
  return fourcc + le(static_cast<std::uint32_t>(payload.size()), 4) + payload + (payload.size() % 2 ? "\0" : "");
}

// An animated WebP whose canvas is `width` × `height` and whose one frame is a small white picture.
void write_animated_webp(std::uint32_t width, std::uint32_t height, const fs::path& path) {
  const std::vector<std::uint8_t> white(16 * 16 * 4, 0xff);
  std::uint8_t* encoded = nullptr;
  const std::size_t size = WebPEncodeLosslessRGBA(white.data(), 16, 16, 16 * 4, &encoded);
  // Besides catching a failed encode, which returns 0, this keeps the subtraction below from
  // wrapping. In a helper it ends only the helper, not the calling test.
  ASSERT_GT(size, 12u);
  // The first 12 bytes are the RIFF tag, its size and the WEBP tag. The rest must be copied before
  // the encoder's buffer is freed.
  const std::string frame(reinterpret_cast<const char*>(encoded) + 12, size - 12);  // the VP8L chunk
  WebPFree(encoded);
  // WebP stores dimensions minus one, so 7000 is written as 6999 and the 16-pixel frame as 15.
  // Canvas and frame sizes are independent, which lets a tiny file claim a huge canvas.
  const std::string chunks =
      riff_chunk("VP8X", std::string("\x12\0\0\0", 4) + le(width - 1, 3) + le(height - 1, 3)) +
      riff_chunk("ANIM", le(0xffffffffu, 4) + le(0, 2)) +
      riff_chunk("ANMF", le(0, 3) + le(0, 3) + le(15, 3) + le(15, 3) + le(100, 3) + std::string(1, '\0') + frame);
  // The RIFF size counts what follows it: four bytes for the WEBP tag plus the chunks.
  test::write_file(path, "RIFF" + le(static_cast<std::uint32_t>(4 + chunks.size()), 4) + "WEBP" + chunks);
}

// Returns a value in KiB, or -1 when the field is absent. The field is passed with its colon;
// std::stol skips the padding and stops before the unit.
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field)) return std::stol(line.substr(std::strlen(field) + 1));
  return -1;
}

// How far this process's resident memory rose above where it stood while `work` ran, in bytes.
std::uint64_t peak_rise(const std::function<void()>& work) {
  {
    // The inner block closes the stream, so the reset reaches the kernel before the starting size
    // is read and the work begins.
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";  // the peak starts again from the present size
  }
  const long before = status_kib("VmRSS:");
  work();
  // Clamping at zero keeps a negative difference from turning into a huge unsigned number. A start
  // of 204800 KiB and a peak of 307200 KiB give 104857600 bytes.
  return static_cast<std::uint64_t>(std::max(0L, status_kib("VmHWM:") - before)) * 1024;
}

}  // namespace

// Pictures whose size passes a first look but whose decoding would take far more: each scan stays within the
// decode bound, whichever way the picture arrives.
TEST(ImageFiles, HostilePicturesStayWithinTheBound) {
  test::TempHome home;
  {
    // A wide one-row picture: the row fits, the band of rows an OpenEXR decoder reads at once need not (at
    // 16,777,216 pixels, 8 GiB). The format is refused whatever its size; this one is kept small to write.
    const fs::path exr = home.path() / "wide.exr";
    const std::vector<Imf::Rgba> row(1 << 16, Imf::Rgba(1.0f, 1.0f, 1.0f, 1.0f));
    // The file is complete only once this object is destroyed, so the surrounding block has to end
    // before the scan. The frame buffer must also be set before pixels are written.
    Imf::RgbaOutputFile out(exr.c_str(), 1 << 16, 1, Imf::WRITE_RGBA);
    out.setFrameBuffer(row.data(), 1, row.size());
    out.writePixels(1);
  }
  // At four bytes per pixel this canvas takes 196,000,000 bytes and the next 536,848,900, while
  // the PNG after them would take 1,600,000,000.
  write_animated_webp(7000, 7000, home.path() / "large.webp");
  write_animated_webp(11585, 11585, home.path() / "over-limit.webp");
  test::write_blank_png(20000, 20000, home.path() / "snip.png");
  const std::string snip = test::read_file(home.path() / "snip.png");
  ASSERT_LT(snip.size(), 1u << 20) << "a small file";

  struct Row {
    const char* label;
    // The scan is stored rather than run, so that it happens inside the memory measurement. The
    // lambdas refer to `home` and `snip`, which must outlive the rows.
    std::function<Result<std::vector<std::string>>()> scan;
    std::string refusal;  // empty: the scan succeeds (and finds nothing)
  };
  const std::vector<Row> rows = {
      {"OpenEXR, one wide row", [&] { return wgqr::scan_image_file_for_configs(home.path() / "wide.exr"); },
       "Couldn't read that image: the image format exr is not supported"},
      {"animated WebP, canvas of 7000 x 7000",
       [&] { return wgqr::scan_image_file_for_configs(home.path() / "large.webp"); }, ""},
      {"animated WebP, canvas of 512 MiB",
       [&] { return wgqr::scan_image_file_for_configs(home.path() / "over-limit.webp"); },
       "Couldn't read that image: the image is too large or empty (11585 x 11585 pixels)"},
      {"clipboard PNG of 20000 x 20000",
       [&] {
         platform::set_clipboard_image_source([&] {
           return Result<platform::ClipboardImage>(platform::ClipboardImage{"png", {snip.begin(), snip.end()}});
         });
         // A clipboard picture refused for its size is reported as no image at all, not with the
         // decoder's reason.
         auto found = wgqr::scan_clipboard_for_configs();
         // The source is global to the process and refers to this test's locals, so it is removed
         // as soon as the scan is done.
         platform::set_clipboard_image_source({});
         return found;
       },
       wgqr::NO_CLIPBOARD_IMAGE},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    Result<std::vector<std::string>> found = std::vector<std::string>{};
    // peak_rise takes work that returns nothing, so the result leaves through the captured
    // variable, which needs a value beforehand.
    const auto rise = peak_rise([&] { found = r.scan(); });
    if (r.refusal.empty()) {
      ASSERT_TRUE(found.ok()) << found.error();
      EXPECT_TRUE(found->empty());
    } else {
      ASSERT_FALSE(found.ok());
      EXPECT_EQ(found.error(), r.refusal);
    }
    // The bound applies to refused pictures as well: a refusal that came only after decoding would
    // fail here.
    EXPECT_LT(rise, platform::MAX_DECODE_BYTES) << "peak rise " << (rise >> 20) << " MiB";
  }
}

TEST(ImageFiles, PremultipliedAlphaIsUndone) {
  test::TempHome home;
  // TIFF with alpha comes back from the reader premultiplied; the decoder undoes it.
  RgbaImage half{1, 1, {200, 100, 50, 128}};
  const fs::path src = home.path() / "half.png", tif = home.path() / "half.tiff";
  test::write_png(half, src);
  ASSERT_EQ(*platform::run_program({"convert", src.string(), tif.string()}, std::chrono::seconds(60)), 0);
  auto t = wgqr::decode_image_file(tif);
  ASSERT_TRUE(t.ok()) << t.error();
  // With alpha 128, red 200 is stored as about 100 and restored as 100 × 255 / 128, about 199. The
  // tolerance of 3 allows for that rounding; without the division red would stay near 100.
  EXPECT_NEAR(t->rgba[0], 200, 3);
  EXPECT_NEAR(t->rgba[1], 100, 3);
  EXPECT_NEAR(t->rgba[2], 50, 3);
  EXPECT_EQ(t->rgba[3], 128);
}

TEST(QrScan, ScreenAcrossMonitors) {
  const auto a = test::qr_picture(CONFIG_A);
  const auto b = test::qr_picture(CONFIG_B);
  std::vector<std::string> captured;
  platform::set_screen_source({
      [] {
        return Result<std::vector<platform::Monitor>>(std::vector<platform::Monitor>{
            {"left", 0, 0, 10, 10}, {"broken", 10, 0, 10, 10}, {"right", 20, 0, 10, 10}, {"again", 30, 0, 10, 10}});
      },
      [&](const platform::Monitor& m) -> platform::MonitorCapture {
        // Names are recorded before the outcome is chosen, so the list shows that scanning went on
        // past the broken monitor.
        captured.push_back(m.name);
        // A successful result holding no picture means this monitor cannot be captured, and the
        // scan skips it. An error result would end the whole scan.
        if (m.name == "broken") return std::optional<RgbaImage>();
        if (m.name == "right") return std::optional<RgbaImage>(side_by_side(b, a));
        return std::optional<RgbaImage>(a);
      },
  });
  auto found = wgqr::scan_screen_for_configs();
  ASSERT_TRUE(found.ok());
  // CONFIG_A comes first because the left monitor shows it; CONFIG_B is first seen on the right
  // one, and the later copies of CONFIG_A add nothing.
  EXPECT_EQ(*found, (std::vector<std::string>{CONFIG_A, CONFIG_B})) << "monitor order; repeats listed once";
  EXPECT_EQ(captured, (std::vector<std::string>{"left", "broken", "right", "again"}));

  // The capture callback can stay empty, because the scan ends when listing the monitors fails.
  platform::set_screen_source({[] { return Result<std::vector<platform::Monitor>>(error("no display")); }, {}});
  EXPECT_EQ(wgqr::scan_screen_for_configs().error(), "screen capture failed: no display");
  // The display server failing a capture fails the scan, unlike a monitor that cannot be captured.
  platform::set_screen_source(
      {[] { return Result<std::vector<platform::Monitor>>(std::vector<platform::Monitor>{{}}); },
       [](const platform::Monitor&) -> platform::MonitorCapture { return error("BadMatch"); }});
  EXPECT_EQ(wgqr::scan_screen_for_configs().error(), "screen capture failed: BadMatch");
  platform::set_screen_source(
      {[] { return Result<std::vector<platform::Monitor>>(std::vector<platform::Monitor>{}); }, {}});
  // Having no monitors is a success with nothing found, unlike failing to list them.
  EXPECT_TRUE(wgqr::scan_screen_for_configs().value().empty());
  platform::set_screen_source({});
}

TEST(QrScan, ClipboardAndFileDialog) {
  // Without a clipboard reader (server-only) the clipboard has no image.
  platform::set_clipboard_image_source({});
  EXPECT_EQ(wgqr::scan_clipboard_for_configs().error(), wgqr::NO_CLIPBOARD_IMAGE);
  platform::set_clipboard_image_source(
      [] { return Result<platform::ClipboardImage>(error("no image on the clipboard")); });
  // The source's own wording does not reach the caller. The message is spelled out here rather
  // than taken from the constant, so a change of wording shows up.
  EXPECT_EQ(wgqr::scan_clipboard_for_configs().error(),
            "No image on the clipboard. Snip the QR first (Win+Shift+S), then scan.");
  test::TempHome home;
  const fs::path png = home.path() / "code.png";
  test::write_qr_png(CONFIG_A, png);
  const std::string png_bytes = test::read_file(png);
  // The clipboard's bytes go through the same decoders as a file: a format they do not read, or bytes that are
  // not what the clipboard says, is no image.
  platform::ClipboardImage offered{"png", {png_bytes.begin(), png_bytes.end()}};
  // `offered` is captured by reference, so changing its format below alters what the next scan
  // receives without installing a new source.
  platform::set_clipboard_image_source([&] { return Result<platform::ClipboardImage>(offered); });
  EXPECT_EQ(wgqr::scan_clipboard_for_configs().value(), std::vector<std::string>{CONFIG_A});
  for (const char* format : {"x-portable-pixmap", "exr", "jpeg"}) {
    offered.format = format;
    EXPECT_EQ(wgqr::scan_clipboard_for_configs().error(), wgqr::NO_CLIPBOARD_IMAGE) << format;
  }
  platform::set_clipboard_image_source({});
  std::vector<std::string> asked;
  // An empty answer stands for a dialog the user closed without choosing.
  std::optional<fs::path> answer;
  platform::set_open_file_dialog_source(
      [&](const std::string& title, const std::string& filter, const std::vector<std::string>& extensions) {
        asked = {title, filter};
        asked.insert(asked.end(), extensions.begin(), extensions.end());
        return answer;
      });
  auto cancelled = wgqr::pick_qr_image_and_scan();
  ASSERT_TRUE(cancelled.ok());
  // Cancelling is a successful result with a flag set, so callers can tell it from a picture that
  // could not be read.
  EXPECT_TRUE(cancelled->cancelled);
  // The title and filter name come first, then the extensions in the order the dialog was given
  // them.
  EXPECT_EQ(asked, (std::vector<std::string>{"Choose a QR image", "Image", "png", "jpg", "jpeg", "bmp", "webp", "gif",
                                             "tiff"}));
  answer = png;
  auto picked = wgqr::pick_qr_image_and_scan();
  ASSERT_TRUE(picked.ok());
  EXPECT_FALSE(picked->cancelled);
  EXPECT_EQ(picked->found, std::vector<std::string>{CONFIG_A});
  // Nothing was written at this path, so the pick succeeds and the reading fails, with the same
  // prefix as a direct file scan.
  answer = home.path() / "gone.png";
  EXPECT_TRUE(wgqr::pick_qr_image_and_scan().error().starts_with("Couldn't read that image: "));
  // The dialog source refers to `asked` and `answer`, so it must not outlive this test.
  platform::set_open_file_dialog_source({});
}
