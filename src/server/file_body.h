#pragma once
// An open file sent as a response body.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "server/http_types.h"
#include "util/unique_fd.h"

namespace tessary::server {

// Large enough that the per-chunk costs vanish against the copy, small enough for many transfers at once.
inline constexpr std::size_t FILE_BODY_CHUNK = 1u << 20;

// Sends `length` bytes of `file` from `offset`, one chunk in memory at a time. The file stays open as long as
// the body exists, sent or not. The body ends early (the client sees it cut) when the file turns out shorter
// or a read fails. A regular file's body also names its span (StreamBody::file), so a transport may send it
// without copying.
StreamBody file_body(std::shared_ptr<const util::UniqueFd> file, std::uint64_t offset, std::uint64_t length,
                     std::size_t chunk = FILE_BODY_CHUNK);

// The whole of a file of `size` bytes, from its start.
StreamBody file_body(util::UniqueFd file, std::uint64_t size, std::size_t chunk = FILE_BODY_CHUNK);

}  // namespace tessary::server
