#pragma once
// The server start: router, bind, background tasks, serve.

namespace tessary::app {

// The whole server start of the node: builds the router, binds `bind_address()`, starts the background tasks
// and serves until the process ends. Returns only after a bind or serve failure (it has logged it).
void run_http_server();

}  // namespace tessary::app
