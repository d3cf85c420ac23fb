#pragma once
// Large trees of small files for tests and benchmarks of backups at scale.

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace tessary::test {

// `count` files holding `bytes` in folders of a thousand below `root` (d0000/f0000000.txt, ...), written through
// folder descriptors so that millions take a minute or two; false when one could not be written.
bool write_many_files(const std::filesystem::path& root, std::size_t count, std::string_view bytes = {});

}  // namespace tessary::test
