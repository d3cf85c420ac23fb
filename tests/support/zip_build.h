#pragma once
// Builds zip archives with any entry names (also ones a careful writer would never make) for the tests of code
// that reads archives from other devices.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tessary::test {

struct ZipBuildEntry {
  std::string name;
  std::string data;
  bool deflate = true;
  std::uint32_t unix_mode = 0;  // with the file type bits; 0: the writer's default
};

// Writes the entries in order; false when the archive could not be written.
bool build_zip(const std::filesystem::path& archive, const std::vector<ZipBuildEntry>& entries);

// Replaces every occurrence of `from` in the file's bytes by `to` (same length): entry names in both headers, or
// a size field found by its bytes. The number of replacements.
int patch_bytes(const std::filesystem::path& file, const std::string& from, const std::string& to);

// The SHA-256 of bytes as 64 lower-case hex digits.
std::string sha256_hex(const std::string& bytes);

}  // namespace tessary::test
