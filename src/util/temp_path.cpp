/*
 * Creates uniquely named temporary files and folders and deletes them when their holder is
 * destroyed. Both factories build a template ending in six X's, which the system call overwrites
 * in place with the name it really created.
 */
#include "util/temp_path.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "util/json_store.h"

namespace tessary::util {

namespace {

std::string name_template(const std::filesystem::path& dir, std::string_view prefix) {
  ensure_private_dir(dir);
  return (dir / (std::string(prefix) + "XXXXXX")).string();
}

}  // namespace

Result<TempPath> TempPath::file(const std::filesystem::path& dir, std::string_view prefix) {
  std::string name = name_template(dir, prefix);
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return error(std::strerror(errno));
  ::close(fd);
  return TempPath(std::move(name));
}

Result<TempPath> TempPath::folder(const std::filesystem::path& dir, std::string_view prefix) {
  std::string name = name_template(dir, prefix);
  if (::mkdtemp(name.data()) == nullptr) return error(std::string("create temporary folder: ") + std::strerror(errno));
  return TempPath(std::move(name));
}

TempPath::~TempPath() {
  std::error_code ec;
  // An empty path marks a moved-from holder, which owns nothing; passing `ec` keeps a failed
  // removal from throwing out of the destructor.
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

}  // namespace tessary::util
