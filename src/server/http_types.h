#pragma once
// The request and response as the router and the handlers see them, independent of the HTTP transport.

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"
#include "util/unique_fd.h"

namespace tessary::server {

// Header fields in arrival order; names compare without regard to ASCII case.
class Headers {
 public:
  void add(std::string name, std::string value);
  // Replaces every field of that name with one field.
  void set(const std::string& name, std::string value);
  void remove(std::string_view name);
  std::optional<std::string> get(std::string_view name) const;  // the first field of that name
  std::vector<std::string> get_all(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// The remote end of the request's TCP connection.
struct PeerAddress {
  std::string ip;  // textual form as accepted: "127.0.0.1", "::1", "::ffff:127.0.0.1", "192.168.1.20"
  int port = 0;
};

// An address of 127.0.0.0/8 or ::1 (this machine's loopback).
bool is_loopback_ip(const std::string& ip);

// Reads a request body piece by piece. `read` hands every chunk to `sink` until the body ends; a sink that
// returns false stops the reading. Returns an error text when the transport fails before the end.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual Result<void> read(const std::function<bool(std::string_view)>& sink) = 0;
  // The declared length, when the request has one.
  virtual std::optional<std::uint64_t> length() const { return std::nullopt; }
  // Whether `read` has been called (an unread body must not be mistaken for the next request).
  virtual bool consumed() const = 0;
};

// A body kept in memory (tests, and the transports that buffer).
class StringBody : public BodySource {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  Result<void> read(const std::function<bool(std::string_view)>& sink) override;
  std::optional<std::uint64_t> length() const override { return data_.size(); }
  bool consumed() const override { return consumed_; }

 private:
  std::string data_;
  bool consumed_ = false;
};

struct HttpRequest {
  std::string method;  // upper case as sent
  std::string target;  // the raw request target: path and query, undecoded
  Headers headers;
  PeerAddress peer;
  std::shared_ptr<BodySource> body;  // never null once the request reaches the router
  // Set by the transport: whether the caller has closed or reset its connection. A long handler (an archive
  // being built, a relay) asks through client_gone() and stops.
  std::function<bool()> connection_closed;

  bool client_gone() const { return connection_closed && connection_closed(); }

  // The raw path (before '?') and the raw query (after the first '?'; none when there is no '?').
  std::string_view path() const;
  std::optional<std::string_view> query() const;
};

// Bytes `offset` .. `offset + length` of an open regular file.
struct FileSpan {
  std::shared_ptr<const util::UniqueFd> file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// The rest of a body that comes from another connection: `prefix` (bytes that arrived already), then `length`
// bytes read from `socket` (non-blocking), all before `deadline`.
struct SocketSpan {
  std::string prefix;
  std::shared_ptr<const util::UniqueFd> socket;
  std::uint64_t length = 0;
  std::chrono::steady_clock::time_point deadline;
};

// A response body produced on demand, for files and archives: `write` is called until the body ends and
// gets a sink that returns false when the client has gone.
struct StreamBody {
  std::optional<std::uint64_t> length;  // none: sent chunked
  std::function<bool(const std::function<bool(std::string_view)>& sink)> write;
  // Set when `write` sends exactly these bytes of a file (and `length` is theirs): a transport may then send them
  // from the file itself instead of calling `write`. The body is kept until the transfer ends either way, so
  // whatever `write` holds lives as long. A wrapper of `write` that changes the bytes must reset this.
  std::optional<FileSpan> file{};
  // Set when `write` relays a body that arrives on another connection (and `length` is its whole): a transport
  // may take that connection (once) and move the bytes itself instead of calling `write`. Taking it may fail
  // (none), and `write` then sends the body as usual. A wrapper of `write` must reset this too.
  std::function<std::optional<SocketSpan>()> take_socket{};
};

struct HttpResponse {
  int status = 200;
  Headers headers;
  std::string body;
  std::optional<StreamBody> stream;  // when set, replaces `body`
};

// A JSON answer: the compact text, "application/json".
HttpResponse json_response(const nlohmann::json& value, int status = 200);
// A JSON answer whose compact text was written beforehand (util/json_writer), "application/json".
HttpResponse json_text_response(std::string text, int status = 200);
// A refusal before the handler runs: "text/plain; charset=utf-8".
HttpResponse text_response(int status, std::string text);
HttpResponse empty_response(int status);

}  // namespace tessary::server
