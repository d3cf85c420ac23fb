#pragma once
// Outgoing HTTP over libcurl: total and connect time-outs, no redirects, no proxies, capped or streamed
// response bodies, bodies sent from memory or streamed from a file.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace tessary::util {

inline constexpr const char* kUserAgent = "Tessary/1.0";

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct MultipartPart {
  std::string name;
  std::string data;                 // used when `file` is empty
  std::filesystem::path file;       // streamed from disk
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  std::string body;
  std::filesystem::path body_file;   // when set, the body is streamed from this file
  std::vector<MultipartPart> multipart;  // when not empty, a multipart/form-data body
  std::chrono::milliseconds timeout{15000};
  std::chrono::milliseconds connect_timeout{0};  // 0: bounded by `timeout` only
  std::optional<std::string> user_agent;         // none: no User-Agent header at all
  std::size_t max_response_bytes = 64u << 20;
  // When set, the body is handed over in pieces instead of being kept; returning false aborts the transfer.
  std::function<bool(std::string_view)> on_body;
};

struct HttpResponse {
  long status = 0;
  HeaderList headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const;  // case-insensitive, first match
};

// One blocking request. Any HTTP status is a response; only transport failures are errors.
Result<HttpResponse> http_request(const HttpRequest& request);

}  // namespace tessary::util
