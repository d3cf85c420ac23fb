#pragma once
// What only the VPN import needs, as a shared object of its own: image decoding, QR reading, screen capture and
// NetworkManager's bus (the image libraries, the QR reader, Xlib and GIO), opened the first time a request needs
// one of them: a start and everything else the node serves never load those libraries. The module and the program come from one build of this tree, so C++ types
// cross the boundary; MEDIA_MODULE_ABI turns away a module left over from another build.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rgba_image.h"
#include "platform/screen_capture.h"
#include "util/result.h"
#include "wgqr/network_manager.h"

namespace tessary::platform {

inline constexpr int MEDIA_MODULE_ABI = 1;
inline constexpr const char* MEDIA_MODULE_FILE = "libtessary-media.so";
// Looked for next to the executable (the build folder), then here relative to it (an installed tree).
inline constexpr const char* MEDIA_MODULE_INSTALL_DIR = "../lib/tessary";
inline constexpr const char* MEDIA_MODULE_ENTRY = "tessary_media_module";

struct MediaModule {
  int abi = MEDIA_MODULE_ABI;
  // See wgqr/image_decode.h.
  Result<RgbaImage> (*decode_image_as)(const std::filesystem::path& path, std::string_view format) = nullptr;
  Result<RgbaImage> (*decode_image_bytes)(std::string_view format, std::span<const std::uint8_t> bytes) = nullptr;
  // Every QR text in a greyscale picture (one byte a pixel, width * height of them), in the reader's order.
  // Error: the reader failed.
  Result<std::vector<std::string>> (*read_qr_texts)(std::uint32_t width, std::uint32_t height,
                                                    std::span<const std::uint8_t> grey) = nullptr;
  // The display server's monitors and pictures (see screen_capture.h).
  Result<std::vector<Monitor>> (*list_monitors)() = nullptr;
  MonitorCapture (*capture_monitor)(const Monitor& monitor) = nullptr;
  // See wgqr/network_manager.h; the profile gets `uuid`.
  Result<wgqr::NetworkManagerProfile> (*add_networkmanager_profile)(const wgqr::WireGuardTunnel& tunnel,
                                                                    const std::string& tunnel_name,
                                                                    const std::string& uuid) = nullptr;
};

// The type of the module's one exported function (extern "C", named MEDIA_MODULE_ENTRY).
using MediaModuleEntry = const MediaModule* (*)();

// The module, opened on the first call and kept for the life of the process. Error: "the media module could not
// be loaded: <cause>" (the same text on every call; logged once).
Result<const MediaModule*> media_module();

}  // namespace tessary::platform
