#pragma once
// A private home, the stand-in account server and the router in-process: the ground of the accounts tests.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "account_stub.h"
#include "api_harness.h"
#include "server/router.h"
#include "temp_home.h"

namespace tessary::test {

inline constexpr const char* REMOTE_PEER = "192.168.1.20";

class AuthFixture : public ::testing::Test {
 protected:
  // `with_web_ui`: a web UI to serve (its index page answers every unknown path); without one such paths get 404.
  explicit AuthFixture(bool with_web_ui = true);
  ~AuthFixture() override;

  server::HttpResponse call(const Call& c);
  server::HttpResponse get(const std::string& target, const std::string& peer = "127.0.0.1",
                           std::vector<std::pair<std::string, std::string>> headers = {});
  server::HttpResponse post(const std::string& target, const nlohmann::json& body,
                            const std::string& peer = "127.0.0.1",
                            std::vector<std::pair<std::string, std::string>> headers = {});
  // A POST without a body (the routes that act on the state alone).
  server::HttpResponse post_empty(const std::string& target, const std::string& peer = "127.0.0.1",
                                  std::vector<std::pair<std::string, std::string>> headers = {});
  static nlohmann::json json_of(const server::HttpResponse& r);

  // Writes an account session file directly, as a sign-in would.
  void store_session(const std::string& token, const std::optional<std::string>& email,
                     const std::optional<std::string>& user_id = std::string("user-1"));
  // Signs in through the stand-in server: an account there and its token in the session file.
  std::string sign_in(const std::string& email = "ada@example.com", const std::string& password = "correct horse");
  std::string session_text() const;
  // Trusts the capability tokens the stand-in server signs for this device: its key installed both as the
  // verifying key and as the verifier, whichever the access module consults. Undone when the test ends.
  void trust_stub_capability_tokens();

  TempHome home;
  AccountStub stub;
  std::unique_ptr<server::Router> router;
};

// A port on 127.0.0.1 that nothing listens on.
int closed_port();

}  // namespace tessary::test
