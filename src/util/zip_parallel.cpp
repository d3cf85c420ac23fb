// Archives written on zlib directly rather than through libzip: libzip compresses each entry itself on the
// thread that closes the archive and takes compressed data only from another archive, so compressing in
// parallel would mean a temporary archive per file. Here the pieces are compressed on the shared WorkPool and
// the calling thread writes them out in entry order, patching each local header once its file's CRC and sizes
// are known.

#include <fcntl.h>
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
constexpr std::size_t OUTPUT_BUFFER = 256 * 1024;
constexpr std::size_t CANCEL_CHECK_EVERY = 32;  // pieces written between two questions to `cancelled`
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
  void release() {
    data.reset();
    size = capacity = 0;
  }
};

// The file of one entry, opened by whichever of its pieces runs first.
struct SourceFile {
  std::mutex mutex;
  bool tried = false;
  UniqueFd fd;
  int error = 0;
  bool vanished = false;
};

struct Piece {
  std::size_t entry = 0;
  std::uint64_t index = 0;    // within its entry
  bool last_planned = false;  // the last piece the listed size called for
  std::shared_ptr<SourceFile> file;
  // Filled in on the pool.
  Bytes input;             // the 32 KiB before the piece (deflated entries after the first piece), then the piece
  std::size_t skip = 0;    // bytes of `input` before the piece
  Bytes output;            // the piece deflated
  std::size_t length = 0;  // bytes of the file in the piece
  std::uint32_t crc = 0;
  bool last = false;  // shorter than a whole piece: the file ends here
  int error = 0;
  bool vanished = false;
  std::string digest;                 // of the whole file, when it is this one piece
  std::string failure;                // a failure that is not the system's
  std::atomic<bool> claimed = false;  // a thread has taken it on: a pool thread, or the writer itself
  std::atomic<bool> done = false;
  std::size_t budget = 0;  // of the build's bytes in flight
};

// Where pieces tell the writer they are done. Shared with the pool's tasks, so that it outlives the build: once
// the writer has seen its last piece done, the build may end while the task that made it is still here.
struct Signal {
  std::mutex mutex;
  std::condition_variable changed;
  std::atomic<const Piece*> awaited = nullptr;  // the piece the writer waits for
  std::atomic<bool> draining = false;           // the writer waits for every piece

  // Either the task sees the writer waiting for its piece, or the writer sees the piece done before it waits.
  void done(Piece& p) {
    p.done = true;
    if (draining || awaited == &p) {
      std::lock_guard lock(mutex);
      changed.notify_all();
    }
  }
  template <class Ready>
  void wait(const Piece* piece, Ready ready) {
    std::unique_lock lock(mutex);
    awaited = piece;
    changed.wait(lock, ready);
    awaited = nullptr;
  }
};

// One zlib stream per pool thread, reset for each piece (a fresh one costs a quarter MiB of allocations).
class Deflater {
 public:
  ~Deflater() {
    if (ready_) deflateEnd(&z_);
  }

  bool compress(Piece& p) {
    if (!ready_) {
      if (deflateInit2(&z_, DEFLATE_LEVEL, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
      ready_ = true;
    } else if (deflateReset(&z_) != Z_OK) {
      return false;
    }
    if (p.skip > 0 && deflateSetDictionary(&z_, p.input.data.get(), static_cast<uInt>(p.skip)) != Z_OK) return false;
    // A piece that is not the file's last ends on a byte boundary without a final block, so the pieces
    // concatenate into one valid stream.
    const int flush = p.last ? Z_FINISH : Z_SYNC_FLUSH;
    p.output.reserve(deflateBound(&z_, p.length) + 64);
    z_.next_in = p.input.data.get() + p.skip;
    z_.avail_in = static_cast<uInt>(p.length);
    while (true) {
      z_.next_out = p.output.data.get() + p.output.size;
      z_.avail_out = static_cast<uInt>(p.output.capacity - p.output.size);
      const int rc = deflate(&z_, flush);
      p.output.size = p.output.capacity - z_.avail_out;
      if (rc == Z_STREAM_ERROR) return false;
      if (p.last ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out > 0)) return true;
      p.output.reserve(p.output.capacity * 2);
    }
  }

 private:
  z_stream z_{};
  bool ready_ = false;
};

void open_source(SourceFile& f, const ZipEngineEntry& e, const ZipEngineOptions& o) {
  f.tried = true;
  if (o.root != nullptr) {
    auto file = o.root->open_file(e.path);
    if (!file) {
      f.error = file.error().value();
      f.vanished = f.error == ENOENT || f.error == ENOTDIR || f.error == EINVAL;
      return;
    }
    f.fd = std::move(file->fd);
  } else {
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (o.follow_links ? 0 : O_NOFOLLOW);
    f.fd.reset(::open(e.path.c_str(), flags));
    if (!f.fd) {
      f.error = errno;
      f.vanished = f.error == ENOENT || f.error == ENOTDIR || f.error == ELOOP;
      return;
    }
  }
  // Whatever took the file's place since it was listed, a FIFO or a device, neither blocks nor feeds the archive.
  struct stat st {};
  if (::fstat(f.fd.get(), &st) != 0) {
    f.error = errno;
  } else if (!S_ISREG(st.st_mode)) {
    f.error = EINVAL;
    f.vanished = true;
  }
  if (f.error != 0) {
    f.fd.reset();
    return;
  }
  ::posix_fadvise(f.fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
}

// Reads and compresses one piece; runs on the pool.
void make_piece(Piece& p, const ZipEngineEntry& e, const ZipEngineOptions& o) {
  int fd = -1;
  {
    std::lock_guard lock(p.file->mutex);
    if (!p.file->tried) open_source(*p.file, e, o);
    p.error = p.file->error;
    p.vanished = p.file->vanished;
    fd = p.file->fd.get();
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
  p.crc = static_cast<std::uint32_t>(crc32(0, p.input.data.get() + p.skip, static_cast<uInt>(p.length)));
  if (e.deflate) {
    thread_local Deflater deflater;
    if (!deflater.compress(p)) p.failure = "compress: the Deflate stream failed";
  }
  // A file of one piece is digested here, side by side with others; the pieces of a larger one go through
  // one digest in order, on the writing thread.
  const bool whole_file = p.index == 0 && p.last;
  if (o.sha256 && whole_file) {
    Sha256 sha;
    sha.update(p.input.data.get(), p.length);
    p.digest = sha.hex();
  }
  if (e.deflate && (!o.sha256 || whole_file)) p.input.release();
}

bool has_non_ascii(const std::string& s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

class Record {
 public:
  void u16(std::uint64_t v) {
    for (int i = 0; i < 2; ++i) bytes += static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  void u32(std::uint64_t v) {
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) bytes += static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  std::string bytes;
};

// What the central directory needs of an entry written.
struct Written {
  std::uint64_t offset = 0, usize = 0, csize = 0;
  std::uint32_t crc = 0;
  bool zip64 = false;
};

class Output {
 public:
  explicit Output(int fd) : fd_(fd) { buffer_.reserve(OUTPUT_BUFFER); }

  std::uint64_t position() const { return flushed_ + buffer_.size(); }
  int error() const { return error_; }

  bool write(const void* data, std::size_t n) {
    if (buffer_.size() + n > OUTPUT_BUFFER) {
      if (!flush()) return false;
      if (n >= OUTPUT_BUFFER) return write_all(data, n);
    }
    buffer_.append(static_cast<const char*>(data), n);
    return true;
  }
  bool write(const std::string& s) { return write(s.data(), s.size()); }

  bool flush() {
    const bool written = write_all(buffer_.data(), buffer_.size());
    buffer_.clear();
    return written;
  }

  // Rewrites bytes already written (a local header whose CRC and sizes are known now).
  bool patch(std::uint64_t at, const std::string& bytes) {
    if (!flush()) return false;
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(at + done));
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
  std::string buffer_;
  std::uint64_t flushed_ = 0;
  int error_ = 0;
};

class Build {
 public:
  Build(int fd, const std::vector<ZipEngineEntry>& entries, const ZipEngineOptions& options)
      : entries_(entries), options_(options), pool_(WorkPool::shared()), out_(fd) {
    // Enough to keep every thread busy while the writer waits for the oldest piece (many small files when the
    // threads wake late on a busy machine), and no more: at most about two whole pieces per thread in memory.
    const std::size_t threads = pool_.size();
    window_limit_ = 16 * threads + 2;
    byte_budget_ = (2 * threads + 2) * 2 * (ZIP_PIECE_BYTES + DICTIONARY_BYTES);
    written_.reserve(entries.size());
  }

  std::optional<ZipEngineFailure> run() {
    fill();
    for (std::size_t consumed = 0; !failure_; ++consumed) {
      if (consumed % CANCEL_CHECK_EVERY == 0 && options_.cancelled && options_.cancelled()) {
        failure_ = ZipEngineFailure{"cancelled", {}, true};
        break;
      }
      if (window_.empty()) break;
      std::shared_ptr<Piece> piece = std::move(window_.front());
      window_.pop_front();
      // Still in the pool's queue (behind other builds' pieces, or behind threads a busy machine runs late):
      // the writer, which needs it next, makes it itself.
      if (!piece->done && !piece->claimed.exchange(true)) {
        make_piece(*piece, entries_[piece->entry], options_);
        piece->done = true;
      }
      if (!piece->done) signal_->wait(piece.get(), [&] { return piece->done.load(); });
      in_flight_bytes_ -= piece->budget;
      write_piece(*piece);
      fill();
    }
    if (!failure_) finish();
    if (failure_) {
      // The pieces still running read the caller's entries and folder: they end before we do.
      signal_->draining = true;
      for (auto& p : window_)  // not begun: never will be
        if (!p->claimed.exchange(true)) p->done = true;
      signal_->wait(
          nullptr, [&] { return std::all_of(window_.begin(), window_.end(), [](auto& p) { return p->done.load(); }); });
    }
    return std::move(failure_);
  }

 private:
  void post(std::shared_ptr<Piece> piece, bool front = false) {
    const ZipEngineEntry& e = entries_[piece->entry];
    const bool directory = e.directory;
    if (!directory) {
      const std::uint64_t offset = piece->index * ZIP_PIECE_BYTES;
      const std::uint64_t expected = e.size > offset && !piece->last_planned
                                         ? ZIP_PIECE_BYTES
                                         : std::min<std::uint64_t>(ZIP_PIECE_BYTES, e.size - std::min(e.size, offset));
      piece->budget = 2 * (static_cast<std::size_t>(expected) + (e.deflate && piece->index > 0 ? DICTIONARY_BYTES : 0));
      in_flight_bytes_ += piece->budget;
    }
    piece->done = directory;  // nothing to read
    if (front)
      window_.push_front(piece);
    else
      window_.push_back(piece);
    if (directory) return;
    batch_.push_back([this, piece, signal = signal_] {
      if (piece->claimed.exchange(true)) return;  // the writer made it: the build may be gone by now
      make_piece(*piece, entries_[piece->entry], options_);
      signal->done(*piece);  // the last that may touch the build
    });
  }

  // Hands the pool the next pieces, in archive order, up to the window.
  void fill() {
    fill_window();
    pool_.post(batch_);
  }

  void fill_window() {
    while (!failure_ && next_entry_ < entries_.size()) {
      if (window_.size() >= window_limit_ || (in_flight_bytes_ >= byte_budget_ && !window_.empty())) return;
      const ZipEngineEntry& e = entries_[next_entry_];
      auto piece = std::make_shared<Piece>();
      piece->entry = next_entry_;
      if (e.directory) {
        ++next_entry_;
        post(std::move(piece));
        continue;
      }
      if (next_piece_ == 0) {
        if (options_.before_entry)
          if (auto refusal = options_.before_entry(next_entry_)) {
            failure_ = ZipEngineFailure{std::move(*refusal), {}, false};
            return;
          }
        next_file_ = std::make_shared<SourceFile>();
        planned_ = e.size / ZIP_PIECE_BYTES + 1;  // the last one is short, maybe empty
      }
      piece->index = next_piece_;
      piece->file = next_file_;
      piece->last_planned = next_piece_ + 1 == planned_;
      if (++next_piece_ == planned_) {
        ++next_entry_;
        next_piece_ = 0;
        next_file_.reset();
      }
      post(std::move(piece));
    }
  }

  bool output_failed() {
    failure_ = ZipEngineFailure{os_error_text(out_.error()), {}, false};
    return false;
  }

  // From the flags to the sizes, the local and the central header agree.
  void shared_fields(Record& r, const ZipEngineEntry& e, const Written& w) const {
    r.u16(has_non_ascii(e.name) ? 1 << 11 : 0);  // names in UTF-8
    r.u16(!e.directory && e.deflate ? 8 : 0);
    r.u16(options_.time.time);
    r.u16(options_.time.date);
    r.u32(w.crc);
    r.u32(w.zip64 ? U32_MAX : w.csize);
    r.u32(w.zip64 ? U32_MAX : w.usize);
    r.u16(e.name.size());
  }

  std::string local_header(const ZipEngineEntry& e, const Written& w) const {
    Record r;
    r.u32(0x04034b50);
    r.u16(w.zip64 ? 45 : 20);
    shared_fields(r, e, w);
    r.u16(w.zip64 ? 20 : 0);
    r.bytes += e.name;
    if (w.zip64) {
      r.u16(1);
      r.u16(16);
      r.u64(w.usize);
      r.u64(w.csize);
    }
    return std::move(r.bytes);
  }

  void write_piece(Piece& p) {
    const ZipEngineEntry& e = entries_[p.entry];
    if (e.name.size() > U16_MAX) {  // a path below hundreds of folders: the format has no room for it
      failure_ = ZipEngineFailure{"the name is too long for a zip entry: " + e.name.substr(0, 200) + "...", {}, false};
      return;
    }
    if (e.directory) {
      Written w;
      w.offset = out_.position();
      written_.push_back(w);
      if (!out_.write(local_header(e, w))) output_failed();
      return;
    }
    if (p.entry == finished_entry_) return;  // beyond the end of a file that shrank since it was listed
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
      if (!out_.write(local_header(e, current_))) return (void)output_failed();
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
        auto more = std::make_shared<Piece>();
        more->entry = p.entry;
        more->index = p.index + 1;
        more->last_planned = true;
        more->file = p.file;
        post(std::move(more), true);
        pool_.post(batch_);
      }
      return;
    }
    finished_entry_ = p.entry;
    if (!current_.zip64 && (current_.usize >= U32_MAX || current_.csize >= U32_MAX)) {
      failure_ = ZipEngineFailure{"the file grew past 4 GiB while it was being archived: " + e.name, {}, false};
      return;
    }
    if (p.index > 0 && !out_.patch(current_.offset, local_header(e, current_))) return (void)output_failed();
    written_.push_back(current_);
    if (options_.after_entry)
      options_.after_entry(p.entry, !options_.sha256 ? std::string()
                                    : whole_file     ? std::move(p.digest)
                                                     : digest_.hex());
  }

  void finish() {
    const std::uint64_t directory_at = out_.position();
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const ZipEngineEntry& e = entries_[i];
      const Written& w = written_[i];
      const bool far = w.offset >= U32_MAX;
      Record extra;
      if (w.zip64) {
        extra.u64(w.usize);
        extra.u64(w.csize);
      }
      if (far) extra.u64(w.offset);
      Record r;
      const unsigned needed = w.zip64 || far ? 45 : 20;
      r.u32(0x02014b50);
      r.u16(MADE_ON_UNIX | needed);
      r.u16(needed);
      shared_fields(r, e, w);
      r.u16(extra.bytes.empty() ? 0 : extra.bytes.size() + 4);
      r.u16(0);  // comment
      r.u16(0);  // disk
      r.u16(0);  // internal attributes
      r.u32(std::uint64_t{e.directory ? DIR_MODE : FILE_MODE} << 16);
      r.u32(far ? U32_MAX : w.offset);
      r.bytes += e.name;
      if (!extra.bytes.empty()) {
        r.u16(1);
        r.u16(extra.bytes.size());
        r.bytes += extra.bytes;
      }
      if (!out_.write(r.bytes)) return (void)output_failed();
    }
    const std::uint64_t end_at = out_.position();
    const std::uint64_t count = entries_.size(), directory_size = end_at - directory_at;
    Record r;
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
    if (!out_.write(r.bytes) || !out_.flush()) output_failed();
  }

  const std::vector<ZipEngineEntry>& entries_;
  const ZipEngineOptions& options_;
  WorkPool& pool_;
  Output out_;

  std::shared_ptr<Signal> signal_ = std::make_shared<Signal>();
  std::vector<std::function<void()>> batch_;   // tasks of the window's new pieces, for the pool
  std::deque<std::shared_ptr<Piece>> window_;  // pieces handed out and not yet written, in archive order
  std::size_t window_limit_ = 0;
  std::size_t byte_budget_ = 0;
  std::size_t in_flight_bytes_ = 0;  // what the pieces in the window may hold, as listed (writer thread only)

  std::size_t next_entry_ = 0;  // where fill() goes on
  std::uint64_t next_piece_ = 0, planned_ = 0;
  std::shared_ptr<SourceFile> next_file_;

  Written current_;  // the file being written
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
