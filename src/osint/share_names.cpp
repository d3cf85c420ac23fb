/*
 * Turns folder names, host listings and drive-letter input into the forms the backends use. One
 * character rule serves both the function that makes a share name and the one that checks it, so
 * the two agree on what a name may hold. The functions keep no state between calls and hand back
 * their own copies. "No result" is an empty optional, so callers can tell it from an empty text.
 */
#include "osint/share_names.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "util/text.h"

namespace tessary::osint {

namespace {

// U+FFFD is refused outright, whatever the letter test says of it.
bool is_name_char(char32_t c) { return c == '-' || c == '_' || (c != 0xFFFD && util::is_letter_or_digit(c)); }

}  // namespace

std::string smb_share_name_for(std::string_view name, std::string_view folder_id) {
  std::string out;
  std::size_t kept = 0;
  // The limit counts kept characters, not bytes or input length, so dropped ones cost nothing: "My
  // Docs (2)" gives "My_Docs_2".
  for (std::size_t pos = 0; pos < name.size() && kept < 80;) {
    const std::size_t start = pos;
    char32_t c = util::decode_utf8(name, pos);
    if (c == ' ' || c == '/' || c == '\\') c = '_';
    if (!is_name_char(c)) continue;
    if (c == '_')
      out += '_';
    else
      out.append(name.substr(start, pos - start));
    ++kept;
  }
  // A name of blanks alone becomes underscores and is kept; the fallback needs every character to
  // have been dropped.
  if (!out.empty()) return out;
  return "Share_" + util::truncate_chars(folder_id, 8);
}

bool is_share_name_form(std::string_view name) {
  if (name.empty() || !util::is_valid_utf8(name)) return false;
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < name.size();) {
    if (!is_name_char(util::decode_utf8(name, pos))) return false;
    if (++count > 80) return false;
  }
  return true;
}

std::string unc_path(std::string_view host, std::string_view share) {
  return "\\\\" + std::string(host) + "\\" + std::string(share);
}

std::optional<std::string> parse_net_view_host(std::string_view line) {
  line = util::trim_unicode(line);
  if (line.substr(0, 2) != "\\\\") return std::nullopt;
  const std::string rest = std::string(line.substr(2));
  // The first piece up to Unicode white space.
  std::size_t pos = 0, end = 0;
  while (pos < rest.size()) {
    const std::size_t start = pos;
    const char32_t c = util::decode_utf8(rest, pos);
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE)) {
      end = start;
      break;
    }
    end = pos;
  }
  // Nothing stood between the backslashes and the first white space, so there is no host.
  if (end == 0) return std::nullopt;
  return rest.substr(0, end);
}

std::vector<std::string> sorted_unique(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The <= lets a text ending in LF yield a last empty line, and an empty text one empty line, so
  // the result has at least one element.
  while (start <= text.size()) {
    const auto nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::optional<std::string> requested_drive_letter(const std::optional<std::string>& letter) {
  if (!letter) return std::nullopt;
  const std::string_view trimmed = util::trim_unicode(*letter);
  if (trimmed.empty()) return std::nullopt;
  std::size_t pos = 0;
  // Only the end of the first character is wanted, so " z:" gives "Z" and a multi-byte character
  // stays whole.
  util::decode_utf8(trimmed, pos);
  std::string first(trimmed.substr(0, pos));
  if (first.size() == 1 && first[0] >= 'a' && first[0] <= 'z') first[0] = static_cast<char>(first[0] - 'a' + 'A');
  return first;
}

}  // namespace tessary::osint
