/*
 * Runs the loader that fetches the capability-token public key over HTTP, against a local stub
 * server or a closed port. A test sets the stub's next answers and the options, runs the loader,
 * and compares the returned flag, the process-wide key and the exact text on stderr. Since that
 * key outlives a single test, it is reset before and after each one.
 */
#include <gtest/gtest.h>

#include <thread>

#include "access/capability_token.h"
#include "account_stub.h"
#include "auth/capability_key.h"
#include "auth_fixture.h"
#include "temp_home.h"
#include "util/encoding.h"

using namespace tessary;

namespace {

const std::string KEY_PATH = "/api/access/pubkey";
const std::string LOADED = "[Tessary] capability-token public key loaded\n";
const std::string GAVE_UP = "[Tessary] WARNING: capability-token public key unavailable; remote access denied\n";

class AuthKeyLoader : public ::testing::Test {
 protected:
  void SetUp() override { access::reset_capability_public_key_for_tests(); }
  void TearDown() override { access::reset_capability_public_key_for_tests(); }

  // Keeps retries quick and leaves the number of attempts at its default, which the twelve-attempt
  // test below pins down.
  auth::KeyLoaderOptions fast(const std::string& url) {
    auth::KeyLoaderOptions o;
    o.url = url;
    o.retry_delay = std::chrono::milliseconds(1);
    o.attempt_timeout = std::chrono::seconds(30);
    return o;
  }
  // Runs the loader and returns what it logged.
  std::string run(const auth::KeyLoaderOptions& options, bool expect_loaded) {
    testing::internal::CaptureStderr();
    // A default stop token can never ask for a stop, so the loader ends only by loading or giving
    // up.
    const bool loaded = auth::run_capability_key_loader(std::stop_token{}, options);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(loaded, expect_loaded);
    EXPECT_EQ(access::capability_public_key() != nullptr, expect_loaded);
    return log;
  }
  std::string key_body(const std::string& key_text) { return R"({"public_key":")" + key_text + R"("})"; }

  test::AccountStub stub;
};

TEST_F(AuthKeyLoader, LoadsTheServersKeyWithAPlainRequest) {
  EXPECT_EQ(run(fast(stub.base_url() + KEY_PATH), true), LOADED);
  // The stored key is 32 raw bytes; it is encoded as unpadded URL-safe base64 to match the stub's
  // text.
  const std::string stored =
      util::base64_encode(std::string_view(reinterpret_cast<const char*>(access::capability_public_key()->data()), 32),
                          util::Base64::url_unpadded);
  EXPECT_EQ(stored, stub.public_key_text());
  const auto sent = stub.requests_to("GET", KEY_PATH);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("user-agent"), "");
  EXPECT_EQ(sent[0].header("authorization"), "");
}

TEST_F(AuthKeyLoader, ErrorStatusWithAKeyStillCounts) {
  test::StubFault fault;
  // The loader goes by the body: a 503 that carries a key is as good as a success status.
  fault.status = 503;
  fault.body = key_body(stub.public_key_text());
  stub.set_fault("GET", KEY_PATH, fault);
  EXPECT_EQ(run(fast(stub.base_url() + KEY_PATH), true), LOADED);
}

TEST_F(AuthKeyLoader, RetriesUntilAnAttemptSucceeds) {
  // Each kind of failed attempt once, in turn; the fifth attempt gets the key.
  const std::vector<test::StubFault> failures = [&] {
    std::vector<test::StubFault> f(4);
    f[0].status = 500;                                   // {"detail":"forced"}: no key
    f[1].body = "<html>not json</html>";                 // not JSON
    f[2].body = key_body(stub.public_key_text() + "=");  // padded: refused
    f[3].drop = true;                                    // the connection closes early
    return f;
  }();
  for (std::size_t i = 0; i < failures.size(); ++i) {
    auto fault = failures[i];
    fault.times = 1;
    stub.set_fault("GET", KEY_PATH, fault);
    auth::KeyLoaderOptions once = fast(stub.base_url() + KEY_PATH);
    // With one attempt per run and a fault that is used up once, each failure is seen alone
    // instead of being hidden by a retry. Four such runs and the final one make the five requests.
    once.attempts = 1;
    EXPECT_EQ(run(once, false), GAVE_UP) << i;
  }
  EXPECT_EQ(run(fast(stub.base_url() + KEY_PATH), true), LOADED);
  EXPECT_EQ(stub.requests_to("GET", KEY_PATH).size(), 5u);
}

TEST_F(AuthKeyLoader, GivesUpAfterTwelveAttempts) {
  test::StubFault fault;
  // A number where the key text belongs fails the attempt, and this fault is not limited to one
  // use.
  fault.body = R"({"public_key":42})";
  stub.set_fault("GET", KEY_PATH, fault);
  EXPECT_EQ(run(fast(stub.base_url() + KEY_PATH), false), GAVE_UP);
  EXPECT_EQ(stub.requests_to("GET", KEY_PATH).size(), 12u);

  EXPECT_EQ(run(fast("http://127.0.0.1:" + std::to_string(test::closed_port()) + KEY_PATH), false), GAVE_UP);
}

TEST_F(AuthKeyLoader, AHangingServerCostsOneAttempt) {
  test::StubFault hang;
  hang.delay = std::chrono::seconds(30);
  hang.times = 1;
  stub.set_fault("GET", KEY_PATH, hang);
  auto options = fast(stub.base_url() + KEY_PATH);
  options.attempt_timeout = std::chrono::seconds(3);  // past it the hang is given up; the retry fetches in time
  EXPECT_EQ(run(options, true), LOADED);
  EXPECT_EQ(stub.requests_to("GET", KEY_PATH).size(), 2u);
}

TEST_F(AuthKeyLoader, StopEndsTheWaitQuietly) {
  std::stop_source stop;
  auto options = fast("http://127.0.0.1:" + std::to_string(test::closed_port()) + KEY_PATH);
  // If the stop did not cut the wait short, the join below would block for an hour. The stop may
  // also come before or during the first attempt; the result must be the same.
  options.retry_delay = std::chrono::hours(1);
  testing::internal::CaptureStderr();
  std::jthread loader([&] { EXPECT_FALSE(auth::run_capability_key_loader(stop.get_token(), options)); });
  stop.request_stop();
  loader.join();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
