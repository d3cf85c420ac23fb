/*
 * Forwards folder and open-file requests to whichever dialog sources are installed, and answers
 * none when there is none. Both sources share one mutex, which guards only copying and replacing
 * them.
 */
#include "platform/dialogs.h"

#include <mutex>

namespace tessary::platform {

namespace {
std::mutex source_lock;
FolderDialog folder_dialog_source;
OpenFileDialog open_file_dialog_source;
}  // namespace

std::optional<std::filesystem::path> pick_folder_dialog(const std::string& title,
                                                        const std::filesystem::path& start_dir) {
  FolderDialog source;
  {
    // The lock ends with this block, before the dialog opens: a dialog can stay up for as long as
    // the user likes, and holding the lock would stall the setters and the other kind of dialog.
    std::lock_guard guard(source_lock);
    source = folder_dialog_source;
  }
  // No display to show a dialog on: the same answer as a dialog the user closed.
  if (!source) return std::nullopt;
  return source(title, start_dir);
}

void set_folder_dialog_source(FolderDialog source) {
  std::lock_guard guard(source_lock);
  folder_dialog_source = std::move(source);
}

std::optional<std::filesystem::path> pick_open_file_dialog(const std::string& title, const std::string& filter_name,
                                                           const std::vector<std::string>& extensions) {
  OpenFileDialog source;
  {
    std::lock_guard guard(source_lock);
    source = open_file_dialog_source;
  }
  if (!source) return std::nullopt;
  return source(title, filter_name, extensions);
}

void set_open_file_dialog_source(OpenFileDialog source) {
  std::lock_guard guard(source_lock);
  open_file_dialog_source = std::move(source);
}

}  // namespace tessary::platform
