// Finds and opens the media module: next to the program, then in the installed tree's lib/tessary (and, in a
// build with tests, in the build folder, where the test programs' own folders have no copy).
#include "platform/media_module.h"

#include <dlfcn.h>

#include "util/log.h"

namespace fs = std::filesystem;

namespace tessary::platform {

namespace {

std::vector<fs::path> module_candidates() {
  std::vector<fs::path> out;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && !exe.empty()) {
    const fs::path dir = exe.parent_path();
    out.push_back(dir / MEDIA_MODULE_FILE);
    out.push_back((dir / MEDIA_MODULE_INSTALL_DIR / MEDIA_MODULE_FILE).lexically_normal());
  }
#ifdef TESSARY_MODULE_BUILD_DIR
  out.push_back(fs::path(TESSARY_MODULE_BUILD_DIR) / MEDIA_MODULE_FILE);
#endif
  return out;
}

Result<const MediaModule*> load() {
  std::string causes;
  for (const auto& candidate : module_candidates()) {
    std::error_code ec;
    if (!fs::exists(candidate, ec)) continue;
    void* handle = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* cause = ::dlerror();
      causes += std::string("; ") + (cause != nullptr ? cause : candidate.string());
      continue;
    }
    const auto entry = reinterpret_cast<MediaModuleEntry>(::dlsym(handle, MEDIA_MODULE_ENTRY));
    const MediaModule* module = entry != nullptr ? entry() : nullptr;
    if (module != nullptr && module->abi == MEDIA_MODULE_ABI && module->decode_image_as != nullptr &&
        module->decode_image_bytes != nullptr && module->read_qr_texts != nullptr && module->list_monitors != nullptr &&
        module->capture_monitor != nullptr)
      return module;  // never closed: its libraries stay for the life of the process
    ::dlclose(handle);
    causes += "; " + candidate.string() + " is not a media module of this build";
  }
  if (causes.empty()) causes = std::string("; ") + MEDIA_MODULE_FILE + " not found next to the program";
  const std::string text = "the media module could not be loaded: " + causes.substr(2);
  util::log_line(text);
  return error(text);
}

}  // namespace

Result<const MediaModule*> media_module() {
  static const Result<const MediaModule*> loaded = load();
  return loaded;
}

}  // namespace tessary::platform
