/*
 * Builds a zip archive on a descriptor out of an optional old archive, entries carried over still
 * compressed from a second one, and files read from open descriptors. ZipDirectory locates and
 * checks an archive's end records, then walks its directory record by record. write_updated_zip
 * uses that walk to measure the old archive before the first write, and picks between copying the
 * old data whole and rewriting just the kept entries. Entry data goes out first, then the
 * directory, then the end records. The position that Output counts supplies the offsets in those
 * records, so writing must start at offset 0.
 */
#include "util/zip_patch.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "util/text.h"

namespace tessary::util {

namespace {

// Signatures as little-endian numbers: 0x04034b50 lies in the file as the bytes 50 4B 03 04, which
// begin with "PK".
constexpr std::uint32_t LOCAL_SIG = 0x04034b50;
constexpr std::uint32_t CENTRAL_SIG = 0x02014b50;
constexpr std::uint32_t END_SIG = 0x06054b50;
constexpr std::uint32_t END64_SIG = 0x06064b50;
constexpr std::uint32_t LOCATOR_SIG = 0x07064b50;
// Sizes of the parts with a fixed layout; names, extra fields and comments come on top of them.
constexpr std::size_t LOCAL_FIXED = 30;
constexpr std::size_t CENTRAL_FIXED = 46;
constexpr std::size_t END_FIXED = 22;
constexpr std::size_t LOCATOR_SIZE = 20;
constexpr std::size_t END64_FIXED = 56;
// The largest value of a 32-bit or 16-bit field doubles as the marker for "see the zip64 data". A
// real value equal to it must therefore go to zip64 as well, which is why the tests here use >=
// and not >.
constexpr std::uint64_t U32_MAX = 0xFFFFFFFF;
constexpr std::uint64_t U16_MAX = 0xFFFF;
// Holds any one directory record (three fields of up to 64 KiB each) and many small ones.
constexpr std::size_t READ_WINDOW = 256 * 1024;
// Also the chunk size when Output::copy has to read and write by itself. It is larger than
// SMALL_DATA, so small entries can be gathered into one write.
constexpr std::size_t WRITE_BUFFER = 256 * 1024;
// Entry data up to this size goes through the buffers; larger data is copied in the kernel.
constexpr std::uint64_t SMALL_DATA = 64 * 1024;
// Encrypted (traditional or strong) or with a masked directory.
constexpr std::uint16_t ENCRYPTION_FLAGS = 0x0001 | 0x0040 | 0x2000;
// Set when CRC and sizes follow the data instead of standing in the local header. Headers written
// here carry them, so the flag is cleared on output.
constexpr std::uint16_t DESCRIPTOR_FLAG = 0x0008;
constexpr std::uint16_t UTF8_FLAG = 0x0800;

// The leading true marks an archive or request this code declines; system_error gives false for a
// failed system call.
ZipPatchProblem unsupported(std::string why) { return {true, std::move(why)}; }
ZipPatchProblem system_error(int err) { return {false, os_error_text(err)}; }

std::uint16_t u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened before its shift: a top byte of 0x80 or more shifted by 24 as a plain int
// would not fit.
std::uint32_t u32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t u64(const unsigned char* p) { return u32(p) | (static_cast<std::uint64_t>(u32(p + 4)) << 32); }

// Little-endian fields appended to a text.
struct Bytes {
  std::string s;
  // Appends the low n bytes of v and drops the rest without notice: 70000 through b16 would become
  // 4464. Callers limit or check their values first.
  Bytes& le(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
    return *this;
  }
  Bytes& b16(std::uint64_t v) { return le(v, 2); }
  Bytes& b32(std::uint64_t v) { return le(v, 4); }
  Bytes& b64(std::uint64_t v) { return le(v, 8); }
  Bytes& text(const std::string& t) {
    s += t;
    return *this;
  }
};

// The cast matters because char may be signed, and then bytes from 0x80 up would compare as
// negative.
bool has_non_ascii(const std::string& s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// The extra fields without the zip64 one (written anew where needed). A malformed tail is kept as it is.
std::string without_zip64(const std::string& extra) {
  std::string out;
  std::size_t at = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(extra.data());
  while (at + 4 <= extra.size()) {
    const std::size_t len = u16(p + at + 2);
    if (at + 4 + len > extra.size()) break;
    if (u16(p + at) != 0x0001) out.append(extra, at, 4 + len);
    at += 4 + len;
  }
  out.append(extra, at, std::string::npos);
  return out;
}

bool local_zip64(std::uint64_t compressed, std::uint64_t size) { return compressed >= U32_MAX || size >= U32_MAX; }

// A local header with CRC and sizes filled in (no data descriptor follows); zip64 sizes when they need them.
std::string local_header(std::uint16_t needed, std::uint16_t flags, std::uint16_t method, std::uint16_t time,
                         std::uint16_t date, std::uint32_t crc, std::uint64_t compressed, std::uint64_t size,
                         const std::string& name) {
  // Unlike a directory record, a local header gets both sizes in its zip64 field as soon as one of
  // them needs it. That makes the field 4 + 16 = 20 bytes, the figure local_header_size counts
  // too.
  const bool zip64 = local_zip64(compressed, size);
  Bytes b;
  b.b32(LOCAL_SIG).b16(zip64 ? std::max<std::uint16_t>(needed, 45) : needed).b16(flags & ~DESCRIPTOR_FLAG);
  b.b16(method).b16(time).b16(date).b32(crc);
  b.b32(zip64 ? U32_MAX : compressed).b32(zip64 ? U32_MAX : size);
  b.b16(name.size()).b16(zip64 ? 20 : 0).text(name);
  if (zip64) b.b16(1).b16(16).b64(size).b64(compressed);
  return std::move(b.s);
}

// Must match the length local_header produces byte for byte, since write_updated_zip works out the
// offsets of compacted entries from it instead of recording them.
std::uint64_t local_header_size(const std::string& name, std::uint64_t compressed, std::uint64_t size) {
  return LOCAL_FIXED + name.size() + (local_zip64(compressed, size) ? 20 : 0);
}

// A directory record for `r` at `offset`, its zip64 field made for the values that need it. False when the
// extra fields would not fit.
std::optional<std::string> central_record(const ZipRecord& r, std::uint16_t flags, std::uint64_t offset,
                                          const std::string& other_extra) {
  // Only values at or over the limit go in, in the order size, compressed, offset, because a
  // reader tells them apart only by which fixed fields hold the marker. Size 5 GiB, compressed 1
  // GiB and offset 6 GiB give a 16-byte field with size and offset.
  Bytes z;
  if (r.size >= U32_MAX) z.b64(r.size);
  if (r.compressed >= U32_MAX) z.b64(r.compressed);
  if (offset >= U32_MAX) z.b64(offset);
  std::string extra;
  if (!z.s.empty()) extra = Bytes{}.b16(1).b16(z.s.size()).text(z.s).s;
  extra += other_extra;
  // The length field has 16 bits. Adding a zip64 field can push extra data that fitted before over
  // this limit.
  if (extra.size() > U16_MAX) return std::nullopt;
  Bytes b;
  b.b32(CENTRAL_SIG).b16(r.made_by).b16(z.s.empty() ? r.needed : std::max<std::uint16_t>(r.needed, 45));
  b.b16(flags).b16(r.method).b16(r.time).b16(r.date).b32(r.crc);
  b.b32(std::min(r.compressed, U32_MAX)).b32(std::min(r.size, U32_MAX));
  b.b16(r.name.size()).b16(extra.size()).b16(r.comment.size());
  b.b16(0).b16(r.internal).b32(r.external).b32(std::min(offset, U32_MAX));
  b.text(r.name).text(extra).text(r.comment);
  return std::move(b.s);
}

// Output through a buffer, with in-kernel copies from other files in between.
class Output {
 public:
  // Counting starts at 0 whatever the descriptor's position is, and patch uses these counts as
  // file offsets, so the descriptor must stand at the start of its file.
  explicit Output(int fd) : fd_(fd), buffer_(std::make_unique_for_overwrite<char[]>(WRITE_BUFFER)) {}

  // Includes bytes that still sit in the buffer, so it is the offset at which the next put or copy
  // will land.
  std::uint64_t pos() const { return pos_; }

  ZipPatchResult<void> put(const void* data, std::size_t n) {
    // Data that does not fit behind the buffered bytes forces them out first, which keeps the
    // order. A block larger than the whole buffer then goes straight to the descriptor.
    if (used_ + n > WRITE_BUFFER) {
      if (auto f = flush(); !f) return f;
      if (n > WRITE_BUFFER) return write_out(static_cast<const char*>(data), n);
    }
    std::memcpy(buffer_.get() + used_, data, n);
    used_ += n;
    pos_ += n;
    return {};
  }
  ZipPatchResult<void> put(const std::string& s) { return put(s.data(), s.size()); }

  ZipPatchResult<void> flush() {
    const std::size_t n = used_;
    used_ = 0;
    // These bytes were counted when they were put, and write_out counts them again as it writes
    // them. Without the subtraction every flush would move later offsets too far.
    pos_ -= n;
    return write_out(buffer_.get(), n);
  }

  // Overwrites bytes already put at `at`.
  ZipPatchResult<void> patch(std::uint64_t at, const std::string& bytes) {
    // The bytes to overwrite may still be in the buffer; a later flush would put the old ones over
    // the patch. pwrite leaves the file position alone, so output goes on at the end afterwards.
    if (auto f = flush(); !f) return f;
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t w = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(at + done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return system_error(w == 0 ? EIO : errno);
      done += static_cast<std::size_t>(w);
    }
    return {};
  }

  // `len` bytes of `in` from `offset`: in the kernel (shared extents where the file system can), or read and
  // written where it cannot.
  ZipPatchResult<void> copy(int in, std::uint64_t offset, std::uint64_t len) {
    // Buffered bytes belong before the copied ones, and the fallback loop below needs the buffer
    // empty as its scratch space.
    if (auto f = flush(); !f) return f;
    auto off = static_cast<off64_t>(offset);
    while (len > 0 && in_kernel_) {
      // The null output offset makes the kernel write at the descriptor's own position and advance
      // it, so these copies and plain writes follow one another. The call also advances off by
      // what it copied.
      const ssize_t n = ::copy_file_range(in, &off, fd_, nullptr,
                                          static_cast<std::size_t>(std::min<std::uint64_t>(len, 1u << 30)), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        // Remembered for the life of this Output, so later copies skip the attempt. Since off and
        // len already reflect any part that was copied, the loop below carries on from there.
        in_kernel_ = false;
        break;
      }
      if (n < 0) return system_error(errno);
      // Zero with bytes still wanted means the source file has ended; going on would loop forever.
      if (n == 0) return unsupported("an entry reaches beyond the end of its archive");
      len -= static_cast<std::uint64_t>(n);
      pos_ += static_cast<std::uint64_t>(n);
    }
    while (len > 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(len, WRITE_BUFFER));
      const ssize_t n = ::pread(in, buffer_.get(), want, off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return system_error(errno);
      if (n == 0) return unsupported("an entry reaches beyond the end of its archive");
      if (auto w = write_out(buffer_.get(), static_cast<std::size_t>(n)); !w) return w;
      off += n;
      len -= static_cast<std::uint64_t>(n);
    }
    return {};
  }

 private:
  ZipPatchResult<void> write_out(const char* data, std::size_t n) {
    while (n > 0) {
      // A write may take fewer bytes than offered, so the loop goes on with the rest, and pos_
      // grows only by what was accepted.
      const ssize_t w = ::write(fd_, data, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return system_error(w == 0 ? EIO : errno);
      data += w;
      n -= static_cast<std::size_t>(w);
      pos_ += static_cast<std::uint64_t>(w);
    }
    return {};
  }

  int fd_;
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
  std::uint64_t pos_ = 0;
  bool in_kernel_ = true;
};

// Frees the zlib state on every way out of write_file_entry. The zeroed stream selects zlib's
// default allocators, and ready stays false until deflateInit2 succeeds, so a stream that was
// never set up is not ended.
struct Deflate {
  z_stream z{};
  bool ready = false;
  ~Deflate() {
    if (ready) deflateEnd(&z);
  }
};

// What a file's record needs once it is written.
struct FileWritten {
  std::uint64_t offset = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t size = 0;
};

// Writes a file's local header, then its bytes (deflated or stored) while their CRC is taken; the header gets the
// CRC and sizes once they are known.
ZipPatchResult<FileWritten> write_file_entry(Output& out, const ZipFileAddition& f, const DosTime& time) {
  FileWritten w;
  w.offset = out.pos();
  const std::uint16_t method = f.deflate ? 8 : 0;
  const std::uint16_t flags = has_non_ascii(f.name) ? UTF8_FLAG : 0;
  // CRC and sizes are zero for now, so this header has no zip64 field. That fixes its length
  // before the size is known and is why the limit checks below are needed.
  if (auto put = out.put(local_header(f.deflate ? 20 : 10, flags, method, time.time, time.date, 0, 0, 0, f.name)); !put)
    return put.error();
  Deflate d;
  if (f.deflate) {
    // Negative window bits ask for a raw deflate stream, as zip stores it, without zlib's own
    // header and checksum.
    if (deflateInit2(&d.z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return system_error(ENOMEM);
    d.ready = true;
  }
  const auto in = std::make_unique_for_overwrite<unsigned char[]>(64 * 1024);
  const auto packed = std::make_unique_for_overwrite<unsigned char[]>(64 * 1024);
  std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
  off_t at = 0;
  bool end = false;
  while (!end) {
    // Positioned reads start at the beginning wherever the descriptor stands and leave its
    // position unchanged.
    const ssize_t n = ::pread(f.fd, in.get(), 64 * 1024, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_error(errno);
    // The empty read is still passed on below, because deflate needs one more call with Z_FINISH
    // to write the end of its stream. An empty file takes this path at once.
    end = n == 0;
    at += n;
    w.size += static_cast<std::uint64_t>(n);
    if (w.size >= ZIP_PATCH_FILE_LIMIT) return unsupported("a file too large for a header without zip64");
    crc = static_cast<std::uint32_t>(crc32(crc, in.get(), static_cast<uInt>(n)));
    if (!f.deflate) {
      if (auto put = out.put(in.get(), static_cast<std::size_t>(n)); !put) return put.error();
      w.compressed += static_cast<std::uint64_t>(n);
      continue;
    }
    d.z.next_in = in.get();
    d.z.avail_in = static_cast<uInt>(n);
    do {
      d.z.next_out = packed.get();
      d.z.avail_out = 64 * 1024;
      const int rc = deflate(&d.z, end ? Z_FINISH : Z_NO_FLUSH);
      // Z_BUF_ERROR only says that no progress was possible, which can happen when the previous
      // round filled the output exactly, so it does not count as a failure.
      if (rc == Z_STREAM_ERROR) return system_error(EIO);
      const std::size_t made = 64 * 1024 - d.z.avail_out;
      if (auto put = out.put(packed.get(), made); !put) return put.error();
      w.compressed += made;
    } while (d.z.avail_out == 0 || d.z.avail_in != 0);
  }
  // Checked apart from the size because deflate can make incompressible data slightly larger than
  // it was.
  if (w.compressed >= ZIP_PATCH_FILE_LIMIT) return unsupported("a file too large for a header without zip64");
  w.crc = crc;
  Bytes fields;
  fields.b32(w.crc).b32(w.compressed).b32(w.size);
  // CRC, compressed size and size are neighbours in the local header, 12 bytes from offset 14 on.
  if (auto patched = out.patch(w.offset + 14, fields.s); !patched) return patched.error();
  return w;
}

}  // namespace

// Positioned reads through one window: a view of up to READ_WINDOW bytes at any offset, refilled when the bytes
// asked for are not in it.
class PositionedReader {
 public:
  explicit PositionedReader(int fd) : fd_(fd), buffer_(std::make_unique_for_overwrite<unsigned char[]>(READ_WINDOW)) {}

  // The pointer is good only until the next view call, which may refill the same buffer. A refill
  // reads as much as it can from offset on, so the small records that follow are often served
  // without another read.
  ZipPatchResult<const unsigned char*> view(std::uint64_t offset, std::size_t n) {
    if (offset >= start_ && offset - start_ + n <= length_) return buffer_.get() + (offset - start_);
    if (n > READ_WINDOW) return unsupported("a record larger than the format allows");
    start_ = offset;
    // Until the read succeeds the window counts as empty, so a failure cannot leave old bytes
    // passing for those at the new offset.
    length_ = 0;
    while (length_ < n) {
      const ssize_t r =
          ::pread(fd_, buffer_.get() + length_, READ_WINDOW - length_, static_cast<off_t>(offset + length_));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        const int err = errno;
        length_ = 0;
        return system_error(err);
      }
      if (r == 0) break;
      length_ += static_cast<std::size_t>(r);
    }
    if (length_ < n) return unsupported("records reach beyond the end of the archive");
    return buffer_.get();
  }

 private:
  int fd_;
  std::unique_ptr<unsigned char[]> buffer_;
  std::uint64_t start_ = 0;
  std::size_t length_ = 0;
};

ZipDirectory::ZipDirectory(int fd, ZipEnd end)
    : fd_(fd), end_(end), reader_(std::make_unique<PositionedReader>(fd)), at_(end.cd_offset) {}
// Defaulted here, where PositionedReader is a complete type, as destroying the readers requires.
ZipDirectory::ZipDirectory(ZipDirectory&&) noexcept = default;
ZipDirectory& ZipDirectory::operator=(ZipDirectory&&) noexcept = default;
ZipDirectory::~ZipDirectory() = default;

// Works from the back of the file: end record, then the zip64 end record if a locator stands
// before it, then a check that the directory fits exactly in front of them. No directory record is
// read yet.
ZipPatchResult<ZipDirectory> ZipDirectory::open(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return system_error(errno);
  if (!S_ISREG(st.st_mode)) return unsupported("not a regular file");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < END_FIXED) return unsupported("too short for a zip archive");

  // The end record, found from the back: its comment must end the file.
  const std::uint64_t tail_size = std::min<std::uint64_t>(size, END_FIXED + U16_MAX + LOCATOR_SIZE);
  const std::uint64_t tail_at = size - tail_size;
  std::string tail(tail_size, '\0');
  for (std::size_t got = 0; got < tail_size;) {
    const ssize_t r = ::pread(fd, tail.data() + got, tail_size - got, static_cast<off_t>(tail_at + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return system_error(errno);
    if (r == 0) return unsupported("the archive changed while it was read");
    got += static_cast<std::size_t>(r);
  }
  const auto* t = reinterpret_cast<const unsigned char*>(tail.data());
  std::optional<std::uint64_t> found;
  for (std::uint64_t i = tail_size - END_FIXED + 1; i-- > 0;)
    if (u32(t + i) == END_SIG && i + END_FIXED + u16(t + i + 20) == tail_size) {
      found = i;
      break;
    }
  if (!found) return unsupported("no end record");
  const unsigned char* e = t + *found;
  const std::uint64_t end_at = tail_at + *found;
  if (u16(e + 4) != 0 || u16(e + 6) != 0 || u16(e + 8) != u16(e + 10)) return unsupported("several disks");
  ZipEnd end{u16(e + 10), u32(e + 16), u32(e + 12)};
  std::uint64_t records_end = end_at;

  if (*found >= LOCATOR_SIZE && u32(e - LOCATOR_SIZE) == LOCATOR_SIG) {
    const unsigned char* l = e - LOCATOR_SIZE;
    if (u32(l + 4) != 0 || u32(l + 16) != 1) return unsupported("several disks");
    const std::uint64_t at = u64(l + 8);
    // The first comparison must come before the subtraction, which is unsigned and would wrap for
    // an offset past the locator.
    if (at > end_at - LOCATOR_SIZE || end_at - LOCATOR_SIZE - at < END64_FIXED) return unsupported("zip64 end record");
    unsigned char z[END64_FIXED];
    for (std::size_t got = 0; got < END64_FIXED;) {
      const ssize_t r = ::pread(fd, z + got, END64_FIXED - got, static_cast<off_t>(at + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return system_error(errno);
      if (r == 0) return unsupported("zip64 end record");
      got += static_cast<std::size_t>(r);
    }
    // The size stored in the record leaves out its first 12 bytes, signature and size itself. A
    // plain 56-byte record therefore says 44, and it has to end right where the locator begins.
    if (u32(z) != END64_SIG || u64(z + 4) + 12 != end_at - LOCATOR_SIZE - at) return unsupported("zip64 end record");
    if (u32(z + 16) != 0 || u32(z + 20) != 0 || u64(z + 24) != u64(z + 32)) return unsupported("several disks");
    end = {u64(z + 32), u64(z + 48), u64(z + 40)};
    records_end = at;
  }
  // The directory lies right before the end records; anything else (bytes put before the archive, which shift
  // every offset, or between) is left to a reader that guesses.
  if (end.cd_offset > records_end || records_end - end.cd_offset != end.cd_size)
    return unsupported("the directory is not where the end record says");
  // Each record takes at least 46 bytes, so a directory of 460 bytes cannot hold more than 10
  // entries.
  if (end.entries > end.cd_size / CENTRAL_FIXED) return unsupported("more entries than the directory holds");
  return ZipDirectory(fd, end);
}

void ZipDirectory::rewind() {
  at_ = end_.cd_offset;
  read_ = 0;
}

// Fills r and returns true, or returns false once the entries counted in the end record have been
// read and they fill the directory exactly. The position moves on only at success; after an error
// r may be partly overwritten.
ZipPatchResult<bool> ZipDirectory::next(ZipRecord& r) {
  const std::uint64_t cd_end = end_.cd_offset + end_.cd_size;
  if (read_ == end_.entries) {
    if (at_ != cd_end) return unsupported("the directory holds more than its entries");
    return false;
  }
  if (cd_end - at_ < CENTRAL_FIXED) return unsupported("the directory ends inside a record");
  auto fixed = reader_->view(at_, CENTRAL_FIXED);
  if (!fixed) return fixed.error();
  const unsigned char* p = *fixed;
  if (u32(p) != CENTRAL_SIG) return unsupported("a directory record without its signature");
  const std::size_t n = u16(p + 28), m = u16(p + 30), k = u16(p + 32);
  // At most 46 + 3 * 65535 = 196651 bytes, which fits in the reader's window.
  const std::size_t total = CENTRAL_FIXED + n + m + k;
  if (cd_end - at_ < total) return unsupported("the directory ends inside a record");
  auto whole = reader_->view(at_, total);
  if (!whole) return whole.error();
  // The second view may have refilled the buffer and moved the record within it, so the pointer is
  // taken anew.
  p = *whole;
  r.made_by = u16(p + 4);
  r.needed = u16(p + 6);
  r.flags = u16(p + 8);
  r.method = u16(p + 10);
  r.time = u16(p + 12);
  r.date = u16(p + 14);
  r.crc = u32(p + 16);
  r.compressed = u32(p + 20);
  r.size = u32(p + 24);
  std::uint32_t disk = u16(p + 34);
  r.internal = u16(p + 36);
  r.external = u32(p + 38);
  r.offset = u32(p + 42);
  // The record is copied out before anything else uses the reader, as the check of the first entry
  // below can replace the window. The raw copy also lets write_updated_zip put out an unchanged
  // record byte for byte.
  r.raw.assign(reinterpret_cast<const char*>(p), total);
  r.name.assign(r.raw, CENTRAL_FIXED, n);
  r.extra.assign(r.raw, CENTRAL_FIXED + n, m);
  r.comment.assign(r.raw, CENTRAL_FIXED + n + m, k);
  if ((r.flags & ENCRYPTION_FLAGS) != 0) return unsupported("an encrypted entry");

  if (r.size == U32_MAX || r.compressed == U32_MAX || r.offset == U32_MAX || disk == U16_MAX) {
    const auto* x = reinterpret_cast<const unsigned char*>(r.extra.data());
    std::size_t at = 0;
    bool seen = false;
    while (at + 4 <= m) {
      const std::size_t len = u16(x + at + 2);
      if (at + 4 + len > m) break;
      if (u16(x + at) == 0x0001) {
        std::size_t v = at + 4;
        const std::size_t end = v + len;
        auto take = [&](std::uint64_t& field, std::size_t width) {
          if (v + width > end) return false;
          field = width == 8 ? u64(x + v) : u32(x + v);
          v += width;
          return true;
        };
        std::uint64_t d = disk;
        // Values are present only for fields that hold the marker, in this fixed order. With size
        // and offset marked and compressed given as 1000, the first 8 bytes are the size and the
        // next 8 the offset. The || chain keeps that order and stops at the first value missing.
        if ((r.size == U32_MAX && !take(r.size, 8)) || (r.compressed == U32_MAX && !take(r.compressed, 8)) ||
            (r.offset == U32_MAX && !take(r.offset, 8)) || (disk == U16_MAX && !take(d, 4)))
          return unsupported("a zip64 field too short");
        disk = static_cast<std::uint32_t>(d);
        seen = true;
        break;
      }
      at += 4 + len;
    }
    if (!seen) return unsupported("a zip64 value without its field");
  }
  if (disk != 0) return unsupported("several disks");
  // Ordered so that no unsigned subtraction wraps. With the directory at 1000, an entry at 900 has
  // 100 - 30 = 70 bytes at most for its data, so a compressed size of 80 is refused.
  if (r.offset >= end_.cd_offset || end_.cd_offset - r.offset < LOCAL_FIXED ||
      end_.cd_offset - r.offset - LOCAL_FIXED < r.compressed)
    return unsupported("an entry outside the archive's data");
  if (read_ == 0) {
    // Bytes put before the archive would show here: the first entry is not where its record says.
    auto local = reader_->view(r.offset, 4);
    if (!local) return local.error();
    if (u32(*local) != LOCAL_SIG) return unsupported("the first entry is not where its record says");
  }
  at_ += total;
  ++read_;
  return true;
}

// The directory record cannot give this offset: the local header has name and extra lengths of its
// own, which may differ from the directory's. An entry at 1000 with an 8-byte name and 20 bytes of
// extra data has its data at 1058.
ZipPatchResult<std::uint64_t> ZipDirectory::data_offset(const ZipRecord& r) {
  // A second reader, made on first use, so that jumps to entry data do not throw away the
  // directory window that next is working through.
  if (!entries_) entries_ = std::make_unique<PositionedReader>(fd_);
  auto local = entries_->view(r.offset, LOCAL_FIXED);
  if (!local) return local.error();
  if (u32(*local) != LOCAL_SIG) return unsupported("an entry is not where its record says");
  const std::uint64_t at = r.offset + LOCAL_FIXED + u16(*local + 26) + u16(*local + 28);
  if (at > end_.cd_offset || end_.cd_offset - at < r.compressed)
    return unsupported("an entry outside the archive's data");
  return at;
}

// The result is valid until the next bytes_at or data_offset call, since both share one window.
ZipPatchResult<const unsigned char*> ZipDirectory::bytes_at(std::uint64_t offset, std::size_t n) {
  if (!entries_) entries_ = std::make_unique<PositionedReader>(fd_);
  return entries_->view(offset, n);
}

// A negative old_fd means there is no old archive. The keep callback is asked about each old
// record in two or three separate passes and must answer the same every time, or count, offsets
// and directory would disagree.
ZipPatchResult<ZipUpdateOutcome> write_updated_zip(int out_fd, const ZipUpdate& update) {
  std::optional<ZipDirectory> old;
  if (update.old_fd >= 0) {
    auto opened = ZipDirectory::open(update.old_fd);
    if (!opened) return opened.error();
    old.emplace(std::move(*opened));
  }
  // Where each addition's data lies in its archive.
  std::vector<std::uint64_t> sources;
  std::uint64_t added_bytes = 0;
  if (!update.additions.empty()) {
    auto from = ZipDirectory::open(update.from_fd);
    if (!from) return from.error();
    for (const ZipAddition& a : update.additions) {
      const ZipRecord& s = a.source;
      if ((s.method != 0 && s.method != 8) || (s.flags & ENCRYPTION_FLAGS) != 0)
        return unsupported("an entry neither stored nor deflated");
      if (a.name.size() > U16_MAX) return unsupported("a name too long");
      auto at = from->data_offset(s);
      if (!at) return at.error();
      // Runs parallel to update.additions, as offsets does later; the indexes must stay in step.
      sources.push_back(*at);
      added_bytes += local_header_size(a.name, s.compressed, s.size) + s.compressed;
    }
  }

  for (const ZipFileAddition& f : update.files) {
    if (f.name.size() > U16_MAX) return unsupported("a name too long");
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return system_error(errno);
    // The uncompressed size stands in for the packed one, which is not known yet. The sum only
    // feeds the compaction decision, so an estimate is enough.
    added_bytes += LOCAL_FIXED + f.name.size() + static_cast<std::uint64_t>(st.st_size);
  }

  // What stays of the old archive, and what it costs where it lies now.
  ZipUpdateOutcome outcome;
  std::uint64_t live = 0;
  ZipRecord r;
  if (old) {
    while (true) {
      auto more = old->next(r);
      if (!more) return more.error();
      if (!*more) break;
      if (!update.keep(r)) continue;
      ++outcome.kept;
      // An estimate as well: it uses the directory's extra length for the local one and allows 16
      // bytes for a data descriptor.
      live += LOCAL_FIXED + r.name.size() + r.extra.size() + r.compressed + ((r.flags & DESCRIPTOR_FLAG) ? 16 : 0);
    }
    // The estimate can exceed the real data area, and min keeps the unsigned difference from
    // wrapping.
    const std::uint64_t dead = old->end().cd_offset - std::min(live, old->end().cd_offset);
    // Dead bytes beyond the live ones: the file would keep growing with every replacement.
    outcome.compacted = dead > live + added_bytes;
  }

  // An error from here on can leave a partial archive in out_fd.
  Output out(out_fd);
  if (old && !outcome.compacted) {
    // Everything before the old directory keeps its place, so the old offsets stay valid. Entries
    // that are not kept remain as bytes that no directory record mentions.
    if (auto copied = out.copy(update.old_fd, 0, old->end().cd_offset); !copied) return copied.error();
  } else if (old) {
    old->rewind();
    while (true) {
      auto more = old->next(r);
      if (!more) return more.error();
      if (!*more) break;
      if (!update.keep(r)) continue;
      auto at = old->data_offset(r);
      if (!at) return at.error();
      auto header =
          out.put(local_header(r.needed, r.flags, r.method, r.time, r.date, r.crc, r.compressed, r.size, r.name));
      if (!header) return header.error();
      // data_offset has just read around the local header, so small data is often in the window
      // already, and buffering it saves a system call or more per entry.
      if (r.compressed <= SMALL_DATA) {
        auto data = old->bytes_at(*at, static_cast<std::size_t>(r.compressed));
        if (!data) return data.error();
        if (auto put = out.put(*data, static_cast<std::size_t>(r.compressed)); !put) return put.error();
      } else if (auto copied = out.copy(update.old_fd, *at, r.compressed); !copied) {
        return copied.error();
      }
    }
  }

  // The additions, with what their records need.
  std::vector<std::uint64_t> offsets;
  for (std::size_t i = 0; i < update.additions.size(); ++i) {
    const ZipAddition& a = update.additions[i];
    const ZipRecord& s = a.source;
    offsets.push_back(out.pos());
    // Flags are made new for the new name. The source's descriptor flag is not taken over, because
    // CRC and sizes come from its directory record and go into the header.
    const std::uint16_t flags = has_non_ascii(a.name) ? UTF8_FLAG : 0;
    auto header = out.put(local_header(s.method == 8 ? 20 : 10, flags, s.method, update.time.time, update.time.date,
                                       s.crc, s.compressed, s.size, a.name));
    if (!header) return header.error();
    if (auto copied = out.copy(update.from_fd, sources[i], s.compressed); !copied) return copied.error();
  }

  std::vector<FileWritten> files;
  for (const ZipFileAddition& f : update.files) {
    auto written = write_file_entry(out, f, update.time);
    if (!written) return written.error();
    files.push_back(*written);
  }

  // The directory: the old records that stay (offsets as they were, or where compaction put them), then the new.
  const std::uint64_t cd_start = out.pos();
  if (old) {
    old->rewind();
    // Retraces the compacting loop above: same records, same order, starting at 0, each advancing
    // by its header and data size.
    std::uint64_t at = 0;
    while (true) {
      auto more = old->next(r);
      if (!more) return more.error();
      if (!*more) break;
      if (!update.keep(r)) continue;
      if (!outcome.compacted) {
        if (auto put = out.put(r.raw); !put) return put.error();
        continue;
      }
      // The flags must agree with the local header, which was written without the descriptor flag.
      // The old zip64 field is removed because central_record makes its own for the new offset.
      auto record = central_record(r, r.flags & ~DESCRIPTOR_FLAG, at, without_zip64(r.extra));
      if (!record) return unsupported("extra fields too long");
      if (auto put = out.put(*record); !put) return put.error();
      at += local_header_size(r.name, r.compressed, r.size) + r.compressed;
    }
  }
  auto new_record = [&](const std::string& name, std::uint16_t method, std::uint32_t crc, std::uint64_t compressed,
                        std::uint64_t size, std::uint64_t offset) -> ZipPatchResult<void> {
    ZipRecord n;
    n.made_by = (3 << 8) | 63;  // Unix
    n.needed = method == 8 ? 20 : 10;
    n.method = method;
    n.time = update.time.time;
    n.date = update.time.date;
    n.crc = crc;
    n.compressed = compressed;
    n.size = size;
    // The upper 16 bits hold the Unix mode: a regular file with permissions 0644.
    n.external = 0100644u << 16;
    n.name = name;
    auto record = central_record(n, has_non_ascii(name) ? UTF8_FLAG : 0, offset, {});
    if (!record) return unsupported("extra fields too long");
    return out.put(*record);
  };
  for (std::size_t i = 0; i < update.additions.size(); ++i) {
    const ZipRecord& s = update.additions[i].source;
    if (auto put = new_record(update.additions[i].name, s.method, s.crc, s.compressed, s.size, offsets[i]); !put)
      return put.error();
  }
  for (std::size_t i = 0; i < update.files.size(); ++i) {
    const FileWritten& f = files[i];
    if (auto put =
            new_record(update.files[i].name, update.files[i].deflate ? 8 : 0, f.crc, f.compressed, f.size, f.offset);
        !put)
      return put.error();
  }

  const std::uint64_t count = outcome.kept + update.additions.size() + update.files.size();
  const std::uint64_t cd_end = out.pos();
  const std::uint64_t cd_size = cd_end - cd_start;
  Bytes end;
  // One value at its limit is enough to need the zip64 records; 70000 entries, for example, appear
  // as 0xFFFF in the plain end record and in full in the zip64 one.
  if (count >= U16_MAX || cd_size >= U32_MAX || cd_start >= U32_MAX) {
    end.b32(END64_SIG).b64(END64_FIXED - 12).b16((3 << 8) | 45).b16(45).b32(0).b32(0);
    end.b64(count).b64(count).b64(cd_size).b64(cd_start);
    // The zip64 end record starts right after the directory, so cd_end is its offset.
    end.b32(LOCATOR_SIG).b32(0).b64(cd_end).b32(1);
  }
  end.b32(END_SIG).b16(0).b16(0).b16(std::min(count, U16_MAX)).b16(std::min(count, U16_MAX));
  end.b32(std::min(cd_size, U32_MAX)).b32(std::min(cd_start, U32_MAX)).b16(0);
  if (auto put = out.put(end.s); !put) return put.error();
  // Output does not flush when destroyed, so without this call the buffered end of the archive
  // would be lost.
  if (auto flushed = out.flush(); !flushed) return flushed.error();
  return outcome;
}

}  // namespace tessary::util
