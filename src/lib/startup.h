#pragma once
// The start-up sequence, in this order: crash hook, webview cache reset, the server thread, the readiness
// probe, then the window shell (or, without a display, the server alone until SIGINT/SIGTERM).

#include <chrono>
#include <functional>
#include <string>

namespace tessary::lib {

inline constexpr int READY_PROBE_ATTEMPTS = 100;
inline constexpr std::chrono::milliseconds READY_PROBE_PAUSE{50};
inline constexpr const char* READY_WARNING = "warning: web server not ready after wait window";

// The whole program. Never returns: the process ends with 0 after "Quit", the window closing or (server-only)
// SIGINT/SIGTERM, and with 101 after a fatal start-up failure.
[[noreturn]] int run_application(int argc, char** argv);

// "127.0.0.1:" and TESSARY_PORT exactly as set (when it is valid UTF-8), else "127.0.0.1:8080".
std::string readiness_address();

// One attempt: resolves "host:port" and connects to each resolved address in turn; true on the first
// connection that succeeds (closed at once, nothing sent). A text that is not a host and port fails.
bool probe_connect(const std::string& address);

// Up to `attempts` probe_connect attempts, calling `pause` after each failed one (also after the last). After
// the last failure writes READY_WARNING and goes on. True when the server accepted a connection.
bool wait_for_server_ready(const std::string& address, int attempts, const std::function<void()>& pause);
// With READY_PROBE_ATTEMPTS and READY_PROBE_PAUSE on readiness_address().
bool wait_for_server_ready();

// Starts `body` on a detached thread of its own; a crash in it is reported and ends only that thread.
// Throws std::system_error when the thread cannot be started.
void start_server_thread(std::function<void()> body);

}  // namespace tessary::lib
