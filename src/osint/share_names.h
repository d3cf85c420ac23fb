#pragma once
// Share names, drive letters and the texts shared by every backend of the operating-system integration.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::osint {

// The share name for a folder: ' ', '/' and '\' become '_', then only letters and digits (any script), '-' and
// '_' are kept, at most 80 of them; when nothing is left, "Share_" and the first 8 characters of the folder id.
std::string smb_share_name_for(std::string_view name, std::string_view folder_id);

// 1 to 80 characters, each a letter or digit (any script), '-' or '_'. Every name that reaches a command passes
// this test first.
bool is_share_name_form(std::string_view name);

// "\\host\share".
std::string unc_path(std::string_view host, std::string_view share);

// One line of a host listing: after trimming, two backslashes and the host name up to the next white space.
std::optional<std::string> parse_net_view_host(std::string_view line);

// Sorted byte-wise, each name once.
std::vector<std::string> sorted_unique(std::vector<std::string> names);

// Lines split at LF, a CR before the LF dropped.
std::vector<std::string> split_lines(std::string_view text);

// The letters tried, in order, when a mapping names none.
inline constexpr std::string_view DRIVE_LETTER_CANDIDATES = "ZYXWVUTSRQPONMLKJIHGF";

// The letter a mapping asked for: the first character of the trimmed text, 'a'..'z' upper-cased; none when
// blank.
std::optional<std::string> requested_drive_letter(const std::optional<std::string>& letter);

inline constexpr const char* NO_APPROVAL_TEXT =
    "Couldn't create the network share \u2014 no administrator approval was received. Click Share again and "
    "choose Yes on the Windows prompt.";
inline constexpr const char* SIGN_IN_FIRST_TEXT =
    "This device needs a sign-in first. Click Open and enter its username and password when Windows asks \u2014 "
    "then Map will reuse that sign-in.";
inline constexpr const char* NO_FREE_LETTER_TEXT = "No free drive letter is available.";
inline constexpr const char* PRIVATE_WITHOUT_USER_TEXT =
    "Couldn't create the network share: no user is known to grant a private share to.";
inline constexpr const char* SHARE_NAME_INVALID_TEXT = "Share name required";

}  // namespace tessary::osint
