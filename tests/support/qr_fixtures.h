#pragma once
// QR pictures for the VPN tests, drawn by Debian's qrencode, and small picture helpers.

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/rgba_image.h"

namespace tessary::test {

// A WireGuard configuration with its own address and key, LF line endings.
std::string wireguard_config(const std::string& address, const std::string& endpoint = "vpn.example.net:51820");

// Writes a PNG of `text` as a QR code (module size `scale` pixels, 4 modules of margin).
void write_qr_png(const std::string& text, const std::filesystem::path& png, int scale = 4);
// The same as an RGBA picture.
platform::RgbaImage qr_picture(const std::string& text, int scale = 4);

// A white picture.
platform::RgbaImage blank_picture(std::uint32_t width, std::uint32_t height);
// Copies `part` into `into` with its top-left corner at (x, y).
void paste(platform::RgbaImage& into, const platform::RgbaImage& part, std::uint32_t x, std::uint32_t y);
// `picture` turned by `degrees` about its centre onto a white picture large enough to hold it.
platform::RgbaImage rotated(const platform::RgbaImage& picture, double degrees);

// Writes `picture` as an 8-bit RGBA PNG.
void write_png(const platform::RgbaImage& picture, const std::filesystem::path& png);
// Writes a white 1-bit greyscale PNG of any size, a row at a time: a small file for a huge picture.
void write_blank_png(std::uint32_t width, std::uint32_t height, const std::filesystem::path& png);

}  // namespace tessary::test
