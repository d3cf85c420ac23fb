/*
 * Turns exceptions and crashes into JSON reports and posts them from detached threads. run_guarded
 * catches, report_exception logs, report_panic adds the source position, and report_error takes a
 * slot and starts the thread that ends in post_error_report. The counter in_flight is shared by
 * all of them: it caps the threads and lets a dying process wait for reports still under way.
 * Exceptions nobody catches enter through on_terminate once install_panic_hook has run.
 */
#include "lib/error_reports.h"

#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "config/settings.h"
#include "lib/version.h"
#include "util/http_client.h"
#include "util/log.h"
#include "util/text.h"

namespace tessary::lib {

namespace {

// Raised before a thread is started and lowered once on each way out: over the cap, thread
// refused, or report finished.
std::atomic<int> in_flight{0};
std::terminate_handler previous_terminate = nullptr;

void on_terminate() {
  static std::atomic<bool> reporting{false};
  // Only the first terminate reports. A second one, from another thread or from the reporting
  // itself, goes straight to the previous handler.
  if (!reporting.exchange(true)) {
    // Null when std::terminate was called with no exception active, such as by destroying a
    // joinable std::thread.
    const std::exception_ptr e = std::current_exception();
    report_panic(e ? panic_message(e) : "panic", std::source_location::current());
    // Give the report a moment to leave before the process ends.
    for (int i = 0; i < 20 && in_flight.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (previous_terminate != nullptr) previous_terminate();
  std::abort();
}

}  // namespace

nlohmann::json ErrorReport::to_json() const {
  return nlohmann::json{{"app_version", app_version},
                        {"kind", kind},
                        {"level", level},
                        {"message", message},
                        {"os_version", os_version},
                        {"platform", platform},
                        {"route", route},
                        {"source", source},
                        {"stack", stack}};
}

ErrorReport make_error_report(std::string_view source, std::string_view kind, std::string_view message,
                              std::string_view stack, std::string_view route) {
  ErrorReport r;
  r.app_version = APP_VERSION;
  r.kind = std::string(kind);
  r.level = kind == "panic" ? "fatal" : "error";
  r.message = util::truncate_chars(message, ERROR_MESSAGE_LIMIT);
  r.os_version = "windows";
  r.platform = "windows";
  r.route = util::truncate_chars(route, ERROR_ROUTE_LIMIT);
  r.source = std::string(source);
  r.stack = util::truncate_chars(stack, ERROR_STACK_LIMIT);
  return r;
}

Result<void> post_error_report(const std::string& base_url, const ErrorReport& report) {
  util::HttpRequest request;
  request.method = "POST";
  request.url = base_url + "/api/telemetry/error";
  request.headers = {{"Content-Type", "application/json"}};
  // With the default strict handler dump throws on invalid UTF-8, and exception texts can hold any
  // bytes; replace puts U+FFFD in their place.
  request.body = report.to_json().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  request.timeout = ERROR_REPORT_TIMEOUT;
  request.max_response_bytes = 64 * 1024;
  auto response = util::http_request(request);
  // Only a failed request is an error here; the status of a response is not looked at.
  if (!response) return error(response.error());
  return ok();
}

void error_report_thread(std::string base_url, ErrorReport report) { (void)post_error_report(base_url, report); }

void report_error(std::string_view source, std::string_view kind, std::string_view message, std::string_view stack,
                  std::string_view route) {
  // Everything is copied on the caller's thread, so the views need not outlive this call, and
  // before a slot is taken, so an exception here leaves the counter right.
  std::string base_url = config::account_server_url();
  ErrorReport report = make_error_report(source, kind, message, stack, route);
  // fetch_add returns the count before this report: 15 takes the sixteenth and last slot, 16 is
  // over the cap and is undone.
  if (in_flight.fetch_add(1) >= MAX_REPORTS_IN_FLIGHT) {
    in_flight.fetch_sub(1);
    return;
  }
  try {
    std::thread([base_url = std::move(base_url), report = std::move(report)]() mutable {
      // An exception leaving the thread would end the process through std::terminate; swallowing
      // it also makes sure the slot is given back.
      try {
        error_report_thread(std::move(base_url), std::move(report));
      } catch (...) {
      }
      in_flight.fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    in_flight.fetch_sub(1);  // the system refused the thread: the report is dropped
  }
}

std::string panic_message(const std::exception_ptr& e) {
  try {
    // The pointer must not be null, which is why on_terminate tests it first. Rethrowing is the
    // way to get at the exception's type.
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s != nullptr ? std::string(s) : std::string("panic");
  } catch (...) {
    return "panic";
  }
}

void report_panic(std::string_view message, const std::source_location& where) {
  const std::string stack = fmt::format("panicked at {}:{}:{}", where.file_name(), where.line(), where.column());
  report_error("desktop", "panic", message, stack, "");
}

void report_exception(const std::exception_ptr& e, const std::source_location& where) {
  const std::string message = panic_message(e);
  // Logged first, so the text is kept locally even when the report is dropped.
  util::log_line(fmt::format("internal error: {}", message));
  report_panic(message, where);
}

void run_guarded(const std::function<void()>& body, const std::source_location& where) {
  try {
    body();
  } catch (...) {
    report_exception(std::current_exception(), where);
  }
}

void install_panic_hook() {
  static std::atomic<bool> installed{false};
  // A second installation would store on_terminate as its own previous handler, and it would then
  // call itself without end.
  if (installed.exchange(true)) return;
  previous_terminate = std::set_terminate(on_terminate);
}

int reports_in_flight() { return in_flight.load(); }

}  // namespace tessary::lib
