#pragma once
// Outgoing HTTP over libcurl: total and connect time-outs, no redirects, no proxies, capped or streamed
// response bodies, bodies sent from memory or streamed from a file.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"
#include "util/unique_fd.h"

namespace tessary::util {

inline constexpr const char* USER_AGENT = "Tessary/1.0";

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct MultipartPart {
  std::string name;
  std::string data;            // used when `file` is empty
  std::filesystem::path file;  // streamed from disk
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  // When set (and `file` is empty), the content is pulled from here instead: bytes written into the buffer, 0 at
  // the end, -1 to abort. `size` is then the declared length of the part.
  std::function<long(char*, std::size_t)> reader;
  std::uint64_t size = 0;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  std::string body;
  std::filesystem::path body_file;       // when set, the body is streamed from this file
  std::vector<MultipartPart> multipart;  // when not empty, a multipart/form-data body
  // Part names and file names with '"' and '\' escaped by a backslash (as this system's form reader takes
  // them back) instead of '"' written as "%22".
  bool multipart_backslash_escape = false;
  std::chrono::milliseconds timeout{15000};
  std::chrono::milliseconds connect_timeout{0};  // 0: bounded by `timeout` only
  std::optional<std::string> user_agent;         // none: no User-Agent header at all
  std::size_t max_response_bytes = 64u << 20;
  // A body over `max_response_bytes` is an error; with this set, the reply comes back instead (its status
  // and headers whole, its body cut at the cap and `body_cut` set), for callers whom the status tells enough.
  bool cut_long_bodies = false;
  // When set, the body is handed over in pieces instead of being kept; returning false aborts the transfer.
  std::function<bool(std::string_view)> on_body;
  // A stop requested here breaks the transfer off within about a second, with the error "stopped".
  std::stop_token stop;
};

struct HttpResponse {
  long status = 0;
  HeaderList headers;
  std::string body;
  bool body_cut = false;  // the body went past the request's cap and holds only its first bytes
  std::optional<std::string> header(std::string_view name) const;  // case-insensitive, first match
};

// One blocking request. Any HTTP status is a response; only transport failures are errors.
Result<HttpResponse> http_request(const HttpRequest& request);

// A request whose reply is taken in two steps: the status and headers, then the body, pulled by the caller at
// its own pace. The transfer waits while the caller holds a buffer's worth unread, so a body of any size
// passes through with bounded memory. `on_body` and `max_response_bytes` of the request are not used.
class HttpStream {
 public:
  ~HttpStream();
  HttpStream(const HttpStream&) = delete;
  HttpStream& operator=(const HttpStream&) = delete;

  long status() const;
  const HeaderList& headers() const;
  std::optional<std::string> header(std::string_view name) const;  // case-insensitive, first match

  // Hands the body to `sink` piece by piece as it arrives, until it ends. An error when the body does not
  // arrive whole (the connection breaks, it is shorter than announced, the time-out strikes) or when `sink`
  // returns false. The body can be read once.
  Result<void> read_body(const std::function<bool(std::string_view)>& sink);
  // The whole body; more than `limit` bytes is an error.
  Result<std::string> read_all(std::size_t limit);

  // The rest of a body of `total` bytes (its announced length), taken from the transfer so the caller reads it
  // from the connection itself: what had arrived already, then the connection, non-blocking, with the bytes
  // still to come on it. The transfer is over then (the body counts as read). None, and nothing changed, when
  // the body cannot be taken: it is not length-framed as `total`, it was read or has arrived whole already.
  struct TakenBody {
    std::string arrived;
    std::shared_ptr<UniqueFd> connection;
    std::uint64_t left = 0;
    std::chrono::steady_clock::time_point deadline;  // the request's time-out
  };
  std::optional<TakenBody> take_body(std::uint64_t total);

  struct Impl;

 private:
  explicit HttpStream(std::unique_ptr<Impl> impl);
  friend Result<std::unique_ptr<HttpStream>> open_http_stream(const HttpRequest& request);
  friend class HttpUpload;
  std::unique_ptr<Impl> impl_;
};

// Sends the request and waits for the reply's status and headers. An error only when the transfer fails
// before they arrive (no connection, refused, time-out, bad URL).
Result<std::unique_ptr<HttpStream>> open_http_stream(const HttpRequest& request);

// A request whose body is written while it is sent (chunked), for a body that arrives from elsewhere at its own
// pace: each write returns once the transport has taken the piece, so nothing beyond that piece is held and a
// slow receiver slows the writer down. The request's own body fields are not used.
class HttpUpload {
 public:
  ~HttpUpload();  // a body not finished is broken off (see abort)
  HttpUpload(const HttpUpload&) = delete;
  HttpUpload& operator=(const HttpUpload&) = delete;

  // Sends one piece of the body. False when the transfer no longer takes it: the receiver has answered with a
  // refusal (status 300 or more) before the body's end, or the transfer failed; `finish` then tells which.
  bool write(std::string_view piece);
  // Ends the body (unless the receiver has refused it already) and waits for the reply's status and headers.
  // An error when the transfer failed before they came. Once only, and not after `abort`.
  Result<std::unique_ptr<HttpStream>> finish();
  // Breaks the request off: the connection is closed without the body's end, so the receiver sees a body that
  // was cut rather than one that ended.
  void abort();

 private:
  explicit HttpUpload(std::unique_ptr<HttpStream::Impl> impl);
  friend Result<std::unique_ptr<HttpUpload>> open_http_upload(const HttpRequest& request);
  std::unique_ptr<HttpStream::Impl> impl_;
};

// Starts the request (the connection opens with the first write). An error only when it cannot be set up.
Result<std::unique_ptr<HttpUpload>> open_http_upload(const HttpRequest& request);

}  // namespace tessary::util
