#pragma once
// Log lines go to the standard error stream, one whole line per write.

#include <string_view>

namespace tessary::util {

// Writes "[Tessary] <text>".
void log_line(std::string_view text);
// Writes a line with another prefix, such as "[updater] ".
void log_prefixed(std::string_view prefix, std::string_view text);

}  // namespace tessary::util
