#pragma once
// Reads a zip archive back with Python's zipfile (an independent reader): entry names, modes, times, methods
// and contents, every entry's CRC checked.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tessary::test {

struct ZipEntryInfo {
  std::string name;
  unsigned mode = 0;               // the Unix mode in the external attributes
  std::array<int, 6> date_time{};  // year, month, day, hour, minute, second
  int method = 0;                  // 0 stored, 8 deflated
  std::uint64_t size = 0;          // uncompressed size
  bool zip64 = false;              // the entry carries a ZIP64 extra field
  std::string data;                // the contents (only for entries under 1 MiB)
  std::string sha256;              // lower-case hex SHA-256 of the whole contents
};

struct ZipReadback {
  bool ok = false;
  std::string error;  // the reader's complaint when not ok
  std::vector<ZipEntryInfo> entries;
};

ZipReadback read_back_zip(const std::filesystem::path& archive);
// What a shell command prints, with "\n(exit <status>)" after it when it fails (reference tools: unzip,
// sha256sum).
std::string command_output(const std::string& command);
// Writes bytes to a file and reads it back.
ZipReadback read_back_zip_bytes(const std::string& bytes, const std::filesystem::path& scratch);

}  // namespace tessary::test
