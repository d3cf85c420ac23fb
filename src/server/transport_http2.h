#pragma once
// HTTP/2 on an accepted connection.

#include <memory>
#include <string>

#include "server/transport_internal.h"

namespace tessary::server {

// Serves `socket` (bound to `loop`) as HTTP/2 from here on; `owner` keeps the socket (and its admission) alive. `already_read`
// holds bytes taken off the socket before (the preface, for prior knowledge). For an upgrade from HTTP/1.1,
// `upgrade_settings` is the decoded HTTP2-Settings payload and `upgraded` the request answered on stream 1.
bool start_http2(const std::shared_ptr<Transport::Impl>& transport, EventLoop& loop, tcp::socket& socket,
                 std::shared_ptr<void> owner, const std::string& address, int port, bool loopback,
                 std::string already_read, const std::string* upgrade_settings = nullptr,
                 HttpRequest* upgraded = nullptr);

}  // namespace tessary::server
