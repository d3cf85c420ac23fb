/*
 * Signs the node in by writing a session file whose token the stub has issued, then hands requests
 * straight to the router in the same process. Tests can compare three views of a change: the
 * reply, the configuration on disk and the pushes recorded by the stub. The session file and the
 * stub's record are shared by all helpers, so a test that checks pushes clears the stub after its
 * own preparations.
 */
#pragma once
// A signed-in node with the stand-in account server, for the folder route tests.

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "access/callers.h"
#include "access/capability_token.h"
#include "account_stub.h"
#include "api_harness.h"
#include "app/routes.h"
#include "auth/account_session.h"
#include "auth_fixture.h"
#include "config/data_folders.h"
#include "files/folder_config.h"
#include "server/router.h"
#include "temp_home.h"

namespace tessary::test {

class FoldersApi : public AuthFixture {
 protected:
  const std::string email = "ann.lee@example.com";

  FoldersApi() : AuthFixture(/*with_web_ui=*/false) {}

  void SetUp() override {
    sign_in();
    trust_stub_capability_tokens();  // the tokens the stand-in server signs for this device
  }

  // The stub issues the token for this same email, so it can later match a pushed Authorization
  // header to the account.
  void sign_in() {
    const std::string token = stub.issue_access_token(email);
    write_file(auth::account_session_path(),
               nlohmann::json{{"access_token", token}, {"token_type", "bearer"}, {"email", email}}.dump());
  }
  // Only the session file goes; the folder configuration and the stub's record stay.
  void sign_out() { std::filesystem::remove(auth::account_session_path()); }

  std::string capability() const { return stub.capability_token_for(config::local_device_id()); }

  server::HttpResponse call(const Call& c) { return router->handle(make_request(c)); }
  server::HttpResponse post(const std::string& target, const nlohmann::json& body,
                            const std::string& peer = "127.0.0.1") {
    return call(post_json(target, body.dump(), peer));
  }
  server::HttpResponse get(const std::string& target, const std::string& peer = "127.0.0.1") {
    Call c;
    c.target = target;
    c.peer = peer;
    return call(c);
  }
  // A body that is not JSON gives a discarded value instead of an exception, and this equals no
  // expected document.
  static nlohmann::json json_of(const server::HttpResponse& r) {
    return nlohmann::json::parse(body_of(r), nullptr, /*allow_exceptions=*/false);
  }
  // The whole body is compared, so an extra field beside "error" fails too.
  static void expect_error(const server::HttpResponse& r, int status, const std::string& message) {
    EXPECT_EQ(r.status, status) << body_of(r);
    EXPECT_EQ(json_of(r), nlohmann::json({{"error", message}}));
  }

  // The stored configuration (loaded once so the built-in folders exist).
  nlohmann::json folders() { return files::load_folder_config(email).value()["shared_folders"]; }
  // Parses the file without loading the configuration, so it shows what a request really saved,
  // before a load can restore built-in folders.
  nlohmann::json stored_folders() {
    return nlohmann::json::parse(read_file(files::folder_config_path(email)))["shared_folders"];
  }
  std::string default_id() {
    // Kept in a local because items() only refers to the document; iterating over a temporary
    // would leave it dangling.
    const nlohmann::json all = folders();
    for (const auto& [id, f] : all.items())
      if (f.value("is_default", false)) return id;
    return {};
  }

  // The folder ids the account server was told about, in order.
  std::vector<std::string> pushes() const {
    // A push without a folder_id is listed as empty text, so it still counts.
    std::vector<std::string> out;
    for (const auto& r : stub.requests_to("POST", "/api/folders/sync-permissions"))
      out.push_back(nlohmann::json::parse(r.body).value("folder_id", ""));
    return out;
  }
};

}  // namespace tessary::test
