#include "auth_fixture.h"
#include "app/routes.h"

#include "access/callers.h"
#include "access/capability_token.h"
#include "auth/account_client.h"
#include "auth/account_session.h"
#include "config/data_folders.h"
#include "node_launcher.h"

using nlohmann::json;

namespace tessary::test {

AuthFixture::AuthFixture(bool with_web_ui) {
  // Set before the router is built, so whatever reads the variable from then on finds the stub.
  home.set_env("AUTH_SERVER_URL", stub.base_url());
  if (with_web_ui) write_file(home.path() / "web" / "index.html", "<!doctype html>ui");
  router = app::build_router(home.path() / "web");
}

AuthFixture::~AuthFixture() {
  access::set_capability_verifier({});
  access::reset_capability_public_key_for_tests();
  access::clear_ui_session_tokens();
  auth::override_account_timeouts(std::nullopt);
  auth::set_cached_effective_name(std::nullopt);  // a rename in one test names no device in the next
}

void AuthFixture::trust_stub_capability_tokens() {
  const auto key = access::decode_capability_public_key(stub.public_key_text());
  // A failed assertion returns from this function at once, so an empty key is never dereferenced
  // below.
  ASSERT_TRUE(key);
  access::reset_capability_public_key_for_tests();
  access::set_capability_public_key(*key);
  // The key is captured by value because the local one ends with this function. Device id and time
  // are read on each check, so a token can expire during a test.
  access::set_capability_verifier([key = *key](const std::string& token) {
    return access::capability_token_valid(token, key, config::local_device_id(),
                                          static_cast<std::uint64_t>(std::time(nullptr)));
  });
}

server::HttpResponse AuthFixture::call(const Call& c) { return router->handle(make_request(c)); }

server::HttpResponse AuthFixture::get(const std::string& target, const std::string& peer,
                                      std::vector<std::pair<std::string, std::string>> headers) {
  Call c;
  c.target = target;
  c.peer = peer;
  c.headers = std::move(headers);
  return call(c);
}

server::HttpResponse AuthFixture::post(const std::string& target, const json& body, const std::string& peer,
                                       std::vector<std::pair<std::string, std::string>> headers) {
  Call c = post_json(target, body.dump(), peer);
  // Appended after the JSON Content-Type that post_json sets; a Content-Type passed here is added
  // beside it, not in its place.
  for (auto& h : headers) c.headers.push_back(std::move(h));
  return call(c);
}

// Sends no body and no Content-Type, unlike post() with an empty JSON value.
server::HttpResponse AuthFixture::post_empty(const std::string& target, const std::string& peer,
                                             std::vector<std::pair<std::string, std::string>> headers) {
  Call c;
  c.method = "POST";
  c.target = target;
  c.peer = peer;
  c.headers = std::move(headers);
  return call(c);
}

// A body that is not JSON yields a discarded value instead of throwing.
json AuthFixture::json_of(const server::HttpResponse& r) { return json::parse(body_of(r), nullptr, false); }

void AuthFixture::store_session(const std::string& token, const std::optional<std::string>& email,
                                const std::optional<std::string>& user_id) {
  auth::TokenData data;
  data.access_token = token;
  data.token_type = "bearer";
  data.email = email;
  data.user_id = user_id;
  ASSERT_TRUE(auth::save_account_session(data).ok());
}

// The account comes first, since the token is issued for it and the session stores its id. A
// failed save is recorded as a test failure inside store_session, but the token is still returned.
std::string AuthFixture::sign_in(const std::string& email, const std::string& password) {
  const std::string user_id = stub.add_account(email, password);
  const std::string token = stub.issue_access_token(email);
  store_session(token, email, user_id);
  return token;
}

std::string AuthFixture::session_text() const { return read_file(auth::account_session_path()); }

int closed_port() { return free_port(); }

}  // namespace tessary::test
