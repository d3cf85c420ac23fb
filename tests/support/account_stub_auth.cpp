// Registration, login, user info and the OAuth start page.

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "account_stub.h"
#include "util/encoding.h"

using nlohmann::json;

namespace tessary::test {

namespace {

// Both the id and the e-mail in the reply are read back from the stub's account, not from the
// request. The account must already exist, because the lookup result is dereferenced unchecked:
// registration adds it first, and login has just found it.
json token_reply(const AccountStub& stub, const std::string& email, const std::string& token) {
  const auto account = stub.account(email);
  return json{{"access_token", token},
              {"token_type", "bearer"},
              {"expires_in", 86400},
              {"user_id", account->user_id},
              {"email", account->email}};
}

// Gives nullopt alike for a body that is not an object, a missing key and a value that is not a
// string. JSON that failed to parse is no object either, so handlers need no separate parse check.
// An empty string still counts as present.
std::optional<std::string> text_member(const json& body, const char* key) {
  if (!body.is_object()) return std::nullopt;
  const auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The browser may only be sent back to this computer.
bool is_local_return(const std::string& address) {
  // The colon after the host is part of each prefix, so a port separator is required and a longer
  // host name that merely starts with localhost does not match.
  return address.starts_with("http://127.0.0.1:") || address.starts_with("http://localhost:") ||
         address.starts_with("http://[::1]:");
}

}  // namespace

void register_auth_routes(AccountStub& stub) {
  stub.route("POST", "/api/auth/register", [&stub](const httplib::Request& req, httplib::Response& res) {
    // With exceptions turned off, malformed JSON becomes a discarded value; text_member then finds
    // no e-mail and the reply is 422 instead of a throw.
    const json body = json::parse(req.body, nullptr, false);
    const auto email = text_member(body, "email");
    const auto password = text_member(body, "password");
    if (!email || email->find('@') == std::string::npos)
      return AccountStub::reply_detail(res, 422, "A valid e-mail address is required");
    if (!password || password->size() < 8)
      return AccountStub::reply_detail(res, 422, "Password must be at least 8 characters");
    if (stub.account(*email)) return AccountStub::reply_detail(res, 409, "An account with this e-mail already exists");
    stub.add_account(*email, *password, text_member(body, "name").value_or(""));
    // The phone is optional and add_account is not given it, so it is written in a second step,
    // once the account exists.
    if (const auto phone = text_member(body, "phone"))
      stub.update_account(*email, [&](StubAccount& a) { a.phone = *phone; });
    AccountStub::reply_json(res, 200, token_reply(stub, *email, stub.issue_access_token(*email)));
  });

  stub.route("POST", "/api/auth/login", [&stub](const httplib::Request& req, httplib::Response& res) {
    const json body = json::parse(req.body, nullptr, false);
    const auto email = text_member(body, "email");
    const auto password = text_member(body, "password");
    const auto account = email ? stub.account(*email) : std::nullopt;
    // Unknown e-mail, missing password and wrong password share one reply. An account whose stored
    // password is empty cannot log in here: without the empty() test, a request sending "" would
    // match it.
    if (!account || !password || account->password.empty() || *password != account->password)
      return AccountStub::reply_detail(res, 401, "Incorrect email or password");
    AccountStub::reply_json(res, 200, token_reply(stub, account->email, stub.issue_access_token(account->email)));
  });

  stub.route("GET", "/api/user/info", [&stub](const httplib::Request& req, httplib::Response& res) {
    const auto email = stub.authorize(req, res);
    if (!email) return;
    const auto account = stub.account(*email);
    AccountStub::reply_json(res, 200,
                            json{{"user_id", account->user_id}, {"email", account->email}, {"name", account->name}});
  });

  // The sign-in itself happens here in a real browser; the stand-in decides at once and sends the browser
  // back to the node's callback with a token, or with an error.
  stub.route("GET", R"(/api/auth/oauth/([^/]+)/start)", [&stub](const httplib::Request& req, httplib::Response& res) {
    const std::string provider = req.matches[1].str();
    if (provider != "google" && provider != "microsoft") return AccountStub::reply_detail(res, 404, "Unknown provider");
    const std::string back = req.get_param_value("return");
    // Checked before the outcome is looked up, so a refused address never causes a token to be
    // issued.
    if (!is_local_return(back))
      return AccountStub::reply_detail(res, 400, "The return address must be on this computer");
    const auto outcome = stub.oauth_outcome(provider);
    // Keeps a query the return address already has: /cb becomes /cb?token=..., while /cb?x=1
    // becomes /cb?x=1&token=....
    std::string location = back + (back.find('?') == std::string::npos ? "?" : "&");
    if (!outcome.error.empty()) {
      // Encoding keeps characters such as & or = inside a value from being read as query
      // separators.
      location += "error=" + util::percent_encode(outcome.error);
    } else {
      const std::string token = stub.issue_access_token(outcome.email);
      location += "token=" + util::percent_encode(token) + "&email=" + util::percent_encode(outcome.email);
    }
    res.status = 302;
    res.set_header("Location", location);
  });
}

}  // namespace tessary::test
