// The account session file reader: whatever the file holds, reading never fails loudly, a session always has
// a token, and a record read back after writing is the same record.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "auth/token_data.h"

using namespace tessary;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto session = auth::parse_account_session(text);
  const auto record = auth::parse_token_data(text);
  if (session && (!record || record->access_token.empty() || !(*session == *record))) std::abort();
  if (!session && record && !record->access_token.empty()) std::abort();
  if (record) {
    const auto again = auth::parse_token_data(record->to_text());
    if (!again || !(*again == *record)) std::abort();
  }
  return 0;
}
