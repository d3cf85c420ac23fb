#pragma once
// Opens links and paths with the desktop's default handler. The target travels as one argument of xdg-open,
// never through a shell. The source can be replaced (tests inject fakes).

#include <functional>
#include <optional>
#include <string>

#include "util/result.h"

namespace tessary::platform {

using Opener = std::function<Result<void>(const std::string& target)>;

// Starts the default handler for `target` (a URL or an absolute path) and returns without waiting for it.
// Refuses an empty target, one with a NUL byte and one that xdg-open would read as an option ("-…").
// Error: "open: <cause>".
// A Windows network path ("\\host\share\sub") is handed to xdg-open as the address the desktop's file
// manager understands, "smb://host/share/sub".
Result<void> open_with_default_handler(const std::string& target);

// "\\host\share\sub" or "smb://host/share/sub" -> "smb://host/share/sub" (components percent-encoded); none
// for anything else, for a blank host and for a host that holds a user, a port or a query.
std::optional<std::string> smb_uri(const std::string& unc);

#ifdef TESSARY_TEST_SEAMS
// Replaces the handler for tests; passing an empty function restores xdg-open. Not in the shipped node.
void set_opener_source(Opener source);
#endif

}  // namespace tessary::platform
