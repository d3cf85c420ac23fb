#pragma once
// One level of a shared folder as the file browser shows it.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "util/rooted_folder.h"

namespace tessary::files {

// The entries of one directory, links not followed: {"modified" ms, "name", "size", "type" "folder"|"file"},
// in listing order. A directory that cannot be opened gives []; an entry whose metadata cannot be read is
// left out. Written as the compact JSON text of the reply in one pass: a large folder is held once as a
// compact table for the sort and once as the text, never as a tree of values.
std::string list_directory_text(const util::RootedFolder& dir);
// The same listing as a value.
nlohmann::json list_directory(const util::RootedFolder& dir);
nlohmann::json list_directory(const std::filesystem::path& dir);

// Folders before files, then by the Unicode lower-case form of "name" compared byte by byte; <0, 0 or >0.
int compare_listing_entries(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace tessary::files
