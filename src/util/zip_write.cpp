/*
 * Feeds regular files to libzip through a callback source, and creates whole archives on disk.
 * libzip drives a FileSource by commands: open checks and opens the file, reads pass through one
 * buffer and report to the entry's callbacks, close drops the descriptor and buffer, and free
 * deletes the state. Sources given the same failure record share it, and the first error stays
 * there. Whole archives take another path: write_zip hands its entries to write_zip_entries, or
 * writes a bare end record when there are none, and cleans up after a failure.
 */
#include "util/zip_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "util/text.h"
#include "util/unique_fd.h"

namespace tessary::util {

namespace {

constexpr std::size_t READ_BUFFER = 64 * 1024;

struct FileSource {
  ZipFileEntry entry;
  ZipSourceFailure* failure = nullptr;
  int fd = -1;
  bool ended = false;
  std::unique_ptr<char[]> buffer;
  std::size_t begin = 0, end = 0;  // unread bytes of the buffer
  zip_error_t error{};

  // The first text stays because later errors are often only consequences of it; the libzip error
  // is set every time, and -1 tells libzip that the command failed.
  zip_int64_t fail(int zip_code, int err, std::string text, bool vanished = false) {
    if (failure->text.empty()) *failure = ZipSourceFailure{std::move(text), entry.path, vanished};
    zip_error_set(&error, zip_code, err);
    return -1;
  }
  // libzip keeps every source until the archive is closed: the buffer goes with the file, not with the source.
  void close_file() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    buffer.reset();
  }

  zip_int64_t open() {
    if (entry.before_open) {
      if (auto refusal = entry.before_open()) return fail(ZIP_ER_CANCELLED, 0, std::move(*refusal));
    }
    if (entry.root != nullptr) {
      auto file = entry.root->open_file(entry.path);
      if (!file) {
        const int err = file.error().value();
        return fail(ZIP_ER_OPEN, err, os_error_text(err), err == ENOENT || err == ENOTDIR || err == EINVAL);
      }
      // Ownership of the descriptor moves here, so close_file must close it.
      fd = file->fd.release();
    } else {
      const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (entry.follow_links ? 0 : O_NOFOLLOW);
      fd = ::open(entry.path.c_str(), flags);
    }
    if (fd < 0) {
      const int err = errno;
      // ELOOP is what O_NOFOLLOW gives when the last path component is a link, so a link put in
      // the file's place counts as vanished.
      return fail(ZIP_ER_OPEN, err, os_error_text(err), err == ENOENT || err == ENOTDIR || err == ELOOP);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      // Saved first, because closing the descriptor may change errno.
      const int err = errno;
      close_file();
      return fail(ZIP_ER_OPEN, err, os_error_text(err));
    }
    // The check is on the open descriptor, not the path, so it holds for the very file that will
    // be read.
    if (!S_ISREG(st.st_mode)) {
      close_file();
      return fail(ZIP_ER_OPEN, EINVAL, os_error_text(EINVAL), true);
    }
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    buffer = std::make_unique_for_overwrite<char[]>(READ_BUFFER);
    // A source can be opened again; clearing this state makes the next pass start from the file's
    // beginning, with on_data and on_end called anew.
    begin = end = 0;
    ended = false;
    return 0;
  }

  zip_int64_t read(void* data, zip_uint64_t len) {
    // The file is read only when the buffer is used up. With 65536 bytes buffered and a len of
    // 40000, the first call copies 40000, the second 25536, and the third refills.
    if (begin == end) {
      if (ended) return 0;
      while (true) {
        const ssize_t n = ::read(fd, buffer.get(), READ_BUFFER);
        if (n > 0) {
          begin = 0;
          end = static_cast<std::size_t>(n);
          if (entry.on_data) entry.on_data(buffer.get(), end);
          break;
        }
        if (n == 0) {
          // Remembered so that further reads return 0 without calling on_end again.
          ended = true;
          if (entry.on_end) entry.on_end();
          return 0;
        }
        if (errno != EINTR) {
          const int err = errno;
          return fail(ZIP_ER_READ, err, os_error_text(err));
        }
      }
    }
    const std::size_t n = std::min<std::size_t>(end - begin, len);
    std::memcpy(data, buffer.get() + begin, n);
    begin += n;
    return static_cast<zip_int64_t>(n);
  }
};

zip_int64_t file_source(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<FileSource*>(state);
  switch (cmd) {
    case ZIP_SOURCE_OPEN: return s->open();
    case ZIP_SOURCE_READ: return s->read(data, len);
    case ZIP_SOURCE_CLOSE: s->close_file(); return 0;
    case ZIP_SOURCE_STAT: {
      if (len < sizeof(zip_stat_t)) {
        zip_error_set(&s->error, ZIP_ER_INVAL, 0);
        return -1;
      }
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->valid = ZIP_STAT_SIZE;
      // The listed size, not one taken from the file, so this can be answered before the file is
      // opened.
      st->size = s->entry.size;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR: return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_FREE:
      s->close_file();
      zip_error_fini(&s->error);
      delete s;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default: zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0); return -1;
  }
}

}  // namespace

DosTime dos_time(std::time_t t) {
  std::tm tm{};
  DosTime out;
  if (::gmtime_r(&t, &tm) == nullptr) return out;
  const int year = tm.tm_year + 1900;
  if (year < 1980 || year > 2107) return out;
  // Hours from bit 11, minutes from bit 5, seconds halved: 13:45:31 gives 26624 + 1440 + 15 =
  // 28079, which reads back as 13:45:30.
  out.time = static_cast<zip_uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  // The year has seven bits counted from 1980, hence the limit of 2107. 2024-03-09 gives 22528 +
  // 96 + 9 = 22633.
  out.date = static_cast<zip_uint16_t>(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  return out;
}

// On success the source owns the state until ZIP_SOURCE_FREE; `failure` and the entry's root are
// only pointed to and must outlive it.
zip_source_t* zip_file_source(zip_t* archive, ZipFileEntry entry, ZipSourceFailure* failure) {
  auto* state = new FileSource;
  state->entry = std::move(entry);
  state->failure = failure;
  zip_error_init(&state->error);
  zip_source_t* source = zip_source_function(archive, file_source, state);
  if (source == nullptr) {
    zip_error_fini(&state->error);
    delete state;
  }
  return source;
}

Result<void> write_empty_zip(const std::filesystem::path& archive, bool exclusive) {
  // An end of central directory record alone: the signature, then zeros for the counts, size,
  // offset and comment length.
  static const char END[22] = {'P', 'K', 5, 6};
  const int fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC), 0600);
  if (fd < 0) return error(os_error_text(errno));
  const bool written = ::write(fd, END, sizeof END) == static_cast<ssize_t>(sizeof END);
  const int err = errno;
  ::close(fd);
  if (!written) return error(os_error_text(err));
  return ok();
}

std::optional<ZipWriteFailure> write_zip(const std::filesystem::path& archive,
                                         const std::vector<ZipWriteEntry>& entries, const ZipWriteOptions& options) {
  if (entries.empty()) {
    if (auto written = write_empty_zip(archive, false); !written) return ZipWriteFailure{written.error(), {}};
    return std::nullopt;
  }
  struct stat st {};
  // Asked before the open below, which creates the file and would make the answer always true.
  const bool existed = ::stat(archive.c_str(), &st) == 0;
  UniqueFd fd(::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return ZipWriteFailure{"open archive: " + os_error_text(errno), {}};

  ZipEngineOptions engine;
  engine.follow_links = options.follow_links;
  engine.time = dos_time(options.time);
  engine.sha256 = options.sha256;
  engine.before_entry = options.before_entry;
  engine.after_entry = options.after_entry;
  auto failure = write_zip_entries(fd.get(), entries, engine);
  if (!failure) return std::nullopt;
  // A file that was there keeps its place (and its permissions) empty; one made here goes again.
  if (existed) {
    [[maybe_unused]] const int emptied = ::ftruncate(fd.get(), 0);
  } else {
    ::unlink(archive.c_str());
  }
  return ZipWriteFailure{std::move(failure->text), failure->vanished};
}

}  // namespace tessary::util
