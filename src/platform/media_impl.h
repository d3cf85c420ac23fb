/*
 * Declares the functions whose addresses fill the module's table; the program calls them through
 * that table after dlopen. A signature changed here must still fit its MediaModule field.
 */
#pragma once
// The media module's own functions (inside the module only); platform/media_module.h says what they do.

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

namespace tessary::media {

Result<platform::RgbaImage> decode_image_as(const std::filesystem::path& path, std::string_view format);
// The span and the format are views: the caller keeps the memory alive during the call.
Result<platform::RgbaImage> decode_image_bytes(std::string_view format, std::span<const std::uint8_t> bytes);
Result<std::vector<std::string>> read_qr_texts(std::uint32_t width, std::uint32_t height,
                                               std::span<const std::uint8_t> grey);
Result<std::vector<platform::Monitor>> list_monitors();
// Returns a plain MonitorCapture, not a Result like its neighbours, and takes a Monitor of the
// type list_monitors yields.
platform::MonitorCapture capture_monitor(const platform::Monitor& monitor);
Result<wgqr::NetworkManagerProfile> add_networkmanager_profile(const wgqr::WireGuardTunnel& tunnel,
                                                               const std::string& tunnel_name, const std::string& uuid);

}  // namespace tessary::media
