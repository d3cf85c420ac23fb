#include "app/server_start.h"

#include <fmt/format.h>

#include <memory>
#include <string>

#include "app/background_tasks.h"
#include "app/routes.h"
#include "config/settings.h"
#include "server/http_server.h"
#include "server/web_root.h"
#include "util/log.h"

namespace tessary::app {

void run_http_server() {
  const std::string bind_text = config::bind_address();
  static BackgroundTasks tasks;  // they live as long as the process
  BackgroundTasks::install_hooks();
  auto router = std::shared_ptr<server::Router>(build_router(server::resolve_web_root()));
  server::HttpServer server(router);
  if (auto bound = server.bind(bind_text); !bound) {
    util::log_line(fmt::format("failed to bind {}: {}", bind_text, bound.error()));
    return;
  }
  util::log_line(fmt::format("web server listening on http://{}", bind_text));
  // Only now: their first steps (the account server's key, which opens the HTTP client library) need not hold up
  // the listener, and without a listener there is nothing for them to do.
  tasks.start_all();
  if (!server.serve()) util::log_line("server error: the listener failed");
  tasks.stop_all();
}

}  // namespace tessary::app
