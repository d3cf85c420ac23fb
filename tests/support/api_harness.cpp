/*
 * Turns a Call into a request the router can handle without a socket, and reads the answer back as
 * one string. The post helpers only fill in a Call; make_request converts it, and body_of hides
 * whether the response was streamed.
 */
#include "api_harness.h"

#include "util/text.h"

namespace tessary::test {

server::HttpRequest make_request(const Call& call, std::uint16_t port) {
  server::HttpRequest r;
  r.method = call.method;
  r.target = call.target;
  r.peer = server::PeerAddress{call.peer, 50000};
  bool has_host = false;
  for (const auto& [k, v] : call.headers) {
    r.headers.add(k, v);
    has_host = has_host || util::iequals_ascii(k, "host");
  }
  if (!has_host) r.headers.add("Host", "127.0.0.1:" + std::to_string(port));
  r.body = std::make_shared<server::StringBody>(call.body);
  return r;
}

std::string body_of(const server::HttpResponse& response) {
  // When a stream is set, the body field is ignored.
  if (!response.stream) return response.body;
  std::string out;
  response.stream->write([&](std::string_view chunk) {
    out.append(chunk);
    return true;
  });
  return out;
}

Call post_json(std::string target, std::string body, std::string peer) {
  Call c;
  c.method = "POST";
  c.target = std::move(target);
  c.peer = std::move(peer);
  c.headers = {{"Content-Type", "application/json"}};
  c.body = std::move(body);
  return c;
}

Call post_form(std::string target, const std::vector<FormField>& fields, std::string peer) {
  Call c;
  c.method = "POST";
  c.target = std::move(target);
  c.peer = std::move(peer);
  c.headers = {{"Content-Type", multipart_content_type()}};
  c.body = multipart_form(fields);
  return c;
}

}  // namespace tessary::test
