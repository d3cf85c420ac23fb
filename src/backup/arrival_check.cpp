#include "backup/arrival_check.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "util/sha256.h"
#include "util/unique_fd.h"
#include "util/work_pool.h"

namespace tessary::backup {

namespace {

constexpr std::uint32_t LOCAL_SIGNATURE = 0x04034b50;
constexpr std::uint32_t CENTRAL_SIGNATURE = 0x02014b50;
constexpr std::uint32_t END_SIGNATURE = 0x06054b50;
constexpr std::uint32_t END64_SIGNATURE = 0x06064b50;
constexpr std::uint32_t END64_LOCATOR_SIGNATURE = 0x07064b50;
constexpr std::size_t LOCAL_HEADER = 30;
constexpr std::size_t CENTRAL_HEADER = 46;
constexpr std::size_t END_RECORD = 22;
constexpr std::size_t END64_LOCATOR = 20;
constexpr std::size_t END64_RECORD = 56;
constexpr std::size_t MAX_COMMENT = 0xFFFF;
constexpr std::uint32_t U32_MAX = 0xFFFFFFFF;
constexpr std::uint16_t FLAG_ENCRYPTED = 1;
constexpr std::uint16_t FLAG_DESCRIPTOR = 1 << 3;
constexpr std::size_t READ_BUFFER = 256 * 1024;

std::uint16_t u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t u32(const unsigned char* p) { return u16(p) | static_cast<std::uint32_t>(u16(p + 2)) << 16; }
std::uint64_t u64(const unsigned char* p) { return u32(p) | static_cast<std::uint64_t>(u32(p + 4)) << 32; }

// One entry as its local header gives it.
struct Entry {
  std::uint64_t header_at = 0;  // offset of the local header
  std::uint64_t data_at = 0;
  std::string name;  // raw
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t csize = 0, usize = 0;
  std::array<unsigned char, 32> digest{};  // SHA-256, filled by the check (kept as bytes: an entry stays small)
  bool folder() const { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }
};

// The ZIP64 extended information of an extra field: the values whose 32-bit fields are all ones, in this order.
// False when such a value is missing.
bool zip64_values(const unsigned char* extra, std::size_t length, std::initializer_list<std::uint64_t*> wanted) {
  for (std::size_t at = 0; at + 4 <= length;) {
    const std::uint16_t id = u16(extra + at), size = u16(extra + at + 2);
    if (at + 4 + size > length) return false;
    if (id == 1) {
      std::size_t taken = 0;
      for (std::uint64_t* value : wanted) {
        if (*value != U32_MAX) continue;
        if (taken + 8 > size) return false;
        *value = u64(extra + at + 4 + taken);
        taken += 8;
      }
      return true;
    }
    at += 4 + size;
  }
  for (const std::uint64_t* value : wanted)
    if (*value == U32_MAX) return false;
  return true;
}

bool read_exactly(int fd, unsigned char* to, std::size_t size, std::uint64_t at) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::pread(fd, to + done, size - done, static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// A run of consecutive entries checked by one task.
struct Run {
  std::vector<Entry> entries;
  std::atomic<bool> claimed = false;
  bool done = false;    // under Shared::mutex
  bool passed = false;  // every entry inflated to its size and CRC
};

// What the tasks share with the reader; it outlives whichever of them ends last.
struct Shared {
  util::UniqueFd fd;
  std::atomic<bool> abandoned = false;
  std::mutex mutex;
  std::condition_variable finished;
};

// Inflates (or, stored, reads) the entry's data from the spool file; its SHA-256 when it inflates to exactly its
// size with its CRC.
std::optional<std::string> check_entry(int fd, const Entry& e, z_stream& z, unsigned char* in, unsigned char* out) {
  util::Sha256 sha;
  std::uint32_t crc = 0;
  std::uint64_t produced = 0;
  auto take = [&](const unsigned char* data, std::size_t n) {
    produced += n;
    if (produced > e.usize) return false;
    crc = libdeflate_crc32(crc, data, n);
    sha.update(data, n);
    return true;
  };
  if (e.method == 0) {
    if (e.csize != e.usize) return std::nullopt;
    for (std::uint64_t at = 0; at < e.csize;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(READ_BUFFER, e.csize - at));
      if (!read_exactly(fd, in, n, e.data_at + at) || !take(in, n)) return std::nullopt;
      at += n;
    }
  } else {
    if (inflateReset(&z) != Z_OK) return std::nullopt;
    bool ended = false;
    for (std::uint64_t at = 0; at < e.csize && !ended;) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(READ_BUFFER, e.csize - at));
      if (!read_exactly(fd, in, n, e.data_at + at)) return std::nullopt;
      at += n;
      z.next_in = in;
      z.avail_in = static_cast<uInt>(n);
      // Until the input is used up and the output no longer fills the buffer (nothing more waits in the stream).
      while (true) {
        z.next_out = out;
        z.avail_out = static_cast<uInt>(READ_BUFFER);
        const int rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return std::nullopt;
        if (!take(out, READ_BUFFER - z.avail_out)) return std::nullopt;
        if (rc == Z_STREAM_END) {
          ended = true;
          break;
        }
        if (rc == Z_BUF_ERROR || (z.avail_in == 0 && z.avail_out != 0)) break;
      }
      // The stream must end exactly where the entry's data does.
      if (ended && (z.avail_in != 0 || at != e.csize)) return std::nullopt;
    }
    if (!ended) return std::nullopt;
  }
  if (produced != e.usize || crc != e.crc) return std::nullopt;
  return sha.hex();
}

// 64 lower-case hex digits as the 32 bytes they stand for; none for any other text (upper case never matches).
std::optional<std::array<unsigned char, 32>> digest_bytes(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::array<unsigned char, 32> out{};
  for (std::size_t i = 0; i < 32; ++i) {
    const int high = value(hex[2 * i]), low = value(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out[i] = static_cast<unsigned char>(high << 4 | low);
  }
  return out;
}

// Names compared as the receiver reads them ('\' as '/'), without a copy of either.
bool normalised_less(std::string_view a, std::string_view b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x == '\\' ? '/' : x) < static_cast<unsigned char>(y == '\\' ? '/' : y);
  });
}

void check_run(Shared& shared, Run& run) {
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return;
  auto in = std::make_unique_for_overwrite<unsigned char[]>(READ_BUFFER);
  auto out = std::make_unique_for_overwrite<unsigned char[]>(READ_BUFFER);
  bool passed = true;
  for (Entry& e : run.entries) {
    if (shared.abandoned) {
      passed = false;
      break;
    }
    if (e.folder()) continue;
    auto digest = check_entry(shared.fd.get(), e, z, in.get(), out.get());
    if (!digest) {
      passed = false;
      break;
    }
    e.digest = digest_bytes(*digest).value_or(std::array<unsigned char, 32>{});
  }
  inflateEnd(&z);
  run.passed = passed;
}

void mark_done(Shared& shared, Run& run) {
  std::lock_guard lock(shared.mutex);
  run.done = true;
  shared.finished.notify_all();
}

}  // namespace

struct ArrivingDeltaCheck::Stream {
  enum class Mode { header, data, central, unknown };

  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  std::deque<std::shared_ptr<Run>> runs;
  std::shared_ptr<Run> open_run = std::make_shared<Run>();
  std::uint64_t open_run_bytes = 0;
  Mode mode = Mode::header;
  std::uint64_t pos = 0;          // stream offset of the next byte
  std::uint64_t central_at = 0;   // where the first record that is no local header begins
  std::uint64_t written_out = 0;  // bytes the file system was asked to write out
  std::string header;             // the local header being read
  std::size_t header_needed = 4;
  Entry entry;
  std::uint64_t data_left = 0;
  bool special = false;  // a file entry whose attributes say link, device or FIFO

  ~Stream() { abandon(); }

  void post(std::shared_ptr<Run> run) {
    runs.push_back(run);
    util::WorkPool::shared().post([shared = shared, run] {
      if (run->claimed.exchange(true)) return;
      check_run(*shared, *run);
      mark_done(*shared, *run);
    });
  }

  // Runs not begun are taken back; those running are waited for (they stop at their next entry).
  void abandon() {
    shared->abandoned = true;
    wait_all(false);
  }

  // Every run done: those not begun are run here (`run_here`) or dropped.
  void wait_all(bool run_here) {
    for (auto& run : runs) {
      if (run->claimed.exchange(true)) continue;
      if (run_here) check_run(*shared, *run);
      mark_done(*shared, *run);
    }
    std::unique_lock lock(shared->mutex);
    shared->finished.wait(lock,
                          [&] { return std::all_of(runs.begin(), runs.end(), [](const auto& r) { return r->done; }); });
  }

  void entry_complete() {
    open_run_bytes += entry.csize + entry.usize;
    open_run->entries.push_back(std::move(entry));
    entry = Entry{};
    if (open_run_bytes >= ARRIVAL_RUN_BYTES) {
      post(std::exchange(open_run, std::make_shared<Run>()));
      open_run_bytes = 0;
    }
  }

  // The local header in `header` is whole so far as `header_needed` goes; false when the stream cannot be
  // followed.
  bool header_read() {
    const auto* h = reinterpret_cast<const unsigned char*>(header.data());
    if (header_needed == 4) {
      const std::uint32_t signature = u32(h);
      if (signature == CENTRAL_SIGNATURE || signature == END_SIGNATURE) {
        mode = Mode::central;
        central_at = pos - 4;
        return true;
      }
      if (signature != LOCAL_SIGNATURE) return false;
      header_needed = LOCAL_HEADER;
      return true;
    }
    if (header_needed == LOCAL_HEADER) {
      const std::uint16_t flags = u16(h + 6);
      entry.method = u16(h + 8);
      if ((flags & (FLAG_ENCRYPTED | FLAG_DESCRIPTOR)) != 0 || (entry.method != 0 && entry.method != 8)) return false;
      entry.header_at = pos - LOCAL_HEADER;
      entry.crc = u32(h + 14);
      entry.csize = u32(h + 18);
      entry.usize = u32(h + 22);
      header_needed = LOCAL_HEADER + u16(h + 26) + u16(h + 28);
      if (header_needed > LOCAL_HEADER) return true;
    }
    const std::size_t name_size = u16(h + 26);
    entry.name.assign(header, LOCAL_HEADER, name_size);
    if (!zip64_values(h + LOCAL_HEADER + name_size, header.size() - LOCAL_HEADER - name_size,
                      {&entry.usize, &entry.csize}))
      return false;
    entry.data_at = pos;
    data_left = entry.csize;
    header.clear();
    header_needed = 4;
    mode = Mode::data;
    if (data_left == 0) {
      entry_complete();
      mode = Mode::header;
    }
    return true;
  }

  void feed(std::string_view data) {
    while (!data.empty() && (mode == Mode::header || mode == Mode::data)) {
      if (mode == Mode::data) {
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(data_left, data.size()));
        data_left -= take;
        pos += take;
        data.remove_prefix(take);
        if (data_left == 0) {
          entry_complete();
          mode = Mode::header;
        }
        continue;
      }
      const std::size_t take = std::min(header_needed - header.size(), data.size());
      header.append(data.substr(0, take));
      pos += take;
      data.remove_prefix(take);
      if (header.size() == header_needed && !header_read()) mode = Mode::unknown;
    }
    pos += data.size();
    if (pos - written_out >= ARRIVAL_WRITEBACK_BYTES && shared->fd) {
      ::sync_file_range(shared->fd.get(), static_cast<off64_t>(written_out), static_cast<off64_t>(pos - written_out),
                        SYNC_FILE_RANGE_WRITE);
      written_out = pos;
    }
  }

  // The central directory from the end of the file, compared record by record with the entries checked, in
  // order. False when it does not describe exactly them.
  bool central_matches(const std::vector<const Entry*>& entries) {
    const int fd = shared->fd.get();
    struct stat st {};
    if (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) != pos) return false;
    const std::uint64_t size = pos;
    // The end record: the last signature whose comment reaches exactly the end of the file.
    const std::uint64_t tail_size = std::min<std::uint64_t>(size, END_RECORD + MAX_COMMENT);
    std::vector<unsigned char> tail(tail_size);
    if (!read_exactly(fd, tail.data(), tail.size(), size - tail_size)) return false;
    std::optional<std::uint64_t> end_at;
    for (std::uint64_t i = tail_size >= END_RECORD ? tail_size - END_RECORD + 1 : 0; i-- > 0;) {
      const unsigned char* p = tail.data() + i;
      if (u32(p) == END_SIGNATURE && i + END_RECORD + u16(p + 20) == tail_size) {
        end_at = size - tail_size + i;
        break;
      }
    }
    if (!end_at) return false;
    const unsigned char* end = tail.data() + (*end_at - (size - tail_size));
    if (u16(end + 4) != 0 || u16(end + 6) != 0) return false;  // one disk only
    std::uint64_t count = u16(end + 10), directory_size = u32(end + 12), directory_at = u32(end + 16);
    std::uint64_t directory_end = *end_at;
    if (*end_at >= END64_LOCATOR) {
      unsigned char locator[END64_LOCATOR];
      if (!read_exactly(fd, locator, sizeof locator, *end_at - END64_LOCATOR)) return false;
      if (u32(locator) == END64_LOCATOR_SIGNATURE) {
        const std::uint64_t record_at = u64(locator + 8);
        unsigned char record[END64_RECORD];
        if (record_at + END64_RECORD > *end_at - END64_LOCATOR || !read_exactly(fd, record, sizeof record, record_at) ||
            u32(record) != END64_SIGNATURE)
          return false;
        count = u64(record + 32);
        directory_size = u64(record + 40);
        directory_at = u64(record + 48);
        directory_end = record_at;
      }
    }
    if (directory_at != central_at || directory_at + directory_size != directory_end || count != entries.size())
      return false;

    // Records read through a buffer, so that a large directory is never held whole.
    std::vector<unsigned char> buffer(READ_BUFFER);
    std::uint64_t buffer_at = directory_at;
    std::size_t buffered = 0, at = 0;
    auto have = [&](std::size_t n) {
      if (at + n <= buffered) return true;
      if (n > buffer.size()) return false;
      buffer_at += at;
      std::memmove(buffer.data(), buffer.data() + at, buffered - at);
      buffered -= at;
      at = 0;
      const auto want = static_cast<std::size_t>(
          std::min<std::uint64_t>(buffer.size() - buffered, directory_end - (buffer_at + buffered)));
      if (!read_exactly(fd, buffer.data() + buffered, want, buffer_at + buffered)) return false;
      buffered += want;
      return n <= buffered;
    };
    for (const Entry* e : entries) {
      if (!have(CENTRAL_HEADER)) return false;
      const unsigned char* r = buffer.data() + at;
      const std::size_t name_size = u16(r + 28), extra_size = u16(r + 30), comment_size = u16(r + 32);
      const std::size_t record = CENTRAL_HEADER + name_size + extra_size + comment_size;
      if (u32(r) != CENTRAL_SIGNATURE || !have(record)) return false;
      r = buffer.data() + at;
      std::uint64_t csize = u32(r + 20), usize = u32(r + 24), offset = u32(r + 42), disk = u16(r + 34);
      if ((u16(r + 8) & (FLAG_ENCRYPTED | FLAG_DESCRIPTOR)) != 0 || u16(r + 10) != e->method || u32(r + 16) != e->crc ||
          disk != 0 || name_size != e->name.size() || std::memcmp(r + CENTRAL_HEADER, e->name.data(), name_size) != 0 ||
          !zip64_values(r + CENTRAL_HEADER + name_size, extra_size, {&usize, &csize, &offset}) || csize != e->csize ||
          usize != e->usize || offset != e->header_at)
        return false;
      if (!e->folder() && special_entry_attributes(u32(r + 38))) special = true;
      at += record;
    }
    return buffer_at + at == directory_end;
  }

  // What the archive library makes of it: the same file entries, in the same order.
  bool library_agrees(const std::vector<const Entry*>& files) {
    util::UniqueFd fd(::fcntl(shared->fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!fd) return false;
    int code = 0;
    zip_t* za = zip_fdopen(fd.get(), 0, &code);
    if (za == nullptr) return false;
    (void)fd.release();
    std::unique_ptr<zip_t, void (*)(zip_t*)> closer(za, zip_discard);
    std::size_t next = 0;
    const zip_int64_t n = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
      zip_stat_t st;
      if (zip_stat_index(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &st) != 0) return false;
      if ((st.valid & ZIP_STAT_NAME) == 0 || st.name == nullptr) continue;
      const std::string_view name = st.name;
      if (!name.empty() && (name.back() == '/' || name.back() == '\\')) continue;
      if (next == files.size() || files[next]->name != name || (st.valid & ZIP_STAT_SIZE) == 0 ||
          st.size != files[next]->usize)
        return false;
      ++next;
    }
    return next == files.size();
  }

  ArrivalVerdict finish(const DigestMap& digests) {
    if (!shared->fd || mode == Mode::data || mode == Mode::unknown) return {};
    // A stream that ends in a local header, or before any record: nothing to follow.
    if (mode == Mode::header) return {};
    if (!open_run->entries.empty()) post(std::exchange(open_run, std::make_shared<Run>()));
    wait_all(true);
    std::vector<const Entry*> entries, files;
    bool passed = true;
    for (const auto& run : runs) {
      passed = passed && run->passed;
      for (const Entry& e : run->entries) entries.push_back(&e);
    }
    if (!central_matches(entries)) return {};
    // Such an entry is dropped, so the delta cannot be kept as it is.
    if (special) return {ArrivalVerdict::Kind::failed, 0};
    for (const Entry* e : entries) {
      if (e->folder()) continue;
      files.push_back(e);
      const std::string name = normalised_entry_name(e->name);
      if (!valid_backup_rel(name)) return {ArrivalVerdict::Kind::failed, 0};
      if (passed) {
        const auto it = digests.find(name);
        if (it != digests.end() && digest_bytes(it->second) != e->digest) passed = false;
      }
    }
    // A name given twice: found among the names in order, so that no copy of them is held.
    {
      std::vector<std::uint32_t> order(files.size());
      for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
      std::sort(order.begin(), order.end(),
                [&](std::uint32_t a, std::uint32_t b) { return normalised_less(files[a]->name, files[b]->name); });
      for (std::size_t i = 1; i < order.size(); ++i)
        if (!normalised_less(files[order[i - 1]]->name, files[order[i]]->name))
          return {ArrivalVerdict::Kind::failed, 0};
    }
    if (!library_agrees(files)) return {};
    if (!passed) return {ArrivalVerdict::Kind::failed, 0};
    return {ArrivalVerdict::Kind::passed, files.size()};
  }
};

ArrivingDeltaCheck::ArrivingDeltaCheck() = default;
ArrivingDeltaCheck::~ArrivingDeltaCheck() = default;

void ArrivingDeltaCheck::open(const std::filesystem::path& file) {
  stream_ = std::make_unique<Stream>();
  stream_->shared->fd.reset(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
}

void ArrivingDeltaCheck::feed(std::string_view data) {
  if (stream_ && stream_->shared->fd) stream_->feed(data);
}

ArrivalVerdict ArrivingDeltaCheck::finish(const DigestMap& digests) {
  if (!stream_) return {};
  return stream_->finish(digests);
}

}  // namespace tessary::backup
