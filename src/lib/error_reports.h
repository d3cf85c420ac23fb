#pragma once
// Short error reports to the account server: crashes of the program itself and errors the web UI catches.
// Fire-and-forget: each report travels on a short-lived thread of its own and its outcome is not looked at.

#include <chrono>
#include <exception>
#include <functional>
#include <nlohmann/json.hpp>
#include <source_location>
#include <string>
#include <string_view>

#include "util/result.h"

namespace tessary::lib {

inline constexpr std::size_t ERROR_MESSAGE_LIMIT = 2000;
inline constexpr std::size_t ERROR_STACK_LIMIT = 8000;
inline constexpr std::size_t ERROR_ROUTE_LIMIT = 300;
inline constexpr std::chrono::seconds ERROR_REPORT_TIMEOUT{4};
// Reports beyond this many in flight are dropped, so a crash loop cannot exhaust threads.
inline constexpr int MAX_REPORTS_IN_FLIGHT = 16;

struct ErrorReport {
  std::string app_version, kind, level, message, os_version, platform, route, source, stack;
  nlohmann::json to_json() const;  // the nine members, keys in ascending byte order
};

ErrorReport make_error_report(std::string_view source, std::string_view kind, std::string_view message,
                              std::string_view stack, std::string_view route);

void report_error(std::string_view source, std::string_view kind, std::string_view message, std::string_view stack,
                  std::string_view route);
void error_report_thread(std::string base_url, ErrorReport report);
Result<void> post_error_report(const std::string& base_url, const ErrorReport& report);

// Reports one crash: `message` is the exception's text ("panic" when it has none).
void report_panic(std::string_view message, const std::source_location& where);
// The message of a caught exception, as report_panic wants it.
std::string panic_message(const std::exception_ptr& e);

// Reports an exception caught at a thread entry or request dispatch, then lets the caller go on.
void report_exception(const std::exception_ptr& e, const std::source_location& where = std::source_location::current());

// Runs `body`, reporting any exception it throws instead of letting it end the process.
void run_guarded(const std::function<void()>& body,
                 const std::source_location& where = std::source_location::current());

// Reports uncaught exceptions (std::terminate) before the previous handler ends the process.
void install_panic_hook();

// Reports currently on their way (tests wait on this).
int reports_in_flight();

}  // namespace tessary::lib
