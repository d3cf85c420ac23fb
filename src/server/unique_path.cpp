#include "server/unique_path.h"

#include <sys/stat.h>

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace tessary::server {

namespace {

bool taken(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string numbered_file_name(std::string_view name, int n) {
  if (n == 0) return std::string(name);
  std::string_view stem = name;
  std::string_view suffix;
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos && dot != 0 && name != "..") {
    stem = name.substr(0, dot);
    suffix = name.substr(dot);
  }
  return fmt::format("{} ({}){}", stem, n, suffix);
}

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
