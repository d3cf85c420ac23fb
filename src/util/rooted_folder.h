#pragma once
// Everything done inside a folder that outside input names (shared folders, received files, archives) goes
// through one open folder, walked one level at a time with descriptors.
//
// Every step opens the next folder relative to the one before with O_NOFOLLOW; a link met on the way is read
// and followed only while its target stays inside the root (a relative target step by step, an absolute one
// when it lies under the root's path), so neither "..", a link, nor a component swapped for a link between
// a check and its use leads outside: the descriptor that was checked is the one that is used. A path leading
// out gives EXDEV, too many links ELOOP, a folder reached through a link whose target is missing ENOLINK (such
// a target is never made).
//
// Opening a file first asks the kernel to resolve the whole path in one call, kept below the folder
// (openat2 RESOLVE_BENEATH, no magic links); only a regular file is taken from it. Anything it refuses goes
// through the walk, which allows more (an absolute link under the root's path) and names every failure.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "util/result.h"
#include "util/unique_fd.h"

namespace tessary::util {

// The canonical form of the longest existing prefix of `path` (made absolute) followed by the rest. None when
// that prefix cannot be canonicalised (a dangling link, a loop).
std::optional<std::filesystem::path> resolve_existing_prefix(const std::filesystem::path& path);

// Whether `path` begins with `root`, whole components compared.
bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& root);

// Opens (with `create`, makes) the folder `name` inside the folder `dirfd` without following a link: a link
// gives ELOOP, another kind of object ENOTDIR, a name that is not one component EINVAL.
Result<UniqueFd, std::error_code> open_folder_at(int dirfd, const std::string& name, bool create);

// Free names for new files: the name itself, then "<stem> (<n>)<suffix>" for n = 1 .. UNIQUE_NAME_LIMIT.
inline constexpr int UNIQUE_NAME_LIMIT = 9999;

// The n-th candidate for `name`: the name itself for n == 0, else "<stem> (<n>)<suffix>", the suffix being the
// text from the last '.' on (none when the only '.' is the first character, or for "..").
std::string numbered_file_name(std::string_view name, int n);

// Renames without ever replacing: renameat2(RENAME_NOREPLACE), or a hard link and an unlink where the file
// system cannot. EEXIST when the name is taken.
std::error_code rename_no_replace(int from_dir, const char* from, int to_dir, const char* to);

// Moves `from` into `to_dir` under the first free numbered name of `name`; with `random_fallback`, when all
// are taken (or too long), under a number drawn at random past them. The name used; EEXIST when every
// candidate was taken, or the first other failure.
Result<std::string, std::error_code> rename_to_free_name(int from_dir, const std::string& from, int to_dir,
                                                         const std::string& name, bool random_fallback);

// One entry of a folder, as it is (a link not followed).
struct FolderEntry {
  std::string name;
  struct stat info {};
};

struct OpenedFile {
  UniqueFd fd;
  std::uint64_t size = 0;
};

// The entry a path names, itself: the open folder holding it and its name there.
struct EntryPlace {
  UniqueFd folder;
  std::string name;
};

// Removes an entry: a file or a link itself, a folder with everything beneath it (never following a link).
// ENOENT when nothing is there.
std::error_code remove_entry(const EntryPlace& entry);

// Where an open file or folder is now, links resolved; none when the system cannot say.
std::optional<std::filesystem::path> path_of(const UniqueFd& fd);

class RootedFolder {
 public:
  // Opens the folder at `path`. The folder's own path is taken as it resolves (links in it are the owner's
  // choice); with `create` the missing folders are made, never through a link.
  static Result<RootedFolder, std::error_code> open(const std::filesystem::path& path, bool create = false);
  // Opens the folder at `resolved`, an absolute path whose existing part holds no link, walking from "/"
  // without following any; with `create` missing folders are made on the way.
  static Result<RootedFolder, std::error_code> open_no_follow(const std::filesystem::path& resolved, bool create);

  // The open folder (an O_PATH descriptor, for *at calls only).
  int fd() const { return fd_.get(); }
  const UniqueFd& handle() const { return fd_; }
  UniqueFd take_handle() { return std::move(fd_); }
  // Where the folder was when it was opened, links resolved.
  const std::filesystem::path& path() const { return path_; }

  // Paths below are '/'-separated and relative to this folder ('\' is an ordinary character); empty and "."
  // components are skipped, ".." goes up but never above this folder.

  // A folder inside, as a rooted folder of its own; with `create` missing folders are made.
  Result<RootedFolder, std::error_code> folder(std::string_view relative, bool create = false) const;
  // A regular file inside, open for reading (a blocking descriptor); never blocks on a FIFO. EISDIR for a
  // folder, EINVAL for any other kind of object.
  Result<OpenedFile, std::error_code> open_file(std::string_view relative) const;
  // What the path names, links followed.
  Result<struct stat, std::error_code> stat(std::string_view relative) const;
  // The entry the path names, the last link not followed. A path that ends on a folder ("a/.", "a/b/..") names
  // that folder; one that comes back to this folder itself gives EBUSY.
  Result<EntryPlace, std::error_code> entry(std::string_view relative) const;
  // Removes the entry the path names: a file or a link itself, a folder with everything beneath it (never
  // following a link). EBUSY for this folder itself.
  std::error_code remove(std::string_view relative) const;
  // The entries of this folder in the order the system lists them; one whose metadata cannot be read is left out.
  Result<std::vector<FolderEntry>, std::error_code> list() const;
  // The same entries handed to `visit` one at a time (name and metadata), without holding them all.
  Result<void, std::error_code> for_each_entry(
      const std::function<void(std::string_view name, const struct stat& info)>& visit) const;

 private:
  RootedFolder(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  friend class RootedWalk;

  UniqueFd fd_;
  std::filesystem::path path_;
};

// One name in a folder listing, with the kind the listing gives (DT_*; DT_UNKNOWN when it gives none).
struct ListedName {
  std::string name;
  unsigned char type = 0;
};
// The names in the open folder `fd` but "." and "..", in the order the system lists them; `fd` itself stays
// open and where it was. Empty when the folder cannot be listed.
std::vector<ListedName> list_names(int fd);
// The same, with the system's error number in `error` when the folder could not be listed whole.
std::vector<ListedName> list_names(int fd, int* error);

}  // namespace tessary::util
