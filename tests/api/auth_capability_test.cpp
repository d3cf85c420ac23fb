// Capability tokens from end to end: the stand-in server issues them for the caller's own devices only, the
// node loads the server's key and then accepts exactly those tokens that name it.

#include <gtest/gtest.h>

#include "access/callers.h"
#include "access/capability_token.h"
#include "auth/capability_key.h"
#include "auth_fixture.h"
#include "config/data_folders.h"
#include "util/http_client.h"

using namespace tessary;
using nlohmann::json;

namespace {

// The loaded public key is shared by the whole process, so it is dropped before and after each
// test; otherwise a key from one stub would still be in force when the next test expects none.
class AuthCapability : public test::AuthFixture {
 protected:
  void SetUp() override { access::reset_capability_public_key_for_tests(); }
  void TearDown() override { access::reset_capability_public_key_for_tests(); }

  // An empty bearer leaves the Authorization header out altogether, which is how the tests ask as
  // an unknown caller. A failed transfer is recorded as a test failure and returns a default
  // response, so the caller never dereferences a missing reply.
  util::HttpResponse request_token(const std::string& bearer, const json& body) {
    util::HttpRequest r;
    r.method = "POST";
    r.url = stub.base_url() + "/api/access/token";
    if (!bearer.empty()) r.headers.emplace_back("Authorization", "Bearer " + bearer);
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = body.dump();
    auto reply = util::http_request(r);
    EXPECT_TRUE(reply.ok());
    return reply.ok() ? *reply : util::HttpResponse{};
  }
  // The token travels either in the header or as the separate argument, never in both, so each way
  // is tested alone. The verifier's result tests true on refusal, hence the negation.
  bool accepted(const std::string& token, bool in_header) {
    server::Headers h;
    if (in_header) h.add("Authorization", "Bearer " + token);
    return !access::verify_capability_token(h, in_header ? std::nullopt : std::optional<std::string>(token));
  }
  // Runs the loader on this thread, so the key is in place on return. Its stderr output is
  // captured and dropped to keep the test log readable.
  void load_key() {
    auth::KeyLoaderOptions options;
    options.url = stub.base_url() + "/api/access/pubkey";
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(auth::run_capability_key_loader(std::stop_token{}, options));
    ::testing::internal::GetCapturedStderr();
  }
};

TEST_F(AuthCapability, TokensOnlyForTheCallersOwnDevices) {
  const std::string ada = stub.issue_access_token("ada@example.com");
  stub.add_device("ada@example.com", {{"device_id", "ada-laptop"}});
  stub.add_device("bob@example.com", {{"device_id", "bob-pc"}});

  auto r = request_token(ada, {{"target_device_id", "ada-laptop"}, {"scope", "read"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string token = json::parse(r.body)["token"];
  const auto key = access::decode_capability_public_key(stub.public_key_text());
  ASSERT_TRUE(key);
  const auto now = static_cast<std::uint64_t>(test::AccountStub::now_seconds());
  EXPECT_TRUE(access::capability_token_valid(token, *key, "ada-laptop", now));
  EXPECT_FALSE(access::capability_token_valid(token, *key, "bob-pc", now));
  // The same token that passes at `now` must fail 301 seconds later, so the clock value passed in
  // decides and no waiting is needed.
  EXPECT_FALSE(access::capability_token_valid(token, *key, "ada-laptop", now + 301));

  // A device of another account and one that does not exist both give 403, so the status does not
  // tell a caller which ids are in use.
  EXPECT_EQ(request_token(ada, {{"target_device_id", "bob-pc"}, {"scope", "read"}}).status, 403);
  EXPECT_EQ(request_token(ada, {{"target_device_id", "nobody"}, {"scope", "read"}}).status, 403);
  EXPECT_EQ(request_token(ada, {{"scope", "read"}}).status, 422);
  EXPECT_EQ(request_token("", {{"target_device_id", "ada-laptop"}}).status, 401);
  EXPECT_EQ(request_token("made-up", {{"target_device_id", "ada-laptop"}}).status, 401);
}

TEST_F(AuthCapability, RefusedBeforeTheKeyLoadsAcceptedAfter) {
  const std::string me = config::local_device_id();
  stub.add_device("ada@example.com", {{"device_id", me}});
  const std::string ada = stub.issue_access_token("ada@example.com");
  const std::string token =
      json::parse(request_token(ada, {{"target_device_id", me}, {"scope", "read"}}).body)["token"];
  // The foreign id is this device's own id plus one character, so a check that compared only the
  // beginning would wrongly accept it.
  const std::string foreign = stub.capability_token_for(me + "x");

  // Before the key is loaded, even a properly issued token is refused, whichever way it is
  // carried.
  EXPECT_FALSE(accepted(token, false));
  EXPECT_FALSE(accepted(token, true));
  load_key();
  EXPECT_TRUE(accepted(token, false));
  EXPECT_TRUE(accepted(token, true));
  EXPECT_FALSE(accepted(foreign, false));
  // A lifetime of minus one second makes a token that has already expired, though its key and
  // device are right.
  EXPECT_FALSE(accepted(stub.capability_token_for(me, std::chrono::seconds(-1)), false));

  // A token signed by another stand-in (another key) is refused.
  test::AccountStub other;
  EXPECT_FALSE(accepted(other.capability_token_for(me), false));
}

TEST_F(AuthCapability, FaultsApplyTheGivenNumberOfTimes) {
  test::StubFault fault;
  fault.status = 500;
  fault.times = 2;
  stub.set_fault("GET", "/health", fault);
  util::HttpRequest r;
  // No method is set, so this also relies on GET being the default.
  r.url = stub.base_url() + "/health";
  EXPECT_EQ(util::http_request(r)->status, 500);
  EXPECT_EQ(util::http_request(r)->body, R"({"detail":"forced"})");
  EXPECT_EQ(util::http_request(r)->status, 200);
  // Two forced replies and one normal reply make three log entries: a fault changes the answer,
  // not the recording.
  EXPECT_EQ(stub.requests_to("GET", "/health").size(), 3u);
}

}  // namespace
