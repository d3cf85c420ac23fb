#pragma once
// Changing a zip archive in time that grows with the change: the central directory is read in bounded pieces
// straight from the file, never whole, and an update copies the bytes before the old directory as they are (in the
// kernel, shared on file systems that can), adds the new entries raw, and writes a new directory. When replaced
// and removed entries would leave more dead bytes than live ones, the archive is written compactly instead.
//
// Archives this does not handle (several disks, encryption, a directory that is not directly before the end
// records, bytes before the first entry that shift its offsets, records that disagree) are reported as
// unsupported, so that the caller can take a slower way that reads anything.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/result.h"
#include "util/zip_write.h"

namespace tessary::util {

// What stopped a read or an update: an archive of a kind not handled here, or an error of the system.
struct ZipPatchProblem {
  bool unsupported = false;
  std::string text;
};

template <class T>
using ZipPatchResult = Result<T, ZipPatchProblem>;

// One record of a central directory, with the zip64 values in place of the 32-bit fields they stand for.
struct ZipRecord {
  std::uint16_t made_by = 0;
  std::uint16_t needed = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint16_t time = 0;
  std::uint16_t date = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;  // of the local header
  std::uint16_t internal = 0;
  std::uint32_t external = 0;
  std::string name;  // bytes as stored
  std::string extra;
  std::string comment;
  std::string raw;  // the whole record as stored
};

// Where the directory lies, from the end records.
struct ZipEnd {
  std::uint64_t entries = 0;
  std::uint64_t cd_offset = 0;
  std::uint64_t cd_size = 0;
};

class PositionedReader;

// The central directory of an archive open in `fd`, read record by record through a buffer of bounded size.
class ZipDirectory {
 public:
  static ZipPatchResult<ZipDirectory> open(int fd);
  ZipDirectory(ZipDirectory&&) noexcept;
  ZipDirectory& operator=(ZipDirectory&&) noexcept;
  ~ZipDirectory();

  const ZipEnd& end() const { return end_; }
  // The next record into `out`; false after the last. Starts over after rewind().
  ZipPatchResult<bool> next(ZipRecord& out);
  void rewind();
  // Where entry `r`'s data begins, from its local header.
  ZipPatchResult<std::uint64_t> data_offset(const ZipRecord& r);
  // A view of `n` bytes (at most 64 KiB) of the archive, valid until the next read of entry bytes.
  ZipPatchResult<const unsigned char*> bytes_at(std::uint64_t offset, std::size_t n);

 private:
  ZipDirectory(int fd, ZipEnd end);
  int fd_ = -1;
  ZipEnd end_;
  std::unique_ptr<PositionedReader> reader_;   // the directory, read in order
  std::unique_ptr<PositionedReader> entries_;  // local headers and entry data
  std::uint64_t at_ = 0;
  std::uint64_t read_ = 0;
};

// An entry added raw from another archive: its record there, and the name it gets.
struct ZipAddition {
  std::string name;
  ZipRecord source;
};

// A file added to the archive, compressed as it is read.
struct ZipFileAddition {
  std::string name;
  int fd = -1;          // a regular file open for reading, read from its start
  bool deflate = true;  // Deflate at level 6, or stored
};

// Files from this size on are left to a writer that makes zip64 local headers up front.
inline constexpr std::uint64_t ZIP_PATCH_FILE_LIMIT = 0xFF000000;

struct ZipUpdate {
  int old_fd = -1;  // the archive as it is; -1: there is none
  // Whether an old record stays; asked once per record on each pass, in directory order.
  std::function<bool(const ZipRecord&)> keep;
  int from_fd = -1;  // the archive the additions are read from
  std::vector<ZipAddition> additions;
  std::vector<ZipFileAddition> files;  // after the additions
  DosTime time;                        // of every addition and file
};

struct ZipUpdateOutcome {
  bool compacted = false;
  std::uint64_t kept = 0;  // old entries that stayed
};

// Writes the updated archive into `out_fd` (empty, open for writing): the old entries that stay, in their order,
// then the additions (Stored or Deflate, copied as compressed), then the files (Unix mode 100644 and the flag for
// UTF-8 names when not ASCII for both). On failure the file holds an incomplete archive.
ZipPatchResult<ZipUpdateOutcome> write_updated_zip(int out_fd, const ZipUpdate& update);

}  // namespace tessary::util
