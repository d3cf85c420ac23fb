#pragma once
// Writing zip archives: new archives through the parallel writer (write_zip_entries, write_zip), libzip file
// entries whose file is opened only when libzip writes them (for archives libzip changes), and MS-DOS times.

#include <zip.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"
#include "util/rooted_folder.h"

namespace tessary::util {

struct DosTime {
  zip_uint16_t time = 0;
  zip_uint16_t date = (1 << 5) | 1;  // 1980-01-01 00:00:00
};

// `t` in UTC; 1980-01-01 00:00:00 when the year cannot be expressed (before 1980, after 2107).
DosTime dos_time(std::time_t t);

// The first failure among the file entries of one archive.
struct ZipSourceFailure {
  std::string text;       // in the system's words, as "<message> (os error <n>)", or the text of a refusal
  std::string path;       // the file it concerns
  bool vanished = false;  // the file was gone, or no longer a regular file, when its entry was written
};

struct ZipFileEntry {
  // With `root`, `path` is relative to that folder and the file is opened through it, so nothing put in its
  // place since leads outside; without, `path` is a path of its own.
  const RootedFolder* root = nullptr;
  std::string path;
  std::uint64_t size = 0;     // as listed; lets libzip choose ZIP64 records up front for large files
  bool follow_links = false;  // false: a link put in the file's place fails the entry
  // Before the file is opened (also when libzip rereads it); a text refuses the entry and fails the archive.
  std::function<std::optional<std::string>()> before_open;
  // Every block of the file as it is read, in order.
  std::function<void(const void*, std::size_t)> on_data;
  // The end of the file was reached.
  std::function<void()> on_end;
};

// A libzip source over one regular file. The file is opened without blocking (a FIFO or device put in its place
// neither hangs nor feeds the archive) and read through one 64 KiB buffer. Null when libzip cannot make it.
zip_source_t* zip_file_source(zip_t* archive, ZipFileEntry entry, ZipSourceFailure* failure);

// Writes the valid archive without entries (libzip writes no file for one). `exclusive`: the file must not exist.
Result<void> write_empty_zip(const std::filesystem::path& archive, bool exclusive);

// One entry of an archive written by write_zip_entries.
struct ZipEngineEntry {
  std::string name;        // UTF-8, '/' between components; a folder's ends in '/'
  std::string path;        // the file to read (relative to the options' root when there is one); none for a folder
  std::uint64_t size = 0;  // as listed; 4 GiB and more gets ZIP64 records
  bool deflate = true;     // Deflate at level 6 (stretches that do not compress in stored blocks), or stored
  bool directory = false;  // stored, empty, mode 40755 (files: 100644)
};

struct ZipEngineOptions {
  // With a root, entry paths are relative to it and opened through it (see RootedFolder::open_file).
  const RootedFolder* root = nullptr;
  bool follow_links = false;  // without a root: whether a link in a file's place is read
  DosTime time;               // every entry's modification time
  bool sha256 = false;        // digest every file in the pass that reads it
  // On the calling thread, before entry i's file is opened; a text stops the archive and is its error.
  std::function<std::optional<std::string>(std::size_t)> before_entry;
  // On the calling thread, once entry i is in the archive whole; its digest when digests were asked for.
  std::function<void(std::size_t, std::string)> after_entry;
  // Asked now and then while the archive is written; true stops it.
  std::function<bool()> cancelled;
};

struct ZipEngineFailure {
  std::string text;
  std::optional<std::size_t> vanished;  // the entry whose file was gone, or no longer a regular file
  bool cancelled = false;               // `cancelled` said so
};

// Writes the entries, in the given order, as one archive into `fd` (an empty file open for writing). Files are
// read and compressed on the shared WorkPool: small files and folders in runs of up to a piece's worth, one
// task each (a file found larger than listed goes on in pieces); a large file in pieces of ZIP_PIECE_BYTES
// compressed side by side as consecutive parts of one Deflate stream (each piece primed with the 32 KiB before
// it and ended on a byte boundary, CRCs combined). At most a fixed number of runs and pieces is in flight, so
// memory stays the same whatever the files hold; the archive itself streams out in entry order, in large
// writes. On failure the file holds an incomplete archive: the caller removes or empties it.
std::optional<ZipEngineFailure> write_zip_entries(int fd, const std::vector<ZipEngineEntry>& entries,
                                                  const ZipEngineOptions& options);

inline constexpr std::size_t ZIP_PIECE_BYTES = 256 * 1024;

// One file of an archive written by write_zip (never a folder).
using ZipWriteEntry = ZipEngineEntry;

struct ZipWriteOptions {
  std::time_t time = 0;       // every entry's modification time (UTC)
  bool follow_links = false;  // whether a link in a file's place is read
  bool sha256 = false;        // digest every file in the pass that reads it
  // Before entry i's file is opened; a text stops the archive and is its error.
  std::function<std::optional<std::string>(std::size_t)> before_entry;
  // Entry i's file was read whole; its digest when digests were asked for, else empty.
  std::function<void(std::size_t, std::string)> after_entry;
};

struct ZipWriteFailure {
  std::string text;
  // The entry whose file was gone, or no longer a regular file, when it was to be read.
  std::optional<std::size_t> vanished;
};

// Writes the files as one archive in the given order through write_zip_entries, replacing `archive` when it
// exists. Every entry has Unix mode 100644. On failure the archive is left empty or absent.
std::optional<ZipWriteFailure> write_zip(const std::filesystem::path& archive,
                                         const std::vector<ZipWriteEntry>& entries, const ZipWriteOptions& options);

}  // namespace tessary::util
