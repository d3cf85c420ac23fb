// Archives written on zlib directly rather than through libzip: libzip compresses each entry itself on the
// thread that closes the archive and takes compressed data only from another archive, so compressing in
// parallel would mean a temporary archive per file. Here the work goes to the shared WorkPool in jobs, a run of
// small files and folders together or one piece of a large file, and the calling thread writes the results out
// in entry order, patching a local header once its file's CRC and sizes are known.

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

#include "util/sha256.h"
#include "util/text.h"
#include "util/work_pool.h"
#include "util/zip_write.h"

namespace tessary::util {

namespace {

constexpr std::size_t DICTIONARY_BYTES = 32 * 1024;  // what Deflate may refer back to
constexpr int DEFLATE_LEVEL = 6;
constexpr std::uint32_t U32_MAX = 0xFFFFFFFF;
constexpr std::uint64_t U16_MAX = 0xFFFF;
constexpr std::size_t OUTPUT_BUFFER = 1024 * 1024;
constexpr std::size_t CANCEL_CHECK_EVERY = 32;  // entries or pieces written between two questions to `cancelled`
// A job of small files and folders: one pool task and one hand-off instead of one per file.
constexpr std::size_t BATCH_ENTRIES = 256;
constexpr std::size_t BATCH_BYTES = ZIP_PIECE_BYTES;         // of its files, as listed
constexpr std::size_t BATCH_OUTPUT_LIMIT = 2 * BATCH_BYTES;  // what it holds made, when its files grew
constexpr std::size_t LOCAL_HEADER = 30;
constexpr std::size_t ZIP64_LOCAL_EXTRA = 20;
constexpr std::uint32_t FILE_MODE = 0100644;
constexpr std::uint32_t DIR_MODE = 040755;
constexpr std::uint16_t MADE_ON_UNIX = 3 << 8;
// Listed sizes from here on get ZIP64 records up front: Deflate adds a little to data that does not compress.
constexpr std::uint64_t ZIP64_FROM = U32_MAX - U32_MAX / 1024;

struct Bytes {
  std::unique_ptr<unsigned char[]> data;
  std::size_t size = 0, capacity = 0;

  void reserve(std::size_t n) {
    if (n <= capacity) return;
    auto bigger = std::make_unique_for_overwrite<unsigned char[]>(n);
    if (size > 0) std::memcpy(bigger.get(), data.get(), size);
    data = std::move(bigger);
    capacity = n;
  }
  // Room for `n` more bytes, growing by at least half so that appends stay linear.
  void room_for(std::size_t n) {
    if (size + n > capacity) reserve(std::max(size + n, capacity + capacity / 2));
  }
  void append(const void* from, std::size_t n) {
    room_for(n);
    if (n > 0) std::memcpy(data.get() + size, from, n);
    size += n;
  }
  void release() {
    data.reset();
    size = capacity = 0;
  }
};

// Little-endian fields written in place.
struct Put {
  unsigned char* at;
  void u16(std::uint64_t v) {
    for (int i = 0; i < 2; ++i) *at++ = static_cast<unsigned char>(v >> (8 * i));
  }
  void u32(std::uint64_t v) {
    for (int i = 0; i < 4; ++i) *at++ = static_cast<unsigned char>(v >> (8 * i));
  }
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) *at++ = static_cast<unsigned char>(v >> (8 * i));
  }
  void bytes(const std::string& s) {
    std::memcpy(at, s.data(), s.size());
    at += s.size();
  }
};

// What the central directory needs of an entry written.
struct Written {
  std::uint64_t offset = 0, usize = 0, csize = 0;
  std::uint32_t crc = 0;
  bool zip64 = false;
};

bool has_non_ascii(const std::string& s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// From the flags to the sizes, the local and the central header agree.
void shared_fields(Put& r, const ZipEngineEntry& e, const DosTime& time, const Written& w) {
  r.u16(has_non_ascii(e.name) ? 1 << 11 : 0);  // names in UTF-8
  r.u16(!e.directory && e.deflate ? 8 : 0);
  r.u16(time.time);
  r.u16(time.date);
  r.u32(w.crc);
  r.u32(w.zip64 ? U32_MAX : w.csize);
  r.u32(w.zip64 ? U32_MAX : w.usize);
  r.u16(e.name.size());
}

std::size_t local_header_size(const ZipEngineEntry& e, bool zip64) {
  return LOCAL_HEADER + e.name.size() + (zip64 ? ZIP64_LOCAL_EXTRA : 0);
}

// Writes the local header at `at`, local_header_size() bytes.
void put_local_header(unsigned char* at, const ZipEngineEntry& e, const DosTime& time, const Written& w) {
  Put r{at};
  r.u32(0x04034b50);
  r.u16(w.zip64 ? 45 : 20);
  shared_fields(r, e, time, w);
  r.u16(w.zip64 ? ZIP64_LOCAL_EXTRA : 0);
  r.bytes(e.name);
  if (w.zip64) {
    r.u16(1);
    r.u16(16);
    r.u64(w.usize);
    r.u64(w.csize);
  }
}

std::string name_too_long(const ZipEngineEntry& e) {
  // A path below hundreds of folders: the format has no room for it.
  return "the name is too long for a zip entry: " + e.name.substr(0, 200) + "...";
}

// The file of one entry, opened once for all of its pieces.
struct SourceFile {
  std::mutex mutex;
  bool tried = false;
  UniqueFd fd;
  int error = 0;
  bool vanished = false;
  Bytes head;  // the first piece, when a file listed as small turned out larger and digests were asked for
};

// Opens entry `e`'s file and gives its size; on failure sets `error` (and `vanished` when the file was gone, or no
// longer a regular file). A FIFO or a device put in the file's place since it was listed neither blocks nor feeds
// the archive.
UniqueFd open_entry(const ZipEngineEntry& e, const ZipEngineOptions& o, std::uint64_t& size, int& error,
                    bool& vanished) {
  if (o.root != nullptr) {
    auto file = o.root->open_file(e.path);
    if (!file) {
      error = file.error().value();
      vanished = error == ENOENT || error == ENOTDIR || error == EINVAL;
      return {};
    }
    size = file->size;
    return std::move(file->fd);
  }
  UniqueFd fd(::open(e.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (o.follow_links ? 0 : O_NOFOLLOW)));
  if (!fd) {
    error = errno;
    vanished = error == ENOENT || error == ENOTDIR || error == ELOOP;
    return {};
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    error = errno;
    return {};
  }
  if (!S_ISREG(st.st_mode)) {
    error = EINVAL;
    vanished = true;
    return {};
  }
  size = static_cast<std::uint64_t>(st.st_size);
  return fd;
}

// Reads the start of a file into `to`: until `want` bytes, the end of the file, or `expected` bytes (its size
// when it was opened: a regular file that reaches it needs no further read to find its end; a size of nothing
// may be a file of the system's that makes its bytes as it is read). The bytes read, or -1.
ssize_t read_start(int fd, unsigned char* to, std::size_t want, std::uint64_t expected, int& error) {
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::pread(fd, to + got, want - got, static_cast<off_t>(got));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return -1;
    }
    got += static_cast<std::size_t>(n);
    if (got < want && got == expected) break;
  }
  return static_cast<ssize_t>(got);
}

// One zlib stream per thread, reset for each file or piece (a fresh one costs a quarter MiB of allocations).
//
// Data that does not compress (photos, videos, archives) costs level 6 its whole search only for it to write
// stored blocks in the end. So the input goes in stretches of STRETCH_BYTES, and a stretch of which a quick
// level-1 pass cannot shrink the first, middle or last PROBE_BYTES by a 64th goes into stored blocks of the
// same Deflate stream at once: the same entry, method and validity, about the same size, a small part of the
// work. (What may be lost: less than half a stretch of compressible bytes between bytes that do not compress.)
class Deflater {
 public:
  static constexpr std::size_t STRETCH_BYTES = 32 * 1024;
  static constexpr std::size_t PROBE_BYTES = 2 * 1024;

  ~Deflater() {
    if (ready_) deflateEnd(&z_);
    if (probe_ != nullptr) libdeflate_free_compressor(probe_);
  }

  // Appends `in` deflated to `out`, primed with the `dictionary_size` bytes before it. Unless `finish`, the
  // output ends on a byte boundary without a final block, so that the next piece's output continues the stream.
  bool compress(const unsigned char* in, std::size_t length, std::size_t dictionary_size, bool finish, Bytes& out) {
    if (!ready_) {
      if (deflateInit2(&z_, DEFLATE_LEVEL, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
      ready_ = true;
      level_ = DEFLATE_LEVEL;
    } else if (deflateReset(&z_) != Z_OK) {
      return false;
    }
    if (!set_level(DEFLATE_LEVEL, out)) return false;  // nothing deflated since the reset: no output
    if (dictionary_size > 0 &&
        deflateSetDictionary(&z_, in - dictionary_size, static_cast<uInt>(dictionary_size)) != Z_OK)
      return false;
    out.room_for(deflateBound(&z_, length) + 64);
    for (std::size_t at = 0; at < length;) {
      const std::size_t stretch = std::min(STRETCH_BYTES, length - at);
      const bool store = stretch >= 3 * PROBE_BYTES && !compressible(in + at) &&
                         !compressible(in + at + (stretch - PROBE_BYTES) / 2) &&
                         !compressible(in + at + stretch - PROBE_BYTES);
      if (!set_level(store ? 0 : DEFLATE_LEVEL, out)) return false;
      if (!deflate_all(in + at, stretch, Z_NO_FLUSH, out)) return false;
      at += stretch;
    }
    return deflate_all(nullptr, 0, finish ? Z_FINISH : Z_SYNC_FLUSH, out);
  }

 private:
  bool deflate_all(const unsigned char* in, std::size_t length, int flush, Bytes& out) {
    z_.next_in = const_cast<unsigned char*>(in);
    z_.avail_in = static_cast<uInt>(length);
    while (true) {
      out.room_for(64);
      z_.next_out = out.data.get() + out.size;
      z_.avail_out = static_cast<uInt>(out.capacity - out.size);
      const int rc = deflate(&z_, flush);
      out.size = out.capacity - z_.avail_out;
      if (rc == Z_STREAM_ERROR) return false;
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out > 0)) return true;
      out.reserve(out.capacity * 2);
    }
  }

  // Changing between searching and storing ends the block so far, which needs room for it.
  bool set_level(int level, Bytes& out) {
    while (level != level_) {
      out.room_for(64);
      z_.next_out = out.data.get() + out.size;
      z_.avail_out = static_cast<uInt>(out.capacity - out.size);
      const int rc = deflateParams(&z_, level, Z_DEFAULT_STRATEGY);
      out.size = out.capacity - z_.avail_out;
      if (rc == Z_OK) {
        level_ = level;
      } else if (rc == Z_BUF_ERROR) {
        out.reserve(out.capacity * 2);
      } else {
        return false;
      }
    }
    return true;
  }

  // Whether level 1 shrinks the PROBE_BYTES at `in` by at least a 64th. A whole-buffer compressor answers in a
  // quarter of the time a reset zlib stream takes for so few bytes, and this runs three times per stretch.
  bool compressible(const unsigned char* in) {
    if (probe_ == nullptr && (probe_ = libdeflate_alloc_compressor(1)) == nullptr) return true;
    unsigned char sink[PROBE_BYTES - PROBE_BYTES / 64];
    return libdeflate_deflate_compress(probe_, in, PROBE_BYTES, sink, sizeof sink) != 0;  // it all fit
  }

  z_stream z_{};
  bool ready_ = false;
  int level_ = DEFLATE_LEVEL;
  libdeflate_compressor* probe_ = nullptr;
};

// What a thread compresses with: a zlib stream, and the buffer a small file is read whole into.
struct Tools {
  Deflater deflater;
  std::unique_ptr<unsigned char[]> scratch = std::make_unique_for_overwrite<unsigned char[]>(ZIP_PIECE_BYTES);
};

// Each pool thread keeps its own for good; the thread writing an archive has one for the build only.
Tools& pool_thread_tools() {
  thread_local Tools tools;
  return tools;
}

// One entry of a batch, as made on the pool: its local header and data are output[begin, end).
struct Made {
  std::size_t begin = 0, end = 0;
  std::uint64_t usize = 0, csize = 0;
  std::uint32_t crc = 0;
  std::string digest;
  // The file turned out longer than a piece: only its first piece is here (header to be patched), and the rest
  // follows from this open file.
  std::shared_ptr<SourceFile> more;
};

// What the pool is given: a run of small files and folders (a batch) or one piece of a large file.
struct Job {
  std::size_t entry = 0;  // the first entry
  bool batch = false;
  std::size_t count = 1;  // entries of a batch
  // A piece.
  std::uint64_t index = 0;    // within its entry
  bool last_planned = false;  // the last piece the listed size called for
  std::shared_ptr<SourceFile> file;
  // Filled in on the pool.
  Bytes input;             // a piece: the 32 KiB before it (deflated entries after the first piece), then the piece
  std::size_t skip = 0;    // bytes of `input` before the piece
  Bytes output;            // a piece deflated; a batch: its entries one after the other, headers and data
  std::size_t length = 0;  // bytes of the file in the piece
  std::uint32_t crc = 0;
  bool last = false;       // shorter than a whole piece: the file ends here
  std::vector<Made> made;  // a batch: its entries, up to the first that failed
  int error = 0;           // of the piece, or of the batch's entry after the last made
  bool vanished = false;
  std::string digest;                 // of the whole file, when it is this one piece
  std::string failure;                // a failure that is not the system's
  std::atomic<bool> claimed = false;  // a thread has taken it on: a pool thread, or the writer itself
  std::atomic<bool> done = false;
  std::size_t budget = 0;  // of the build's bytes in flight
  bool cut = false;        // a batch: stopped short of its end, all well, to keep its memory bounded
  std::size_t resume = 0;  // a batch: entries of it already written
};

// Where jobs tell the writer they are done. Shared with the pool's tasks, so that it outlives the build: once
// the writer has seen its last job done, the build may end while the task that made it is still here.
struct Signal {
  std::mutex mutex;
  std::condition_variable changed;
  std::atomic<const Job*> awaited = nullptr;  // the job the writer waits for
  std::atomic<bool> draining = false;         // the writer waits for every job

  // Either the task sees the writer waiting for its job, or the writer sees the job done before it waits.
  void done(Job& j) {
    j.done = true;
    if (draining || awaited == &j) {
      std::lock_guard lock(mutex);
      changed.notify_all();
    }
  }
  template <class Ready>
  void wait(const Job* job, Ready ready) {
    std::unique_lock lock(mutex);
    awaited = job;
    changed.wait(lock, ready);
    awaited = nullptr;
  }
};

// Reads and compresses one piece of a large file.
void make_piece(Job& p, const ZipEngineEntry& e, const ZipEngineOptions& o, Tools& tools) {
  int fd = -1;
  {
    std::lock_guard lock(p.file->mutex);
    SourceFile& f = *p.file;
    if (!f.tried) {
      f.tried = true;
      std::uint64_t size = 0;
      f.fd = open_entry(e, o, size, f.error, f.vanished);
      if (f.fd) ::posix_fadvise(f.fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    p.error = f.error;
    p.vanished = f.vanished;
    fd = f.fd.get();
  }
  if (p.error != 0) return;

  const std::uint64_t offset = p.index * ZIP_PIECE_BYTES;
  const std::size_t before = e.deflate && p.index > 0 ? DICTIONARY_BYTES : 0;
  const std::size_t whole = before + ZIP_PIECE_BYTES;
  // Room for what the listing leads us to expect and one byte more, so that a file that grew is noticed.
  const std::uint64_t expected = e.size > offset ? std::min<std::uint64_t>(ZIP_PIECE_BYTES, e.size - offset) : 0;
  p.input.reserve(std::min<std::size_t>(whole, before + static_cast<std::size_t>(expected) + 1));
  const std::uint64_t start = offset - before;
  while (p.input.size < whole) {
    if (p.input.size == p.input.capacity) p.input.reserve(whole);
    const ssize_t n = ::pread(fd, p.input.data.get() + p.input.size, p.input.capacity - p.input.size,
                              static_cast<off_t>(start + p.input.size));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      p.error = errno;
      return;
    }
    p.input.size += static_cast<std::size_t>(n);
  }
  p.skip = std::min(before, p.input.size);
  p.length = p.input.size - p.skip;
  p.last = p.length < ZIP_PIECE_BYTES;
  const unsigned char* data = p.input.data.get() + p.skip;
  p.crc = libdeflate_crc32(0, data, p.length);
  if (e.deflate && !tools.deflater.compress(data, p.length, p.skip, p.last, p.output))
    p.failure = "compress: the Deflate stream failed";
  // A file of one piece is digested here, side by side with others; the pieces of a larger one go through
  // one digest in order, on the writing thread.
  const bool whole_file = p.index == 0 && p.last;
  if (o.sha256 && whole_file) {
    Sha256 sha;
    sha.update(data, p.length);
    p.digest = sha.hex();
  }
  if (e.deflate && (!o.sha256 || whole_file)) p.input.release();
}

// Makes the entries of a batch one after the other into its output, each file opened, read whole, compressed
// and closed in turn; stops at the first that fails.
void make_batch(Job& b, const std::vector<ZipEngineEntry>& entries, const ZipEngineOptions& o, Tools& tools) {
  std::size_t room = 0;
  for (std::size_t i = b.entry; i < b.entry + b.count; ++i) {
    const ZipEngineEntry& e = entries[i];
    room += local_header_size(e, false) + (e.directory ? 0 : e.size + e.size / 1000 + 64);
  }
  b.output.reserve(room);
  b.made.reserve(b.count);
  unsigned char* const scratch = tools.scratch.get();
  for (std::size_t i = b.entry; i < b.entry + b.count; ++i) {
    const ZipEngineEntry& e = entries[i];
    if (e.name.size() > U16_MAX) {
      b.failure = name_too_long(e);
      return;
    }
    Made m;
    m.begin = b.output.size;
    const std::size_t header = local_header_size(e, false);
    if (e.directory) {
      b.output.room_for(header);
      put_local_header(b.output.data.get() + b.output.size, e, o.time, Written{});
      b.output.size += header;
      m.end = b.output.size;
      b.made.push_back(std::move(m));
      continue;
    }
    std::uint64_t size = 0;
    UniqueFd fd = open_entry(e, o, size, b.error, b.vanished);
    if (!fd) return;
    const ssize_t n = read_start(fd.get(), scratch, ZIP_PIECE_BYTES, size, b.error);
    if (n < 0) return;
    const auto length = static_cast<std::size_t>(n);
    const bool last = length < ZIP_PIECE_BYTES;
    m.crc = libdeflate_crc32(0, scratch, length);
    m.usize = length;
    b.output.room_for(header);
    b.output.size += header;
    const std::size_t data_at = b.output.size;
    if (!e.deflate) {
      b.output.append(scratch, length);
    } else if (!tools.deflater.compress(scratch, length, 0, last, b.output)) {
      b.failure = "compress: the Deflate stream failed";
      return;
    }
    m.csize = b.output.size - data_at;
    m.end = b.output.size;
    if (last) {
      put_local_header(b.output.data.get() + m.begin, e, o.time, Written{0, m.usize, m.csize, m.crc, false});
      if (o.sha256) {
        Sha256 sha;
        sha.update(scratch, length);
        m.digest = sha.hex();
      }
    } else {
      // The CRC and sizes are known once the rest is written: the writer patches the header then.
      put_local_header(b.output.data.get() + m.begin, e, o.time, Written{});
      m.more = std::make_shared<SourceFile>();
      m.more->tried = true;
      m.more->fd = std::move(fd);
      ::posix_fadvise(m.more->fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
      if (o.sha256) m.more->head.append(scratch, length);
    }
    b.made.push_back(std::move(m));
    // Files that grew since they were listed: the rest of the batch waits for a job of its own.
    if (b.output.size > BATCH_OUTPUT_LIMIT && i + 1 < b.entry + b.count) {
      b.cut = true;
      return;
    }
  }
}

class Output {
 public:
  explicit Output(int fd) : fd_(fd) { buffer_.reserve(OUTPUT_BUFFER); }

  std::uint64_t position() const { return flushed_ + buffer_.size; }
  int error() const { return error_; }

  bool write(const void* data, std::size_t n) {
    if (buffer_.size + n > OUTPUT_BUFFER) {
      if (!flush()) return false;
      if (n >= OUTPUT_BUFFER) return write_all(data, n);
    }
    std::memcpy(buffer_.data.get() + buffer_.size, data, n);
    buffer_.size += n;
    return true;
  }

  bool flush() {
    const bool written = write_all(buffer_.data.get(), buffer_.size);
    buffer_.size = 0;
    return written;
  }

  // Rewrites bytes already written (a local header whose CRC and sizes are known now).
  bool patch(std::uint64_t at, const unsigned char* bytes, std::size_t size) {
    if (at >= flushed_) {  // still in the buffer
      std::memcpy(buffer_.data.get() + (at - flushed_), bytes, size);
      return true;
    }
    if (!flush()) return false;
    for (std::size_t done = 0; done < size;) {
      const ssize_t n = ::pwrite(fd_, bytes + done, size - done, static_cast<off_t>(at + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail();
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  bool fail() {
    error_ = errno != 0 ? errno : EIO;
    return false;
  }
  bool write_all(const void* data, std::size_t n) {
    const char* p = static_cast<const char*>(data);
    for (std::size_t done = 0; done < n;) {
      const ssize_t w = ::write(fd_, p + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return fail();
      done += static_cast<std::size_t>(w);
    }
    flushed_ += n;
    return true;
  }

  int fd_;
  Bytes buffer_;
  std::uint64_t flushed_ = 0;
  int error_ = 0;
};

class Build {
 public:
  Build(int fd, const std::vector<ZipEngineEntry>& entries, const ZipEngineOptions& options)
      : entries_(entries), options_(options), pool_(WorkPool::shared()), out_(fd) {
    // Enough to keep every thread busy while the writer waits for the oldest job (when the threads wake late on
    // a busy machine), and no more: about two pieces' or batches' worth of bytes per thread in memory.
    const std::size_t threads = pool_.size();
    window_limit_ = 4 * threads + 2;
    byte_budget_ = (2 * threads + 2) * 2 * (ZIP_PIECE_BYTES + DICTIONARY_BYTES);
    written_.reserve(entries.size());
  }

  std::optional<ZipEngineFailure> run() {
    fill();
    if (stop_asked()) failure_ = ZipEngineFailure{"cancelled", {}, true};
    while (!failure_ && !window_.empty()) {
      std::shared_ptr<Job> job = std::move(window_.front());
      window_.pop_front();
      // Still in the pool's queue (behind other builds' jobs, or behind threads a busy machine runs late): the
      // writer, which needs it next, makes it itself.
      if (!job->done && !job->claimed.exchange(true)) {
        if (!own_tools_) own_tools_ = std::make_unique<Tools>();
        make(*job, *own_tools_);
        job->done = true;
      }
      if (!job->done) signal_->wait(job.get(), [&] { return job->done.load(); });
      in_flight_bytes_ -= std::exchange(job->budget, 0);
      if (job->batch)
        write_batch(job);
      else
        write_piece(*job);
      fill();
    }
    if (!failure_) finish();
    if (failure_) {
      // The jobs still running read the caller's entries and folder: they end before we do.
      signal_->draining = true;
      for (auto& j : window_)  // not begun: never will be
        if (!j->claimed.exchange(true)) j->done = true;
      signal_->wait(
          nullptr, [&] { return std::all_of(window_.begin(), window_.end(), [](auto& j) { return j->done.load(); }); });
    }
    return std::move(failure_);
  }

 private:
  void make(Job& j, Tools& tools) {
    if (j.batch)
      make_batch(j, entries_, options_, tools);
    else
      make_piece(j, entries_[j.entry], options_, tools);
  }

  // Every CANCEL_CHECK_EVERY entries or pieces written, whether `cancelled` says to stop.
  bool stop_asked() {
    if (written_since_asked_++ % CANCEL_CHECK_EVERY != 0) return false;
    return options_.cancelled && options_.cancelled();
  }

  void post(std::shared_ptr<Job> job, bool front = false) {
    in_flight_bytes_ += job->budget;
    if (front)
      window_.push_front(job);
    else
      window_.push_back(job);
    batch_.push_back([this, job, signal = signal_] {
      if (job->claimed.exchange(true)) return;  // the writer made it: the build may be gone by now
      make(*job, pool_thread_tools());
      signal->done(*job);  // the last that may touch the build
    });
  }

  // A piece of entry `entry`, with what it may hold counted against the budget.
  std::shared_ptr<Job> piece(std::size_t entry, std::uint64_t index, bool last_planned,
                             std::shared_ptr<SourceFile> file) {
    const ZipEngineEntry& e = entries_[entry];
    auto p = std::make_shared<Job>();
    p->entry = entry;
    p->index = index;
    p->last_planned = last_planned;
    p->file = std::move(file);
    const std::uint64_t offset = index * ZIP_PIECE_BYTES;
    const std::uint64_t expected = e.size > offset && !last_planned
                                       ? ZIP_PIECE_BYTES
                                       : std::min<std::uint64_t>(ZIP_PIECE_BYTES, e.size - std::min(e.size, offset));
    p->budget = 2 * (static_cast<std::size_t>(expected) + (e.deflate && index > 0 ? DICTIONARY_BYTES : 0));
    return p;
  }

  // Hands the pool the next jobs, in archive order, up to the window.
  void fill() {
    fill_window();
    pool_.post(batch_);
  }

  bool refused(std::size_t entry) {
    if (!options_.before_entry) return false;
    auto refusal = options_.before_entry(entry);
    if (!refusal) return false;
    failure_ = ZipEngineFailure{std::move(*refusal), {}, false};
    return true;
  }

  void fill_window() {
    while (!failure_ && next_entry_ < entries_.size()) {
      if (window_.size() >= window_limit_ || (in_flight_bytes_ >= byte_budget_ && !window_.empty())) return;
      const ZipEngineEntry& first = entries_[next_entry_];
      if (next_piece_ == 0 && (first.directory || first.size < ZIP_PIECE_BYTES)) {
        // Folders and files of one piece, as many as fit in a batch.
        auto b = std::make_shared<Job>();
        b->batch = true;
        b->entry = next_entry_;
        b->count = 0;
        std::uint64_t listed = 0;
        std::size_t headers = 0;
        for (; next_entry_ < entries_.size() && b->count < BATCH_ENTRIES; ++next_entry_, ++b->count) {
          const ZipEngineEntry& e = entries_[next_entry_];
          if (!e.directory) {
            if (e.size >= ZIP_PIECE_BYTES || (b->count > 0 && listed + e.size > BATCH_BYTES)) break;
            if (refused(next_entry_)) return;
            listed += e.size;
          }
          headers += local_header_size(e, false);
        }
        b->budget = 2 * static_cast<std::size_t>(listed) + headers;
        post(std::move(b));
        continue;
      }
      if (next_piece_ == 0) {
        if (refused(next_entry_)) return;
        next_file_ = std::make_shared<SourceFile>();
        planned_ = first.size / ZIP_PIECE_BYTES + 1;  // the last one is short, maybe empty
      }
      const std::size_t entry = next_entry_;
      const std::uint64_t index = next_piece_;
      const bool last_planned = next_piece_ + 1 == planned_;
      auto file = next_file_;
      if (++next_piece_ == planned_) {
        ++next_entry_;
        next_piece_ = 0;
        next_file_.reset();
      }
      post(piece(entry, index, last_planned, std::move(file)));
    }
  }

  bool output_failed() {
    failure_ = ZipEngineFailure{os_error_text(out_.error()), {}, false};
    return false;
  }

  // Room for one header or central record of entry `e`.
  unsigned char* record_room(const ZipEngineEntry& e) {
    record_.reserve(46 + e.name.size() + 28);
    return record_.data.get();
  }

  bool write_local_header(const ZipEngineEntry& e, const Written& w) {
    put_local_header(record_room(e), e, options_.time, w);
    return out_.write(record_.data.get(), local_header_size(e, w.zip64)) || output_failed();
  }

  void entry_done(std::size_t entry, std::string digest) {
    if (options_.after_entry) options_.after_entry(entry, options_.sha256 ? std::move(digest) : std::string());
  }

  void write_batch(std::shared_ptr<Job>& b) {
    for (std::size_t k = b->resume; k < b->made.size(); ++k) {
      if (stop_asked()) {
        failure_ = ZipEngineFailure{"cancelled", {}, true};
        return;
      }
      Made& m = b->made[k];
      const std::size_t entry = b->entry + k;
      const ZipEngineEntry& e = entries_[entry];
      Written w{out_.position(), m.usize, m.csize, m.crc, false};
      if (!out_.write(b->output.data.get() + m.begin, m.end - m.begin)) return (void)output_failed();
      if (m.more) {
        // The file grew past a piece since it was listed: its next pieces before the rest of the batch.
        current_ = w;
        if (options_.sha256) {
          digest_.reset();
          digest_.update(m.more->head.data.get(), m.more->head.size);
          m.more->head.release();
        }
        b->resume = k + 1;
        window_.push_front(b);
        post(piece(entry, 1, true, std::move(m.more)), true);
        pool_.post(batch_);
        return;
      }
      written_.push_back(w);
      if (!e.directory) entry_done(entry, std::move(m.digest));
    }
    if (b->made.size() == b->count) return;
    const std::size_t next = b->entry + b->made.size();
    if (b->cut) {  // the rest as a batch of its own, before anything else
      auto rest = std::make_shared<Job>();
      rest->batch = true;
      rest->entry = next;
      rest->count = b->count - b->made.size();
      post(std::move(rest), true);
      pool_.post(batch_);
      return;
    }
    // The entry after the last made failed.
    failure_ = ZipEngineFailure{b->failure.empty() ? os_error_text(b->error) : b->failure, {}, false};
    if (b->failure.empty() && b->vanished) failure_->vanished = next;
  }

  void write_piece(Job& p) {
    const ZipEngineEntry& e = entries_[p.entry];
    if (p.entry == finished_entry_) return;  // beyond the end of a file that shrank since it was listed
    if (stop_asked()) {
      failure_ = ZipEngineFailure{"cancelled", {}, true};
      return;
    }
    if (p.index == 0 && e.name.size() > U16_MAX) {
      failure_ = ZipEngineFailure{name_too_long(e), {}, false};
      return;
    }
    if (p.error != 0) {
      failure_ = ZipEngineFailure{os_error_text(p.error), {}, false};
      if (p.vanished) failure_->vanished = p.entry;
      return;
    }
    if (!p.failure.empty()) {
      failure_ = ZipEngineFailure{p.failure, {}, false};
      return;
    }
    const unsigned char* data = e.deflate ? p.output.data.get() : p.input.data.get() + p.skip;
    const std::size_t size = e.deflate ? p.output.size : p.length;
    if (p.index == 0) {
      current_ = Written{};
      current_.offset = out_.position();
      current_.zip64 = e.size >= ZIP64_FROM;
      if (options_.sha256) digest_.reset();
      if (p.last) {  // the whole file: its header can be final from the start
        current_.crc = p.crc;
        current_.usize = p.length;
        current_.csize = size;
      }
      if (!write_local_header(e, current_)) return;
      if (p.last) current_.usize = current_.csize = 0;
    }
    const bool whole_file = p.index == 0 && p.last;
    if (options_.sha256 && !whole_file) digest_.update(p.input.data.get() + p.skip, p.length);
    current_.crc = p.index == 0 ? p.crc : static_cast<std::uint32_t>(crc32_combine(current_.crc, p.crc, p.length));
    current_.usize += p.length;
    current_.csize += size;
    if (!out_.write(data, size)) return (void)output_failed();

    if (!p.last) {
      // The file grew past its listed size: one more piece, before anything else.
      if (p.last_planned) {
        post(piece(p.entry, p.index + 1, true, p.file), true);
        pool_.post(batch_);
      }
      return;
    }
    finished_entry_ = p.entry;
    if (!current_.zip64 && (current_.usize >= U32_MAX || current_.csize >= U32_MAX)) {
      failure_ = ZipEngineFailure{"the file grew past 4 GiB while it was being archived: " + e.name, {}, false};
      return;
    }
    if (p.index > 0) {
      put_local_header(record_room(e), e, options_.time, current_);
      if (!out_.patch(current_.offset, record_.data.get(), local_header_size(e, current_.zip64)))
        return (void)output_failed();
    }
    written_.push_back(current_);
    entry_done(p.entry, whole_file ? std::move(p.digest) : digest_.hex());
  }

  void finish() {
    const std::uint64_t directory_at = out_.position();
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const ZipEngineEntry& e = entries_[i];
      const Written& w = written_[i];
      const bool far = w.offset >= U32_MAX;
      const unsigned needed = w.zip64 || far ? 45 : 20;
      const std::size_t extra = (w.zip64 ? 16 : 0) + (far ? 8 : 0);
      unsigned char* const record = record_room(e);
      Put r{record};
      r.u32(0x02014b50);
      r.u16(MADE_ON_UNIX | needed);
      r.u16(needed);
      shared_fields(r, e, options_.time, w);
      r.u16(extra == 0 ? 0 : extra + 4);
      r.u16(0);  // comment
      r.u16(0);  // disk
      r.u16(0);  // internal attributes
      r.u32(std::uint64_t{e.directory ? DIR_MODE : FILE_MODE} << 16);
      r.u32(far ? U32_MAX : w.offset);
      r.bytes(e.name);
      if (extra != 0) {
        r.u16(1);
        r.u16(extra);
        if (w.zip64) {
          r.u64(w.usize);
          r.u64(w.csize);
        }
        if (far) r.u64(w.offset);
      }
      if (!out_.write(record, static_cast<std::size_t>(r.at - record))) return (void)output_failed();
    }
    const std::uint64_t end_at = out_.position();
    const std::uint64_t count = entries_.size(), directory_size = end_at - directory_at;
    record_.reserve(128);
    unsigned char* const record = record_.data.get();
    Put r{record};
    if (count >= U16_MAX || directory_size >= U32_MAX || directory_at >= U32_MAX) {
      r.u32(0x06064b50);
      r.u64(44);
      r.u16(MADE_ON_UNIX | 45);
      r.u16(45);
      r.u32(0);
      r.u32(0);
      r.u64(count);
      r.u64(count);
      r.u64(directory_size);
      r.u64(directory_at);
      r.u32(0x07064b50);
      r.u32(0);
      r.u64(end_at);
      r.u32(1);
    }
    r.u32(0x06054b50);
    r.u16(0);
    r.u16(0);
    r.u16(std::min(count, U16_MAX));
    r.u16(std::min(count, U16_MAX));
    r.u32(std::min<std::uint64_t>(directory_size, U32_MAX));
    r.u32(std::min<std::uint64_t>(directory_at, U32_MAX));
    r.u16(0);
    if (!out_.write(record, static_cast<std::size_t>(r.at - record)) || !out_.flush()) output_failed();
  }

  const std::vector<ZipEngineEntry>& entries_;
  const ZipEngineOptions& options_;
  WorkPool& pool_;
  Output out_;

  std::shared_ptr<Signal> signal_ = std::make_shared<Signal>();
  std::vector<std::function<void()>> batch_;  // tasks of the window's new jobs, for the pool
  std::deque<std::shared_ptr<Job>> window_;   // jobs handed out and not yet written, in archive order
  std::size_t window_limit_ = 0;
  std::size_t byte_budget_ = 0;
  std::size_t in_flight_bytes_ = 0;  // what the jobs in the window may hold, as listed (writer thread only)
  std::size_t written_since_asked_ = 0;

  std::size_t next_entry_ = 0;  // where fill() goes on
  std::uint64_t next_piece_ = 0, planned_ = 0;
  std::shared_ptr<SourceFile> next_file_;

  std::unique_ptr<Tools> own_tools_;  // for the jobs the writer makes itself
  Bytes record_;                      // a header or central record being put together

  Written current_;  // the file being written in pieces
  std::size_t finished_entry_ = static_cast<std::size_t>(-1);
  Sha256 digest_;
  std::vector<Written> written_;
  std::optional<ZipEngineFailure> failure_;
};

}  // namespace

std::optional<ZipEngineFailure> write_zip_entries(int fd, const std::vector<ZipEngineEntry>& entries,
                                                  const ZipEngineOptions& options) {
  return Build(fd, entries, options).run();
}

}  // namespace tessary::util
