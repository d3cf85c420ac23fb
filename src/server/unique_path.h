#pragma once
// Free names for new files: "report.pdf", then "report (1).pdf", "report (2).pdf", ...

#include <filesystem>
#include <string>
#include <string_view>

namespace tessary::server {

inline constexpr int UNIQUE_NAME_LIMIT = 9999;

// The n-th candidate for `name`: the name itself for n == 0, else "<stem> (<n>)<suffix>", the suffix being the
// text from the last '.' on (none when the only '.' is the first character, or for "..").
std::string numbered_file_name(std::string_view name, int n);

// The first candidate in `folder` for which nothing exists (a folder counts as taken); the plain path when all
// of them are taken. Only tests existence: a caller that creates the file must still refuse to replace one.
std::filesystem::path unique_file_path(const std::filesystem::path& folder, std::string_view name);

}  // namespace tessary::server
