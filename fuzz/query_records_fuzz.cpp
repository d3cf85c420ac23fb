// The query and path-parameter readers: whatever the raw query or segment, decoding never fails loudly, every
// refusal has a detail text, and every decoded value is valid UTF-8.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "auth/records.h"
#include "files/records.h"
#include "server/query_records.h"
#include "util/text.h"

using namespace tessary;

namespace {

void check_text(const std::optional<std::string>& value) {
  if (value && !util::is_valid_utf8(*value)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto files = server::decode_query<files::FileQuery>(text)) {
    const auto& q = files.value();
    for (const auto* v : {&q.folder_id, &q.folder, &q.subpath, &q.device_id, &q.device_owner, &q.cap, &q.password})
      check_text(*v);
  } else if (files.error().empty()) {
    std::abort();
  }
  // A required key: present in every record that decodes.
  if (auto poll = server::decode_query<auth::OAuthPollQuery>(text)) {
    check_text(poll.value().s);
  } else if (poll.error().empty()) {
    std::abort();
  }
  if (auto none = server::decode_query<files::UploadQuery>(std::nullopt); !none) std::abort();

  if (auto param = server::decode_path_param("filename", text)) {
    check_text(param.value());
  } else if (param.error().empty()) {
    std::abort();
  }
  return 0;
}
