#pragma once
// Builds multipart/form-data bodies for upload tests.

#include <optional>
#include <string>
#include <vector>

namespace tessary::test {

struct FormField {
  std::string name;
  std::optional<std::string> filename;  // a file part when set
  std::string content;
};

inline constexpr const char* TEST_BOUNDARY = "tessary-test-boundary-7d1f";

inline std::string multipart_content_type() { return std::string("multipart/form-data; boundary=") + TEST_BOUNDARY; }

// The fields in order; file names are written as quoted strings with '"' and '\' escaped.
inline std::string multipart_form(const std::vector<FormField>& fields) {
  auto quoted = [](const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  };
  std::string body;
  for (const auto& f : fields) {
    body += std::string("--") + TEST_BOUNDARY + "\r\n";
    body += "Content-Disposition: form-data; name=" + quoted(f.name);
    if (f.filename) body += "; filename=" + quoted(*f.filename);
    body += "\r\n";
    if (f.filename) body += "Content-Type: application/octet-stream\r\n";
    body += "\r\n" + f.content + "\r\n";
  }
  body += std::string("--") + TEST_BOUNDARY + "--\r\n";
  return body;
}

}  // namespace tessary::test
