/*
 * Turns a picture from the screen, the clipboard or an image file into a list of WireGuard
 * configuration texts. The entry points differ only in how they get RGBA pixels; each then passes
 * them to decode_wireguard_qr_codes, which makes them grey, calls the QR reader in the media
 * module and filters its texts. No state is kept between calls. Failing to get a picture is an
 * error, while a picture without a usable code is an empty list.
 */
#include "wgqr/qr_scan.h"

#include <algorithm>

#include "platform/clipboard.h"
#include "platform/dialogs.h"
#include "platform/media_module.h"
#include "platform/screen_capture.h"
#include "wgqr/image_decode.h"
#include "wgqr/wireguard_config.h"

namespace tessary::wgqr {

namespace {

// Keeps the first-seen order. Repeats inside `found` are dropped too, because each text is
// compared with `into` as it grows.
void append_new(std::vector<std::string>& into, std::vector<std::string> found) {
  for (auto& text : found)
    if (std::find(into.begin(), into.end(), text) == into.end()) into.push_back(std::move(text));
}

}  // namespace

std::vector<std::string> decode_wireguard_qr_codes(std::uint32_t width, std::uint32_t height,
                                                   std::span<const std::uint8_t> rgba) {
  if (width == 0 || height == 0) return {};
  // The product needs 64 bits: 65536 x 65536 would wrap to 0 in 32 bits and pass the size check.
  const std::uint64_t pixels = std::uint64_t{width} * height;
  // Dividing the byte count by 4 avoids `pixels * 4`, which can overflow for huge sizes.
  if (rgba.size() / 4 < pixels || width > 0x7fffffff || height > 0x7fffffff) return {};
  std::vector<std::uint8_t> grey(static_cast<std::size_t>(pixels));
  const std::uint8_t* p = rgba.data();
  // The weights add up to 10, so the result stays within 0 to 255: pure red gives 1275 / 10 = 127.
  // Alpha is ignored.
  for (std::size_t i = 0; i < grey.size(); ++i, p += 4)
    grey[i] = static_cast<std::uint8_t>((5u * p[0] + 3u * p[1] + 2u * p[2]) / 10u);

  const auto module = platform::media_module();
  if (!module) return {};  // the load failure is in the log; every picture then has no code
  auto texts = (*module)->read_qr_texts(width, height, grey);
  if (!texts) return {};  // a reader failure counts as no code
  std::vector<std::string> found;
  for (auto& text : *texts)
    if (looks_like_wireguard_config(text) && std::find(found.begin(), found.end(), text) == found.end())
      found.push_back(std::move(text));
  return found;
}

Result<std::vector<std::string>> scan_screen_for_configs() {
  auto monitors = platform::list_monitors();
  if (!monitors) return error("screen capture failed: " + monitors.error());
  std::vector<std::string> found;
  for (const auto& m : *monitors) {
    // One capture at a time: its buffers are gone before the next monitor is taken.
    auto picture = platform::capture_monitor(m);
    if (!picture) return error("screen capture failed: " + picture.error());
    // An empty picture without an error skips just this monitor.
    if (!*picture) continue;
    const auto& rgba = **picture;
    append_new(found, decode_wireguard_qr_codes(rgba.width, rgba.height, rgba.rgba));
  }
  return found;
}

Result<std::vector<std::string>> scan_clipboard_for_configs() {
  auto encoded = platform::read_clipboard_image();
  if (!encoded) return error(NO_CLIPBOARD_IMAGE);
  auto picture = decode_image_bytes(encoded->format, encoded->bytes);
  // The decoder has finished with the encoded bytes; they are dropped so they don't take up memory
  // during the QR search.
  encoded->bytes = {};
  if (!picture) return error(NO_CLIPBOARD_IMAGE);
  return decode_wireguard_qr_codes(picture->width, picture->height, picture->rgba);
}

Result<std::vector<std::string>> scan_image_file_for_configs(const std::filesystem::path& path) {
  auto picture = decode_image_file(path);
  if (!picture) return error("Couldn't read that image: " + picture.error());
  return decode_wireguard_qr_codes(picture->width, picture->height, picture->rgba);
}

Result<FileScanOutcome> pick_qr_image_and_scan() {
  const auto chosen = platform::pick_open_file_dialog("Choose a QR image", "Image",
                                                      {"png", "jpg", "jpeg", "bmp", "webp", "gif", "tiff"});
  // A dismissed dialog is a success with `cancelled` set, which tells it apart from a file that
  // held no configuration.
  if (!chosen) return FileScanOutcome{true, {}};
  auto found = scan_image_file_for_configs(*chosen);
  if (!found) return Error{found.error()};
  return FileScanOutcome{false, std::move(*found)};
}

}  // namespace tessary::wgqr
