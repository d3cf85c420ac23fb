#include "config/data_folders.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>

#include "platform/system.h"
#include "util/json_store.h"
#include "util/text.h"

namespace fs = std::filesystem;

namespace tessary::config {

namespace {

fs::path base_or_dot(platform::KnownFolder folder) { return platform::known_folder(folder).value_or(fs::path(".")); }

bool is_alphanumeric(char32_t c) {
  const auto ch = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(ch, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(ch);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace

fs::path data_dir() { return base_or_dot(platform::KnownFolder::profile) / ".tessary"; }

fs::path app_data_dir() { return base_or_dot(platform::KnownFolder::roaming_app_data) / "Tessary"; }

void ensure_data_dir() { util::ensure_private_dir(data_dir()); }

std::string sanitize_file_key(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (std::size_t pos = 0; pos < key.size();) {
    const std::size_t start = pos;
    const char32_t c = util::decode_utf8(key, pos);
    if (c == '-' || c == '@' || c == '_' || (c != 0xFFFD && is_alphanumeric(c)))
      out.append(key.substr(start, pos - start));
    else
      out += '_';
  }
  return out;
}

fs::path device_credentials_path(std::string_view account_key) {
  return data_dir() / fmt::format("device_credentials_{}.json", sanitize_file_key(account_key));
}

std::string host_name() { return util::to_valid_utf8(platform::system_host_name()); }

std::string local_device_id() {
  const std::string host = host_name();
  for (const auto& adapter : platform::network_adapters()) {
    // The first six bytes count, whatever the address length; a shorter address is padded with zeros.
    std::array<std::uint8_t, 6> mac{};
    std::copy_n(adapter.physical_address.begin(), std::min<std::size_t>(adapter.physical_address.size(), 6),
                mac.begin());
    if (std::all_of(mac.begin(), mac.end(), [](std::uint8_t b) { return b == 0; })) continue;
    return fmt::format("{}_{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", host, mac[0], mac[1], mac[2], mac[3], mac[4],
                       mac[5]);
  }
  return host;
}

}  // namespace tessary::config
