#include "server/file_body.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace tessary::server {

namespace {

// Reads up to `want` bytes at `offset`, retrying short reads; 0 at the end of the file, -1 on error.
ssize_t read_chunk(int fd, char* buf, std::size_t want, std::uint64_t offset) {
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::pread(fd, buf + got, want - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace

StreamBody file_body(std::shared_ptr<const util::UniqueFd> file, std::uint64_t offset, std::uint64_t length,
                     std::size_t chunk) {
  chunk = std::max<std::size_t>(chunk, 1);
  StreamBody body;
  body.length = length;
  // Only a regular file's bytes are known to stay what `write` would read; a pipe or device is copied.
  struct stat st {};
  if (::fstat(file->get(), &st) == 0 && S_ISREG(st.st_mode)) body.file = FileSpan{file, offset, length};
  body.write = [file = std::move(file), offset, length, chunk](const std::function<bool(std::string_view)>& sink) {
    ::posix_fadvise(file->get(), static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_SEQUENTIAL);
    std::vector<char> buf(static_cast<std::size_t>(std::clamp<std::uint64_t>(length, 1, chunk)));
    std::uint64_t done = 0;
    while (done < length) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, buf.size()));
      const ssize_t n = read_chunk(file->get(), buf.data(), want, offset + done);
      if (n <= 0) return false;  // a read error, or the file shrank below the announced length
      if (!sink(std::string_view(buf.data(), static_cast<std::size_t>(n)))) return false;
      done += static_cast<std::uint64_t>(n);
    }
    return true;
  };
  return body;
}

StreamBody file_body(util::UniqueFd file, std::uint64_t size, std::size_t chunk) {
  return file_body(std::make_shared<const util::UniqueFd>(std::move(file)), 0, size, chunk);
}

}  // namespace tessary::server
