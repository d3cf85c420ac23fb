#pragma once
// Calls the router in-process with any caller address, headers and body.

#include <initializer_list>
#include <string>
#include <utility>

#include "multipart_form.h"
#include "server/http_types.h"
#include "server/router.h"

namespace tessary::test {

struct Call {
  std::string method = "GET";
  std::string target = "/";
  std::string peer = "127.0.0.1";
  std::vector<std::pair<std::string, std::string>> headers;  // Host defaults to the node's own
  std::string body;
};

server::HttpRequest make_request(const Call& call, std::uint16_t port = 8080);
// The whole body of a response, streamed or not.
std::string body_of(const server::HttpResponse& response);

// Shorthand: a JSON body posted from this device's own UI.
Call post_json(std::string target, std::string body, std::string peer = "127.0.0.1");
// Shorthand: a multipart form of those fields, in that order.
Call post_form(std::string target, const std::vector<FormField>& fields, std::string peer = "127.0.0.1");

}  // namespace tessary::test
