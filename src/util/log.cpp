/*
 * Joins prefix, text and newline into one buffer and hands it to standard error.
 */
#include "util/log.h"

#include <unistd.h>

#include <string>

namespace tessary::util {

void log_prefixed(std::string_view prefix, std::string_view text) {
  std::string line;
  line.reserve(prefix.size() + text.size() + 1);
  line.append(prefix).append(text).push_back('\n');
  // One write call keeps lines from different threads whole.
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    // An error or a zero return drops the rest of the line; the caller is not told.
    if (n <= 0) return;
    // After a short write of 10 out of 25 bytes, the next pass offers the other 15.
    done += static_cast<std::size_t>(n);
  }
}

void log_line(std::string_view text) { log_prefixed("[Tessary] ", text); }

}  // namespace tessary::util
