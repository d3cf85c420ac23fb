#pragma once
// The one way a GTK file chooser is shown: above other windows, run to its answer on the GTK main thread.

#include <gtk/gtk.h>

#include <filesystem>
#include <optional>

namespace tessary::platform {

// Runs the chooser and destroys it: the chosen path, none when it was cancelled or closed.
inline std::optional<std::filesystem::path> run_file_chooser(GtkWidget* dialog) {
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  std::optional<std::filesystem::path> chosen;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = std::filesystem::path(name);
      g_free(name);
    }
  }
  gtk_widget_destroy(dialog);
  return chosen;
}

}  // namespace tessary::platform
