#pragma once
// A folder and everything below it as one zip archive, written to a file.

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>

#include "util/result.h"
#include "util/rooted_folder.h"

namespace tessary::files {

struct ZipFolderOptions {
  // The one modification time of every entry (UTC); now when not given.
  std::optional<std::time_t> time;
  // A directory never walked into (the node's own temporary folder, when it lies inside the zipped folder).
  std::optional<std::filesystem::path> skip_dir;
  // Asked now and then during the walk and while the archive is written; true stops the build ("cancelled").
  std::function<bool()> cancelled;
  // Told, after the walk and before anything is compressed, what the files hold in all; an error stops the
  // build with that error.
  std::function<Result<void>(std::uint64_t file_bytes)> before_writing;
};

// The error text of a build that `cancelled` stopped.
inline constexpr const char* ZIP_CANCELLED = "cancelled";

// Writes the archive of `dir` to `archive` (which must not exist yet). Entries follow a depth-first walk, a
// directory before its contents, siblings in the order the system lists them; names are the relative path's
// components (as UTF-8, '\' within a component turned into '_') joined by '/', made unique when two names
// collide. Files are deflated at level 6 with mode 100644, directories stored with mode 40755; files over
// 4 GiB get ZIP64 records. A symbolic link is taken (the file it names, or an empty directory entry) only when
// its target lies inside `dir`; other kinds of object are left out. A file that cannot be opened or read fails
// the whole archive with the system's error text; a directory that cannot be listed stays an empty entry.
Result<void> zip_folder(const util::RootedFolder& dir, const std::filesystem::path& archive,
                        const ZipFolderOptions& options = {});
Result<void> zip_folder(const std::filesystem::path& dir, const std::filesystem::path& archive,
                        const ZipFolderOptions& options = {});

}  // namespace tessary::files
