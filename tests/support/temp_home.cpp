/*
 * Points HOME and the XDG folders of the whole process at a fresh temporary directory. Environment
 * changes go through set_env, which notes a variable's earlier value, and the destructor writes
 * those values back before it deletes the tree. Instances with overlapping lifetimes must
 * therefore end in reverse order. Two byte-exact file helpers stand beside it.
 */
#include "temp_home.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace tessary::test {

TempHome::TempHome() {
  std::string tmpl = (fs::temp_directory_path() / "tessary-test-XXXXXX").string();
  // mkdtemp fills in the X's in place, so tmpl holds the real path afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  fs::create_directories(root_ / "home");
  set_env("HOME", (root_ / "home").string());
  set_env("XDG_CONFIG_HOME", (root_ / "home" / ".config").string());
  set_env("XDG_DATA_HOME", (root_ / "home" / ".local" / "share").string());
  for (const char* name : {"TESSARY_PORT", "TESSARY_BIND", "TESSARY_WEBROOT", "TESSARY_INSTALLER", "AUTH_SERVER_URL"})
    set_env(name, std::nullopt);
}

TempHome::~TempHome() {
  for (const auto& [name, value] : saved_) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  // The error_code overload keeps a failed delete from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void TempHome::set_env(const std::string& name, const std::optional<std::string>& value) {
  // Later changes keep the first saved value; otherwise a test's own value would be restored.
  if (!saved_.contains(name)) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value)
    ::setenv(name.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name.c_str());
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace tessary::test
