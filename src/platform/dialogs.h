#pragma once
// Native dialogs shown on this desktop. The source can be replaced: the desktop shell installs its own when it
// has a display, tests inject fakes. Without one (server-only, no display) every dialog counts as cancelled.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tessary::platform {

using FolderDialog = std::function<std::optional<std::filesystem::path>(const std::string& title,
                                                                        const std::filesystem::path& start_dir)>;

// Shows the folder picker with `title`, opening in `start_dir` when it is an existing folder; blocks until the
// dialog closes. The chosen folder, or none when the user cancelled.
std::optional<std::filesystem::path> pick_folder_dialog(const std::string& title,
                                                        const std::filesystem::path& start_dir);

// Passing an empty function restores the default.
void set_folder_dialog_source(FolderDialog source);

// The open-file dialog for one existing file, with one file-type filter (`filter_name` listing `extensions`,
// without dots; letter case ignored). No start folder and no owner window. None when the user cancelled.
using OpenFileDialog = std::function<std::optional<std::filesystem::path>(
    const std::string& title, const std::string& filter_name, const std::vector<std::string>& extensions)>;
std::optional<std::filesystem::path> pick_open_file_dialog(const std::string& title, const std::string& filter_name,
                                                           const std::vector<std::string>& extensions);
void set_open_file_dialog_source(OpenFileDialog source);

#ifdef TESSARY_GUI
// The GTK open-file dialog, shown on the GTK main thread whichever thread asks. Only the GUI build has it.
OpenFileDialog gtk_open_file_dialog();
#endif

}  // namespace tessary::platform
