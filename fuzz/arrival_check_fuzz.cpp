// The check of a delta while it arrives. The input's first byte picks the piece size, the second the sender's
// digests, the rest is the delta: it is written to a spool file piece by piece, each piece fed once written, and
// the check judges it. Whatever it holds, nothing fails loudly, a delta judged "passed" is one the archive library
// reads whole (valid names once each, every entry to its size and CRC, the sender's digests, the same count of
// files), and no spool file outlives the run.

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backup/arrival_check.h"
#include "util/sha256.h"
#include "util/unique_fd.h"

using namespace tessary;
namespace fs = std::filesystem;

namespace {

// The run's own folder, removed when the process ends.
struct SpoolDir {
  fs::path path = fs::temp_directory_path() / ("arrival-fuzz-" + std::to_string(::getpid()));
  SpoolDir() { fs::create_directories(path); }
  ~SpoolDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

const fs::path& spool_dir() {
  static const SpoolDir dir;
  return dir.path;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One file entry as the archive library reads it: its normalised name and the SHA-256 of its bytes, when it
// reads whole to its size (the library checks the CRC at the end).
struct LibraryEntry {
  std::string name;
  std::optional<std::string> digest;
};

// The file entries (folders left out) of the archive as the library reads it; none when it does not open.
std::optional<std::vector<LibraryEntry>> library_read(const fs::path& path) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (za == nullptr) return std::nullopt;
  std::unique_ptr<zip_t, void (*)(zip_t*)> closer(za, zip_discard);
  std::vector<LibraryEntry> out;
  const zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &st) != 0) return std::nullopt;
    if ((st.valid & ZIP_STAT_NAME) == 0 || st.name == nullptr) continue;
    std::string name = st.name;
    if (!name.empty() && (name.back() == '/' || name.back() == '\\')) continue;
    LibraryEntry entry{backup::normalised_entry_name(name), std::nullopt};
    if ((st.valid & ZIP_STAT_SIZE) != 0) {
      std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file(zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0),
                                                             zip_fclose);
      if (file) {
        util::Sha256 sha;
        char buffer[4096];
        std::uint64_t read = 0;
        zip_int64_t got = 0;
        while ((got = zip_fread(file.get(), buffer, sizeof buffer)) > 0) {
          sha.update(buffer, static_cast<std::size_t>(got));
          read += static_cast<std::uint64_t>(got);
        }
        if (got == 0 && read == st.size) entry.digest = sha.hex();
      }
    }
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t step = 1 + data[0];
  const unsigned digest_mode = data[1] % 3;  // none, the right ones, one that differs
  const std::string_view delta(reinterpret_cast<const char*>(data) + 2, size - 2);
  const fs::path path = spool_dir() / "delta.zip";

  {
    util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd) std::abort();
    backup::ArrivingDeltaCheck check;
    check.open(path);
    for (std::size_t i = 0; i < delta.size(); i += step) {
      const std::string_view piece = delta.substr(i, step);
      if (!write_all(fd.get(), piece)) std::abort();
      check.feed(piece);
    }

    const auto library = library_read(path);
    backup::DigestMap digests;
    if (library && digest_mode != 0) {
      for (const auto& e : *library)
        if (e.digest) digests[e.name] = *e.digest;
      if (digest_mode == 2 && !library->empty()) digests[library->front().name] = std::string(64, '0');
    }

    const backup::ArrivalVerdict verdict = check.finish(digests);
    if (verdict.kind == backup::ArrivalVerdict::Kind::passed) {
      if (!library || verdict.files != library->size()) std::abort();
      std::set<std::string> seen;
      for (const auto& e : *library) {
        if (!backup::valid_backup_rel(e.name) || !seen.insert(e.name).second || !e.digest) std::abort();
        const auto it = digests.find(e.name);
        if (it != digests.end() && it->second != *e.digest) std::abort();
      }
    }
  }
  std::error_code ec;
  fs::remove(path, ec);
  if (ec || fs::exists(path)) std::abort();
  return 0;
}
