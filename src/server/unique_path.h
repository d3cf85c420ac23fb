#pragma once
// Free names for new files: "report.pdf", then "report (1).pdf", "report (2).pdf", ...

#include <filesystem>
#include <string>
#include <string_view>

#include "util/rooted_folder.h"

namespace tessary::server {

using util::numbered_file_name;
using util::UNIQUE_NAME_LIMIT;

// The first candidate in `folder` for which nothing exists (a folder counts as taken); the plain path when all
// of them are taken. Only tests existence: a caller that creates the file must still refuse to replace one.
std::filesystem::path unique_file_path(const std::filesystem::path& folder, std::string_view name);

}  // namespace tessary::server
