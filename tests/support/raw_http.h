#pragma once
// HTTP over a plain socket, for requests whose target must reach the node byte for byte (no client library
// normalising or re-encoding it), and a node served in-process on a real loopback port.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "server/http_server.h"
#include "server/router.h"

namespace tessary::test {

struct RawResponse {
  int status = 0;    // 0: no answer
  std::string head;  // status line and header fields
  std::string body;  // as sent (chunked bodies are not decoded)
};

// A connected socket to 127.0.0.1:port whose receives time out after 10 s; -1 when it cannot connect.
int raw_connect(std::uint16_t port);
// Sends all of `text` (stops quietly when the peer is gone).
void raw_send(int fd, const std::string& text);
// Reads until `done` holds for what arrived, the peer closes, or nothing comes for the socket's time-out.
std::string raw_receive_until(int fd, const std::function<bool(const std::string&)>& done);
// The status line and header fields of the next answer (what follows them is read but not returned).
std::string raw_receive_head(int fd);

// Sends `request` exactly as given to 127.0.0.1:port and reads until the node closes the connection.
RawResponse raw_exchange(std::uint16_t port, const std::string& request);
// "<method> <target> HTTP/1.1" with Host 127.0.0.1:port and Connection: close.
RawResponse raw_request(std::uint16_t port, const std::string& method, const std::string& target);

// A router served by the real transport on a free port of `host` (which must take 127.0.0.1's callers, e.g.
// 0.0.0.0 to be reached from other hosts as well), stopped when the holder goes.
class ServedRouter {
 public:
  explicit ServedRouter(std::shared_ptr<server::Router> router, server::TransportOptions options = {},
                        const std::string& host = "127.0.0.1");
  ~ServedRouter();
  std::uint16_t port() const { return server_.port(); }

 private:
  server::HttpServer server_;
  std::thread thread_;
};

}  // namespace tessary::test
