/*
 * Checks how error reports are built, cut to size and sent to the account server. The first tests
 * look at the report value alone. The server tests point AUTH_SERVER_URL at a local stub and read
 * what arrives there. Sending goes on in the background after report_error returns, so they wait
 * for the request before looking at it. The last test uses an address where nothing listens and
 * waits until no report is in flight.
 */
#include <gtest/gtest.h>

#include <thread>

#include "account_stub.h"
#include "lib/error_reports.h"
#include "temp_home.h"
#include "util/json_store.h"

using namespace tessary;
using nlohmann::json;

namespace {

std::string repeat(const std::string& unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// Each text is one character over its limit: 2000 for the message, 8000 for the stack and 300 for
// the route. The euro sign takes three bytes, so a cut by bytes would shorten the 6000-byte
// message that has to survive whole.
TEST(ErrorReport, LimitsCountCharacters) {
  auto r = lib::make_error_report("desktop", "TypeError", repeat("a", 2001), repeat("s", 8001), repeat("r", 301));
  EXPECT_EQ(r.message, repeat("a", 2000));
  EXPECT_EQ(r.stack, repeat("s", 8000));
  EXPECT_EQ(r.route, repeat("r", 300));
  const std::string wide = repeat("\xE2\x82\xAC", 2000);  // 2000 characters, 6000 bytes
  r = lib::make_error_report("desktop", "x", wide, repeat("s", 8000), "");
  EXPECT_EQ(r.message, wide);
  EXPECT_EQ(r.stack.size(), 8000u);
  EXPECT_EQ(lib::make_error_report("desktop", "x", repeat("\xE2\x82\xAC", 2001), "", "").message, wide);
}

// Only the exact text "panic" is fatal; other letter case or a trailing blank makes it an ordinary
// error.
TEST(ErrorReport, LevelRule) {
  const std::vector<std::pair<std::string, std::string>> cases = {{"panic", "fatal"},  {"Panic", "error"},
                                                                  {"PANIC", "error"},  {"", "error"},
                                                                  {"panic ", "error"}, {"Error", "error"}};
  for (const auto& [kind, level] : cases) EXPECT_EQ(lib::make_error_report("desktop", kind, "", "", "").level, level);
}

TEST(ErrorReport, PanicMessages) {
  // Throws its argument by value, so the literal arrives as a character pointer. A type that
  // carries no text, such as 42, gives the fixed message "panic".
  auto message_of = [](auto thrown) {
    try {
      throw thrown;
    } catch (...) {
      return lib::panic_message(std::current_exception());
    }
  };
  EXPECT_EQ(message_of(std::runtime_error("boom")), "boom");
  EXPECT_EQ(message_of(std::string("owned")), "owned");
  EXPECT_EQ(message_of("literal"), "literal");
  EXPECT_EQ(message_of(42), "panic");
}

class ErrorReportServer : public ::testing::Test {
 protected:
  test::TempHome home;
  test::AccountStub stub;
  // The added slash checks that joining the base address and the path does not double it.
  void SetUp() override { home.set_env("AUTH_SERVER_URL", stub.base_url() + "/"); }
  json only_report() {
    EXPECT_TRUE(stub.wait_for("POST", "/api/telemetry/error", 1));
    const auto got = stub.requests_to("POST", "/api/telemetry/error");
    EXPECT_EQ(got.size(), 1u);
    // Indexing an empty vector is undefined. The checks above have already failed the test, so
    // null is enough here.
    if (got.empty()) return nullptr;
    EXPECT_EQ(got[0].header("content-type"), "application/json");
    EXPECT_EQ(got[0].header("user-agent"), "");
    return json::parse(got[0].body);
  }
};

TEST_F(ErrorReportServer, BodyHasNineSortedMembers) {
  lib::report_error("desktop", "TypeError", "x is undefined", "at f (app.js:1:2)", "/messages");
  EXPECT_TRUE(stub.wait_for("POST", "/api/telemetry/error", 1));
  const auto body = stub.requests_to("POST", "/api/telemetry/error").at(0).body;
  // Compares the raw text, so member order and spacing count too. The version in it has to follow
  // the application's.
  EXPECT_EQ(body, R"j({"app_version":"0.1.39","kind":"TypeError","level":"error","message":"x is undefined",)j"
                  R"j("os_version":"windows","platform":"windows","route":"/messages","source":"desktop",)j"
                  R"j("stack":"at f (app.js:1:2)"})j");
}

TEST_F(ErrorReportServer, CrashInsideAGuardedTaskIsReportedAndContained) {
  bool after = false;
  lib::run_guarded([] { throw std::logic_error("index out of range"); });
  after = true;
  // Reached only if run_guarded kept the exception from escaping.
  EXPECT_TRUE(after);
  const json report = only_report();
  EXPECT_EQ(report["kind"], "panic");
  EXPECT_EQ(report["level"], "fatal");
  EXPECT_EQ(report["message"], "index out of range");
  EXPECT_EQ(report["route"], "");
  EXPECT_TRUE(report["stack"].get<std::string>().starts_with("panicked at ")) << report["stack"];
  EXPECT_NE(report["stack"].get<std::string>().find("error_reports_test.cpp:"), std::string::npos);
}

TEST(ErrorReportUnreachable, ReturnsAtOnceAndThreadEnds) {
  test::TempHome home;
  home.set_env("AUTH_SERVER_URL", "http://127.0.0.1:9");  // discard port: nothing listens
  const auto start = std::chrono::steady_clock::now();
  lib::report_error("desktop", "x", "m", "s", "r");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));  // under the send's own 4 s
  // Waits up to 600 times 100 ms, one minute, so that the sending thread is finished before the
  // temporary home goes away.
  for (int i = 0; i < 600 && lib::reports_in_flight() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(lib::reports_in_flight(), 0);
  auto direct = lib::post_error_report("http://127.0.0.1:9", lib::make_error_report("d", "k", "", "", ""));
  EXPECT_FALSE(direct);
}

}  // namespace
