#pragma once
// Writing received files into open folders (see util/rooted_folder.h for how they are reached) without ever
// following a symbolic link: a finished temporary file is moved into the open folder by name, so the content
// never travels through a link either.

#include <filesystem>
#include <string>
#include <system_error>

#include "util/result.h"
#include "util/unique_fd.h"

namespace tessary::files {

// An open folder (an O_PATH descriptor, usable only as the base of *at calls); closed on destruction.
using FolderHandle = util::UniqueFd;

// Moves the finished file `source` into `folder` as `name`, replacing a regular file of that name that the
// process may write (the new file takes over its mode; a read-only one gives EACCES). Whatever else stands
// there is left alone and refused: a link (ELOOP), a folder (EISDIR), anything else (EEXIST). A new file gets
// mode 0666 less the umask. When `source` lies on another file system it is copied next to the target first,
// so the target still changes in one step.
std::error_code move_into_place(const std::filesystem::path& source, const FolderHandle& folder,
                                const std::string& name);

// Moves `source` into `folder` as `name` only when nothing stands there: EEXIST, and nothing changes, when the
// name is taken.
std::error_code move_into_new_name(const std::filesystem::path& source, const FolderHandle& folder,
                                   const std::string& name);

// Moves `source` into `folder` under a name that is free at that moment, never replacing anything: `name`,
// then "stem (1).ext" to "stem (9999).ext", then a name with a random part. The name used.
Result<std::string, std::error_code> move_into_free_name(const std::filesystem::path& source,
                                                         const FolderHandle& folder, const std::string& name);

// Whether `name` can stand as one component inside a folder: not empty, ".", "..", no '/' and no NUL.
bool is_single_component(const std::string& name);

}  // namespace tessary::files
