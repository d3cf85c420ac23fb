/*
 * Reads and checks request bodies before a handler runs. An extractor returns no value to let the
 * request go on, or a refusal that ends it. For JSON, json_preamble checks the content type and
 * has read_whole_body collect the bytes; the extractor then decodes them and stores the value in
 * the context. While they are read, bodies from peers outside loopback draw on one shared memory
 * budget.
 */
#include "server/extract.h"

#include <atomic>

#include "server/router.h"
#include "util/text.h"

namespace tessary::server {

namespace {

std::atomic<std::size_t> foreign_buffered{0};

// Bytes of the shared budget held by one body being read; given back when the body is done with.
class BudgetShare {
 public:
  explicit BudgetShare(bool counted) : counted_(counted) {}
  ~BudgetShare() { foreign_buffered -= held_; }
  // Adds first and tests the new total, so two bodies growing at once cannot both take the last
  // free bytes. A refused amount is taken back here and never enters held_, so the destructor
  // returns just what was granted.
  bool grow(std::size_t n) {
    if (!counted_) return true;
    if (foreign_buffered.fetch_add(n) + n > FOREIGN_BUFFERED_BUDGET) {
      foreign_buffered -= n;
      return false;
    }
    held_ += n;
    return true;
  }

 private:
  bool counted_;
  std::size_t held_ = 0;
};

}  // namespace

Result<std::string, HttpResponse> read_whole_body(const HttpRequest& request, std::size_t limit) {
  // A declared length over the limit is refused before any byte is read; a body without one is
  // caught by the count in the sink.
  if (const auto length = request.body->length(); length && *length > limit)
    return text_response(413, "Failed to buffer the request body: length limit exceeded");
  std::string bytes;
  bool too_large = false;
  BudgetShare share(!is_loopback_ip(request.peer.ip));
  auto read = request.body->read([&](std::string_view chunk) {
    const std::size_t needed = bytes.size() + chunk.size();
    if (needed > limit) {
      too_large = true;
      return false;
    }
    if (needed > bytes.capacity()) {
      // The memory the string will take, not just its length, counts against the budget.
      const std::size_t grown = std::min(limit, std::max(needed, bytes.capacity() * 2));
      // With capacity 1000, length 900 and a chunk of 300, needed is 1200, grown is 2000 and the
      // charge is 1000. A limit of 1500 would cut grown to 1500 and the charge to 500.
      if (!share.grow(grown - bytes.capacity())) {
        too_large = true;
        return false;
      }
      bytes.reserve(grown);
    }
    bytes.append(chunk);
    return true;
  });
  // Tested before the read result, because a stop by the sink is a size refusal whatever read
  // returns for it.
  if (too_large) return text_response(413, "Failed to buffer the request body: length limit exceeded");
  if (!read) return text_response(400, "Failed to buffer the request body: " + read.error());
  return bytes;
}

std::optional<HttpResponse> json_preamble(RequestContext& ctx, std::string& bytes) {
  if (!is_json_content_type(ctx.request.headers.get("content-type")))
    return text_response(415, "Expected request with `Content-Type: application/json`");
  auto body = read_whole_body(ctx.request, MAX_BUFFERED_BODY);
  if (!body) return std::move(body.error());
  bytes = std::move(*body);
  return std::nullopt;
}

HttpResponse body_decode_refusal(const BodyDecodeError& e) {
  if (e.kind == BodyDecodeError::Kind::syntax)
    return text_response(400, "Failed to parse the request body as JSON: " + e.text);
  return text_response(422, "Failed to deserialize the JSON body into the target type: " + e.text);
}

Extractor any_json_body() {
  return [](RequestContext& ctx) -> std::optional<HttpResponse> {
    std::string bytes;
    if (auto refusal = json_preamble(ctx, bytes)) return refusal;
    auto decoded = decode_json_value(bytes);
    if (!decoded) return body_decode_refusal(decoded.error());
    ctx.body = std::move(*decoded);
    return std::nullopt;
  };
}

std::optional<std::string> multipart_boundary(const std::optional<std::string>& content_type) {
  if (!content_type) return std::nullopt;
  std::vector<std::string_view> parts;
  std::string_view rest = *content_type;
  for (auto semi = rest.find(';'); semi != std::string_view::npos; semi = rest.find(';')) {
    parts.push_back(rest.substr(0, semi));
    rest.remove_prefix(semi + 1);
  }
  parts.push_back(rest);
  if (!util::iequals_ascii(util::trim_unicode(parts[0]), "multipart/form-data")) return std::nullopt;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const std::string_view param = util::trim_unicode(parts[i]);
    const auto eq = param.find('=');
    if (eq == std::string_view::npos || !util::iequals_ascii(util::trim_unicode(param.substr(0, eq)), "boundary"))
      continue;
    std::string_view value = util::trim_unicode(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // The first boundary parameter decides: an empty value, or one over the 70 characters
    // multipart syntax allows, ends the search with no result.
    if (value.empty() || value.size() > 70) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

Extractor multipart_body() {
  return [](RequestContext& ctx) -> std::optional<HttpResponse> {
    // The boundary is only checked, not stored, and the body stays unread.
    if (!multipart_boundary(ctx.request.headers.get("content-type")))
      return text_response(400, "Invalid `boundary` for `multipart/form-data` request");
    return std::nullopt;
  };
}

}  // namespace tessary::server
