#pragma once
// Checks a delivered delta archive while it arrives, so that little is left to check once the last byte is in.
// The local headers are read from the stream as it is spooled; every finished run of entries is read back from
// the spool file (still in the page cache) on the work pool: inflated, its sizes and CRC compared, its SHA-256
// taken. Once the whole delta is in, the archive's central directory must describe exactly the entries checked
// (same places, names, methods, sizes and CRCs), the names must be ones a backup may hold, once each, and the
// digests must be the sender's. Anything this reading does not follow (data descriptors, other methods, a
// central directory elsewhere) gives no verdict, and the delta is judged after arrival as before.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "backup/received.h"

namespace tessary::backup {

// Content bytes (compressed and inflated) of the entries one pool task checks.
inline constexpr std::uint64_t ARRIVAL_RUN_BYTES = 8u << 20;
// Spooled bytes after which the file system is asked to start writing them out: the flush before the archive is
// put in place then finds most of it written already.
inline constexpr std::uint64_t ARRIVAL_WRITEBACK_BYTES = 16u << 20;

class ArrivingDeltaCheck {
 public:
  ArrivingDeltaCheck();
  // Runs not begun never will be; the caller waits only for those running.
  ~ArrivingDeltaCheck();
  ArrivingDeltaCheck(const ArrivingDeltaCheck&) = delete;
  ArrivingDeltaCheck& operator=(const ArrivingDeltaCheck&) = delete;

  // A delta begins in the spool file `file` (empty so far); one begun earlier is dropped.
  void open(const std::filesystem::path& file);
  // The next bytes of the delta, already written to its file.
  void feed(std::string_view data);
  // The delta is whole: takes over the checks not begun, waits for those running, and judges the archive.
  ArrivalVerdict finish(const DigestMap& digests);

  struct Stream;

 private:
  std::unique_ptr<Stream> stream_;
};

}  // namespace tessary::backup
