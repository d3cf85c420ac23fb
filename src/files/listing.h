#pragma once
// One level of a shared folder as the file browser shows it.

#include <filesystem>
#include <nlohmann/json.hpp>

#include "util/rooted_folder.h"

namespace tessary::files {

// The entries of one directory, links not followed: {"modified" ms, "name", "size", "type" "folder"|"file"},
// in listing order. A directory that cannot be opened gives []; an entry whose metadata cannot be read is
// left out.
nlohmann::json list_directory(const util::RootedFolder& dir);
nlohmann::json list_directory(const std::filesystem::path& dir);

// Folders before files, then by the Unicode lower-case form of "name" compared byte by byte; <0, 0 or >0.
int compare_listing_entries(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace tessary::files
