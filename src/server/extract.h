#pragma once
// The readers that run before a handler: query records, JSON bodies, multipart and raw bodies. Each either
// stores what it read in the context or gives the refusal that ends the request.

#include <string>

#include "server/query_records.h"
#include "server/request_body.h"
#include "server/route_context.h"

namespace tessary::server {

// Reads the whole body up to `limit` bytes. Error: a refusal (400 transport failure, 413 too large).
Result<std::string, HttpResponse> read_whole_body(const HttpRequest& request, std::size_t limit);

template <class T>
Extractor query_record() {
  return [](RequestContext& ctx) -> std::optional<HttpResponse> {
    auto decoded = decode_query<T>(ctx.request.query());
    if (!decoded) return text_response(400, "Failed to deserialize query string: " + decoded.error());
    ctx.query = std::move(decoded.value());
    return std::nullopt;
  };
}

// Content type, then the bytes, then the JSON: the first that fails decides the refusal.
std::optional<HttpResponse> json_preamble(RequestContext& ctx, std::string& bytes);
HttpResponse body_decode_refusal(const BodyDecodeError& e);

template <class T>
Extractor json_body() {
  return [](RequestContext& ctx) -> std::optional<HttpResponse> {
    std::string bytes;
    if (auto refusal = json_preamble(ctx, bytes)) return refusal;
    auto decoded = decode_request_body<T>(bytes);
    if (!decoded) return body_decode_refusal(decoded.error());
    ctx.body = std::move(*decoded);
    return std::nullopt;
  };
}

// Any well-formed JSON document; the handler gets an nlohmann::json.
Extractor any_json_body();
// A multipart/form-data body with a boundary; the handler reads the parts from the request's body source.
Extractor multipart_body();

// "multipart/form-data; boundary=…" → the boundary, when the content type is one.
std::optional<std::string> multipart_boundary(const std::optional<std::string>& content_type);

}  // namespace tessary::server
