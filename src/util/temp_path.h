#pragma once
// A private temporary file or folder, removed (with everything in it) when its holder goes.

#include <filesystem>
#include <string_view>

#include "util/result.h"

namespace tessary::util {

class TempPath {
 public:
  // A new empty file in `dir` (made private first), named from `prefix` and a random suffix.
  static Result<TempPath> file(const std::filesystem::path& dir, std::string_view prefix);
  // A new empty folder in `dir` (made private first), named from `prefix` and a random suffix.
  static Result<TempPath> folder(const std::filesystem::path& dir, std::string_view prefix);

  TempPath(TempPath&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TempPath& operator=(TempPath&&) = delete;
  ~TempPath();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempPath(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace tessary::util
