/*
 * Builds the paths of the node's folders, clears temporaries out of them, and derives names that
 * are used in files and towards other devices. The paths start from the platform's known folders,
 * with the current directory as the fallback. The sweep is the one part with lasting state: it
 * first takes a lock on a file in the "tmp" folder and deletes nothing without it.
 */
#include "config/data_folders.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "platform/system.h"
#include "util/json_store.h"
#include "util/text.h"

namespace fs = std::filesystem;

namespace tessary::config {

namespace {

fs::path base_or_dot(platform::KnownFolder folder) { return platform::known_folder(folder).value_or(fs::path(".")); }

// The alphabetic property alone leaves out ordinary digits, so the three number categories are
// added; a superscript two passes as "other number".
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

namespace {

// ".<name>.tmp-XXXXXX", the temporary of an atomic state-file write.
bool is_state_temporary(const std::string& name) {
  // The 11 is the five characters of ".tmp-" plus six of suffix. ".a.tmp-Ab12Cd" has at = 2 and
  // size 13, so it matches; at > 1 demands a name between the leading dot and the marker.
  const auto at = name.rfind(".tmp-");
  return name.starts_with('.') && at != std::string::npos && at > 1 && name.size() == at + 11;
}

bool is_spool(const std::string& name) {
  return name.starts_with(".upload-") || name.starts_with(".relay-") || name.starts_with("zip-");
}

// A folder that cannot be opened or read further just ends the loop. A directory goes with its
// contents and counts as one; an entry whose removal fails is not counted.
std::size_t remove_matching(const fs::path& dir, bool (*match)(const std::string&)) {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!match(it->path().filename().string())) continue;
    std::error_code gone;
    if (fs::remove_all(it->path(), gone) > 0 && !gone) ++removed;
  }
  return removed;
}

}  // namespace

std::size_t sweep_node_temporaries() {
  const fs::path tmp = data_dir() / "tmp";
  util::ensure_private_dir(tmp);
  // Held until the process ends: while it is, no other node on these folders sweeps what this one is writing.
  static int owner_fd = -1;
  // A later call in this process reuses the descriptor. flock belongs to the open file, so opening
  // it again would collide with our own lock.
  if (owner_fd < 0) {
    // O_CLOEXEC keeps a started program from inheriting the descriptor and holding the lock after
    // this process ends.
    const int fd = ::open((tmp / ".owner").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return 0;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      return 0;
    }
    owner_fd = fd;
  }
  return remove_matching(tmp, is_spool) + remove_matching(data_dir(), is_state_temporary) +
         remove_matching(app_data_dir(), is_state_temporary);
}

// Kept characters are copied as their original bytes, so multi-byte letters survive: "a.b@c/é"
// becomes "a_b@c_é". Since '/' is replaced, a key cannot add a folder level to a path.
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
    // An adapter without an address is all zeros after the padding and is skipped here too. Host
    // "pc" with the two bytes 0a 1b gives "pc_0a:1b:00:00:00:00".
    if (std::all_of(mac.begin(), mac.end(), [](std::uint8_t b) { return b == 0; })) continue;
    return fmt::format("{}_{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", host, mac[0], mac[1], mac[2], mac[3], mac[4],
                       mac[5]);
  }
  return host;
}

}  // namespace tessary::config
