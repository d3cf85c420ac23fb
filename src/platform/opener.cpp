#include "platform/opener.h"

#include <mutex>

#include "platform/process.h"

namespace tessary::platform {

namespace {

#ifdef TESSARY_TEST_SEAMS
std::mutex source_lock;
Opener opener_source;
#endif

}  // namespace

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
  // A clean process (default signals, only the standard descriptors, its own session) that may run as long as
  // the opened program does.
  auto started = start_detached({"xdg-open", target});
  if (!started) return error("open: " + started.error());
  return ok();
}

#ifdef TESSARY_TEST_SEAMS
void set_opener_source(Opener source) {
  std::lock_guard guard(source_lock);
  opener_source = std::move(source);
}
#endif

}  // namespace tessary::platform
