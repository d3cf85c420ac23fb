#pragma once
// The stand-in account server: a real HTTP server on 127.0.0.1 (port chosen by the system, or given) that speaks
// the account-server protocol the node uses, keeps accounts, their access tokens and devices in memory, signs
// capability tokens with an Ed25519 key made for this run, and records every request it gets. Tests can make
// any method and path fail: another status or body, a delay, or a connection closed before the reply is whole.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace tessary::test {

struct RecordedRequest {
  std::string method;
  std::string path;    // percent-decoded
  std::string target;  // as sent: path and query, undecoded
  std::multimap<std::string, std::string> params;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string header(const std::string& lower_name) const;
};

// What a request to one method and path gets instead of (or before) the route's own answer.
struct StubFault {
  int status = 0;                   // 0: the route's status, or 200 when `body` is set
  std::optional<std::string> body;  // the reply body; with only a status, {"detail":"forced"}
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // waits first (ends early when the stub stops)
  bool drop = false;                   // closes the connection after the status line, before any body
  int times = -1;                      // the next this many requests; -1: until cleared

  // A reply of that status and body.
  static StubFault reply(int status, std::optional<std::string> body, std::string type = "application/json") {
    StubFault f;
    f.status = status;
    f.body = std::move(body);
    f.content_type = std::move(type);
    return f;
  }
  static StubFault dropped() {
    StubFault f;
    f.drop = true;
    return f;
  }
  static StubFault delayed(std::chrono::milliseconds delay) {
    StubFault f;
    f.delay = delay;
    return f;
  }
};

struct StubAccount {
  std::string user_id;
  std::string email;
  std::string password;
  std::string name;
  std::string phone;
  bool two_factor = false;
  std::string two_factor_code = "123456";
  std::int64_t elevated_until = 0;
  std::vector<nlohmann::json> devices;  // each with at least "device_id"
};

class AccountStub {
 public:
  // Port 0: any free port. `host` is the address to listen on: "127.0.0.1", a test host's gateway address on a
  // NetLab bridge, or "0.0.0.0" for every address of the test's own network namespace.
  explicit AccountStub(int port = 0, const std::string& host = "127.0.0.1");
  ~AccountStub();
  AccountStub(const AccountStub&) = delete;
  AccountStub& operator=(const AccountStub&) = delete;

  int port() const { return port_; }
  const std::string& host() const { return host_; }
  // The URL of the bound address (127.0.0.1 when bound on every address).
  std::string base_url() const;
  // The URL through another address of this machine, e.g. the gateway address that namespaced nodes reach.
  std::string url_via(const std::string& host) const;

  // ---- Request log.
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(const std::string& method, const std::string& path) const;
  // Waits until at least `count` requests to method and path arrived; false on time-out.
  bool wait_for(const std::string& method, const std::string& path, std::size_t count,
                std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  void clear();

  // ---- Fault injection, per method and exact (decoded) path.
  void set_fault(const std::string& method, const std::string& path, StubFault fault);
  void clear_fault(const std::string& method, const std::string& path);
  void clear_faults();
  // Shorthand: answer `status` with {"detail": "forced"}; 0 restores the route.
  void set_forced_status(const std::string& method, const std::string& path, int status);

  // ---- Accounts and their access tokens.
  // Creates an account (or replaces its password) and returns its user id.
  std::string add_account(const std::string& email, const std::string& password, const std::string& name = "");
  // A new access token for the account, as a login would give (the account is made when missing).
  std::string issue_access_token(const std::string& email);
  std::optional<StubAccount> account(const std::string& email) const;
  // The account an Authorization header's bearer token belongs to.
  std::optional<std::string> account_for_header(const std::string& authorization) const;
  void revoke_access_tokens(const std::string& email);
  void set_two_factor(const std::string& email, bool enabled, const std::string& code = "123456");
  // Runs `change` on the account under the stub's lock (the account is made when missing).
  void update_account(const std::string& email, const std::function<void(StubAccount&)>& change);

  // ---- Devices of an account.
  // Adds or replaces (by "device_id") a device of the account.
  void add_device(const std::string& email, nlohmann::json device);
  std::vector<nlohmann::json> devices(const std::string& email) const;
  // The account whose device list holds this id.
  std::optional<std::string> owner_of_device(const std::string& device_id) const;
  // The account's device of that id, as the device list shows it.
  std::optional<nlohmann::json> device(const std::string& email, const std::string& device_id) const;
  // The location reports received from a device, oldest first (the bodies as sent).
  std::vector<nlohmann::json> location_reports(const std::string& device_id) const;
  // Waits until the account's device of that id satisfies `test`; false on time-out.
  bool wait_for_device(const std::string& email, const std::string& device_id,
                       const std::function<bool(const nlohmann::json&)>& test,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  // ---- OAuth: what the start page sends the browser back with, per provider.
  struct OAuthOutcome {
    std::string email;  // signs this account in (made when missing)
    std::string error;  // when not empty: the browser comes back with this error instead
  };
  void set_oauth_outcome(const std::string& provider, OAuthOutcome outcome);
  OAuthOutcome oauth_outcome(const std::string& provider) const;

  // ---- Capability tokens, signed with this run's key.
  std::string public_key_text() const;  // base64url, no padding
  // The base64url Ed25519 signature of the text's bytes.
  std::string sign_text(const std::string& text) const;
  // "<base64url(claims JSON)>.<signature>"
  std::string sign_claims(const nlohmann::json& claims) const;
  // A token for `audience` that expires `ttl` from now.
  std::string capability_token_for(const std::string& audience, std::chrono::seconds ttl = std::chrono::seconds(300),
                                   const std::string& subject = "") const;

  // ---- Building blocks for the route files.
  using RouteHandler = std::function<void(const httplib::Request&, httplib::Response&)>;
  // Adds a route (an httplib pattern); every request to it is recorded and faults apply.
  void route(const std::string& method, const std::string& pattern, RouteHandler handler);
  // The account of the request's bearer token; none answers 401 {"detail": ...} into `res`.
  std::optional<std::string> authorize(const httplib::Request& req, httplib::Response& res) const;
  static void reply_json(httplib::Response& res, int status, const nlohmann::json& body);
  static void reply_detail(httplib::Response& res, int status, const std::string& detail);
  static std::int64_t now_seconds();

 private:
  std::optional<StubFault> take_fault(const std::string& method, const std::string& path);
  // Waits up to `delay`; false when the stub is stopping.
  bool pause(std::chrono::milliseconds delay);
  StubAccount& account_locked(const std::string& email);
  std::string issue_access_token_locked(const std::string& email);

  void record(RecordedRequest r);
  void record(const httplib::Request& req);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::string host_;

  mutable std::mutex lock_;  // request log and faults
  mutable std::condition_variable changed_;
  std::vector<RecordedRequest> requests_;
  std::map<std::pair<std::string, std::string>, StubFault> faults_;

  std::mutex stop_lock_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;

  mutable std::mutex model_lock_;                     // accounts, tokens, OAuth outcomes
  std::map<std::string, StubAccount> accounts_;       // by lower-case e-mail
  std::map<std::string, std::string> access_tokens_;  // token → lower-case e-mail
  std::map<std::string, OAuthOutcome> oauth_outcomes_;
  int next_user_ = 1;

  std::string public_key_;  // 32 bytes
  std::string secret_key_;  // 64 bytes
};

// The routes of each area of the protocol, each in a file of its own (account_stub_<area>.cpp).
void register_auth_routes(AccountStub& stub);
void register_two_factor_routes(AccountStub& stub);
void register_device_routes(AccountStub& stub);
void register_folder_routes(AccountStub& stub);
void register_access_routes(AccountStub& stub);
void register_health_routes(AccountStub& stub);
void register_discovery_routes(AccountStub& stub);

}  // namespace tessary::test
