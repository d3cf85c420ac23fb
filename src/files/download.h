#pragma once
// Sending files out: the attachment header and the streamed body.

#include <cstdint>
#include <string>
#include <string_view>

#include "server/http_types.h"
#include "util/unique_fd.h"

namespace tessary::files {

// `attachment; filename="<name>"` with double quotes and control characters (C0 and DEL) left out of the
// name, so the header can never be split or cut short. Other bytes, UTF-8 included, go out unchanged.
std::string attachment_disposition(std::string_view name);

// A 200 answer with the stream, "application/octet-stream" or another type, and the attachment header.
server::HttpResponse attachment_response(util::UniqueFd file, std::uint64_t size, std::string_view content_type,
                                         std::string_view file_name);

}  // namespace tessary::files
