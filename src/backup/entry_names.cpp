// The entry-name rules of a backup, apart from the rest of received.cpp so that a reader of outside archives can
// use them without the storage code.

#include <sys/stat.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include "backup/received.h"

namespace tessary::backup {

std::string normalised_entry_name(std::string_view stored) {
  std::string out(stored);
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

bool valid_backup_rel(std::string_view rel) {
  if (rel.empty() || rel.front() == '/' || rel.find('\0') != std::string_view::npos) return false;
  if (rel.find('\\') != std::string_view::npos) return false;
  const auto letter = static_cast<unsigned char>(rel[0]);
  if (rel.size() >= 2 && rel[1] == ':' && std::isalpha(letter)) return false;
  for (std::size_t pos = 0; pos <= rel.size();) {
    const auto slash = rel.find('/', pos);
    const auto end = slash == std::string_view::npos ? rel.size() : slash;
    const std::string_view part = rel.substr(pos, end - pos);
    if (part.empty() || part == "." || part == "..") return false;
    pos = end + 1;
  }
  return true;
}

bool special_entry_attributes(std::uint32_t external) {
  // The upper half holds a Unix mode whatever system the writer names: unzip tools read it whenever it is set.
  const std::uint32_t type = (external >> 16) & S_IFMT;
  return type != 0 && type != S_IFREG && type != S_IFDIR;
}

}  // namespace tessary::backup
