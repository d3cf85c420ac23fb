#pragma once
// Finds WireGuard configurations in QR codes: in an RGBA picture, an image file, the clipboard image or a
// capture of every monitor. Every operation blocks; the handlers run them on worker threads.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "util/result.h"

namespace tessary::wgqr {

// Every QR text in the picture that looks like a WireGuard configuration, in the reader's order, without
// byte-for-byte repeats. A zero size or a short byte sequence gives an empty list.
std::vector<std::string> decode_wireguard_qr_codes(std::uint32_t width, std::uint32_t height,
                                                   std::span<const std::uint8_t> rgba);

// Error: "screen capture failed: <cause>" when the monitors cannot be listed; a monitor that cannot be
// captured is skipped.
Result<std::vector<std::string>> scan_screen_for_configs();

inline constexpr const char* NO_CLIPBOARD_IMAGE =
    "No image on the clipboard. Snip the QR first (Win+Shift+S), then scan.";
Result<std::vector<std::string>> scan_clipboard_for_configs();

// Error: "Couldn't read that image: <cause>".
Result<std::vector<std::string>> scan_image_file_for_configs(const std::filesystem::path& path);

struct FileScanOutcome {
  bool cancelled = false;
  std::vector<std::string> found;
};
// Asks the user for an image file, then scans it; cancelled when the dialog was dismissed.
Result<FileScanOutcome> pick_qr_image_and_scan();

}  // namespace tessary::wgqr
