#include "platform/opener.h"

#include <mutex>

#include "platform/process.h"
#include "util/encoding.h"

namespace tessary::platform {

namespace {

#ifdef TESSARY_TEST_SEAMS
std::mutex source_lock;
Opener opener_source;
#endif

// The handler gets a clean process (default signals, only the standard descriptors, its own session) that may
// run as long as the opened program does.
Result<void> spawn_xdg_open(const std::string& target) {
  std::string argument = target;
  // xdg-open knows no Windows network paths; the file manager opens (and mounts) their smb:// address.
  if (target.starts_with("\\\\")) {
    const auto uri = smb_uri(target);
    if (!uri) return error("open: not a network path: " + target);
    argument = *uri;
  }
  auto started = start_detached({"xdg-open", argument});
  if (!started) return error("open: " + started.error());
  return ok();
}

}  // namespace

std::optional<std::string> smb_uri(const std::string& unc) {
  std::string rest;
  if (unc.starts_with("\\\\")) {
    rest = unc.substr(2);
    for (char& c : rest)
      if (c == '\\') c = '/';
  } else if (unc.starts_with("smb://")) {
    rest = util::percent_decode(unc.substr(6));
  } else {
    return std::nullopt;
  }
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  const auto slash = rest.find('/');
  const std::string host = rest.substr(0, slash);
  if (host.empty() || host.find_first_of(" @:?#\t\r\n") != std::string::npos) return std::nullopt;
  if (rest.find('\0') != std::string::npos || rest.find('\n') != std::string::npos) return std::nullopt;
  std::string uri = "smb://" + host;
  if (slash != std::string::npos) uri += "/" + util::percent_encode_path(rest.substr(slash + 1));
  return uri;
}

Result<void> open_with_default_handler(const std::string& target) {
  if (target.empty()) return error("open: nothing to open");
  if (target.find('\0') != std::string::npos) return error("open: the target holds a NUL byte");
  if (target.front() == '-') return error("open: the target must not start with '-'");
#ifdef TESSARY_TEST_SEAMS
  Opener source;
  {
    std::lock_guard guard(source_lock);
    source = opener_source;
  }
  if (source) return source(target);
#endif
  return spawn_xdg_open(target);
}

#ifdef TESSARY_TEST_SEAMS
void set_opener_source(Opener source) {
  std::lock_guard guard(source_lock);
  opener_source = std::move(source);
}
#endif

}  // namespace tessary::platform
