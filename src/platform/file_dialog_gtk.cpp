/*
 * Builds a GTK open-file chooser with a single filter and returns the file picked in it. The
 * returned function carries the request to the GTK main thread, where the dialog is built, run and
 * destroyed, while the caller waits.
 */
#include <gtk/gtk.h>

#include "platform/dialogs.h"
#include "platform/file_chooser_gtk.h"
#include "platform/gtk_main_thread.h"

namespace fs = std::filesystem;

namespace tessary::platform {

namespace {

// "png" -> "*.[pP][nN][gG]": GTK's patterns match letter case exactly.
std::string any_case_pattern(const std::string& extension) {
  std::string pattern = "*.";
  for (char c : extension) {
    const char lower = static_cast<char>(g_ascii_tolower(c)), upper = static_cast<char>(g_ascii_toupper(c));
    // Characters without letter case, such as digits, stand as they are: "mp3" gives
    // "*.[mM][pP]3".
    if (lower == upper) {
      pattern += c;
    } else {
      pattern += '[';
      pattern += lower;
      pattern += upper;
      pattern += ']';
    }
  }
  return pattern;
}

std::optional<fs::path> pick_on_main(const std::string& title, const std::string& filter_name,
                                     const std::vector<std::string>& extensions) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
                                                  GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, filter_name.c_str());
  for (const auto& e : extensions) gtk_file_filter_add_pattern(filter, any_case_pattern(e).c_str());
  // The chooser takes over the new filter's floating reference, so nothing is released here;
  // run_file_chooser destroys the dialog.
  gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
  return run_file_chooser(dialog);
}

}  // namespace

OpenFileDialog gtk_open_file_dialog() {
  return [](const std::string& title, const std::string& filter_name, const std::vector<std::string>& extensions) {
    // Capturing by reference works because run_on_gtk_main returns only once the work has
    // finished.
    return run_on_gtk_main<std::optional<fs::path>>([&] { return pick_on_main(title, filter_name, extensions); });
  };
}

}  // namespace tessary::platform
