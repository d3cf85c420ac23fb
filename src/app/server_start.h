#pragma once
// The server start: background tasks, router, bind, serve.

namespace tessary::app {

// The whole server start of the node: starts the background tasks, builds the router, binds `bind_address()`
// and serves until the process ends. Returns only after a bind or serve failure (it has logged it).
void run_http_server();

}  // namespace tessary::app
