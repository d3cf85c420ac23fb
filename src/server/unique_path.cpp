/*
 * Tries the plain name, then numbers 1 through UNIQUE_NAME_LIMIT in order, asking stat about each
 * and returning the first candidate for which stat reports nothing there.
 */
#include "server/unique_path.h"

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace tessary::server {

namespace {

bool taken(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

fs::path unique_file_path(const fs::path& folder, std::string_view name) {
  const fs::path plain = folder / std::string(name);
  if (!taken(plain)) return plain;
  for (int n = 1; n <= UNIQUE_NAME_LIMIT; ++n) {
    fs::path candidate = folder / numbered_file_name(name, n);
    if (!taken(candidate)) return candidate;
  }
  return plain;
}

}  // namespace tessary::server
