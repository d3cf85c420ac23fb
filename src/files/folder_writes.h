#pragma once
// Writing received files into folders without ever following a symbolic link.
//
// A folder is opened from the file-system root one component at a time with O_NOFOLLOW, and missing folders
// are made one level at a time, so a link that appears anywhere on the way (also after the caller resolved
// and checked the path) ends the write instead of redirecting it. A finished temporary file is then moved
// into the open folder by name: the content never travels through a link either.

#include <filesystem>
#include <string>
#include <system_error>

#include "util/unique_fd.h"

namespace tessary::files {

// An open folder (an O_PATH descriptor, usable only as the base of *at calls); closed on destruction.
using FolderHandle = util::UniqueFd;

// Opens the folder at `resolved`, an absolute path whose existing part holds no link (a canonical path, or one
// from resolve_existing_prefix), walking from "/" without following links. With `create`, missing folders
// are made on the way (mode 0777 less the umask). A link on the way fails with ELOOP or ENOTDIR.
std::error_code open_folder_no_follow(const std::filesystem::path& resolved, bool create, FolderHandle& out);

// Opens (with `create`, makes) the folder `name` inside `parent` without following a link. `name` must be a
// single component: not empty, ".", "..", and without '/' or NUL (EINVAL otherwise).
std::error_code open_child_folder(const FolderHandle& parent, const std::string& name, bool create, FolderHandle& out);

// Moves the finished file `source` into `folder` as `name`, replacing a regular file of that name that the
// process may write (the new file takes over its mode; a read-only one gives EACCES). Whatever else stands
// there is left alone and refused: a link (ELOOP), a folder (EISDIR), anything else (EEXIST). A new file gets
// mode 0666 less the umask. When `source` lies on another file system it is copied next to the target first,
// so the target still changes in one step.
std::error_code move_into_place(const std::filesystem::path& source, const FolderHandle& folder,
                                const std::string& name);

// Moves `source` into `folder` under a name that is free at that moment, never replacing anything: `name`,
// then "stem (1).ext" to "stem (9999).ext", then a name with a random part. `chosen` receives the name used.
std::error_code move_into_free_name(const std::filesystem::path& source, const FolderHandle& folder,
                                    const std::string& name, std::string& chosen);

// Whether `name` can stand as one component inside a folder: not empty, ".", "..", no '/' and no NUL.
bool is_single_component(const std::string& name);

}  // namespace tessary::files
