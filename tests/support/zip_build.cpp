/*
 * Writes zip archives through libzip and then, if a test wants damage, edits the finished file as
 * plain bytes. Contents are handed to libzip as sources and read when the archive is closed, so a
 * write failure can surface as late as zip_close.
 */
#include "zip_build.h"

#include <zip.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "util/sha256.h"

namespace tessary::test {

bool build_zip(const std::filesystem::path& archive, const std::vector<ZipBuildEntry>& entries) {
  int code = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (za == nullptr) return false;
  for (const auto& e : entries) {
    // libzip keeps the buffer until the archive is closed: give it its own copy.
    void* copy = std::malloc(e.data.size() + 1);
    std::memcpy(copy, e.data.data(), e.data.size());
    // The final 1 makes libzip free the copy together with the source.
    zip_source_t* src = zip_source_buffer(za, copy, e.data.size(), 1);
    const zip_int64_t at = src ? zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8) : -1;
    if (at < 0) {
      // A source that was not added still belongs to the caller; after a successful add the
      // archive owns it.
      if (src) zip_source_free(src);
      zip_discard(za);
      return false;
    }
    zip_set_file_compression(za, static_cast<zip_uint64_t>(at), e.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    // Unix modes sit in the upper 16 bits: 0100644 (0x81A4) becomes 0x81A40000.
    if (e.unix_mode != 0)
      zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(at), 0, ZIP_OPSYS_UNIX, e.unix_mode << 16);
  }
  // libzip writes no file for an archive without entries, so the bare 22-byte end record is
  // written by hand: 4 signature bytes and 18 zeros.
  if (entries.empty()) {
    zip_discard(za);
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out << std::string("PK\x05\x06", 4) << std::string(18, '\0');
    return static_cast<bool>(out);
  }
  if (zip_close(za) != 0) {
    zip_discard(za);
    return false;
  }
  return true;
}

int patch_bytes(const std::filesystem::path& file, const std::string& from, const std::string& to) {
  std::string bytes;
  {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    bytes = s.str();
  }
  int n = 0;
  // The search resumes behind the inserted text, so a `to` that contains `from` is not replaced
  // again.
  for (std::size_t pos = bytes.find(from); pos != std::string::npos; pos = bytes.find(from, pos + to.size())) {
    bytes.replace(pos, from.size(), to);
    ++n;
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
  return n;
}

std::string sha256_hex(const std::string& bytes) {
  util::Sha256 digest;
  digest.update(bytes.data(), bytes.size());
  return digest.hex();
}

}  // namespace tessary::test
