/*
 * Serves HTTP from a background thread while the test thread changes and inspects the same state.
 * A routed request is first logged, then checked against the injected faults, and reaches its
 * handler only if no fault answered it. Three mutexes divide the state: `lock_` covers the log and
 * faults, `model_lock_` the accounts, tokens and OAuth outcomes, and `stop_lock_` the shutdown
 * flag. Methods ending in `_locked` expect the caller to hold `model_lock_`, which is not
 * recursive. The constructor registers the routes and binds before the thread starts, and the
 * destructor wakes delayed replies before joining it.
 */
#include "account_stub.h"

#include <httplib.h>
#include <sodium.h>

#include <stdexcept>

#include "util/encoding.h"
#include "util/text.h"

using nlohmann::json;

namespace tessary::test {

// The lookup is exact, so the name must be given in lower case, as record() stores it. An absent
// header and an empty one both give an empty string.
std::string RecordedRequest::header(const std::string& lower_name) const {
  const auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

// Copies what tests may need, because the httplib request does not outlive its handling. The
// multimaps keep repeated parameters and headers.
void AccountStub::record(const httplib::Request& req) {
  RecordedRequest r;
  r.method = req.method;
  r.path = req.path;
  r.target = req.target;
  for (const auto& [k, v] : req.params) r.params.emplace(k, v);
  for (const auto& [k, v] : req.headers) r.headers.emplace(util::ascii_lower(k), v);
  r.body = req.body;
  record(std::move(r));
}

void AccountStub::route(const std::string& method, const std::string& pattern, RouteHandler handler) {
  auto wrapped = [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    // Logged before any fault or delay, so wait_for() can return while the reply is still being
    // held back.
    record(req);
    const auto fault = take_fault(req.method, req.path);
    if (fault) {
      // A pause cut short by shutdown returns without running the handler.
      if (fault->delay.count() > 0 && !pause(fault->delay)) return;
      if (fault->drop) {
        // The status line and headers go out; the promised body never does.
        res.status = fault->status != 0 ? fault->status : 200;
        res.set_content_provider(64, "application/json",
                                 [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
        return;
      }
      // A fault with only a delay has neither status nor body, so it falls through to the real
      // handler after waiting.
      if (fault->status != 0 || fault->body) {
        res.status = fault->status != 0 ? fault->status : 200;
        res.set_content(fault->body.value_or("{\"detail\":\"forced\"}"), fault->content_type.c_str());
        return;
      }
    }
    handler(req, res);
  };
  // Methods other than these five register nothing.
  if (method == "GET") server_->Get(pattern, wrapped);
  if (method == "POST") server_->Post(pattern, wrapped);
  if (method == "PUT") server_->Put(pattern, wrapped);
  if (method == "PATCH") server_->Patch(pattern, wrapped);
  if (method == "DELETE") server_->Delete(pattern, wrapped);
}

AccountStub::AccountStub(int port, const std::string& host)
    : server_(std::make_unique<httplib::Server>()), host_(host) {
  // sodium_init() returns 1 when the library is already initialised, so only a negative result is
  // a failure and several stubs can live in one process.
  if (sodium_init() < 0) throw std::runtime_error("account stub: libsodium could not be initialised");
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  // Keys are raw bytes that may contain zeros, so the length is passed explicitly.
  public_key_.assign(reinterpret_cast<const char*>(pk), sizeof pk);
  secret_key_.assign(reinterpret_cast<const char*>(sk), sizeof sk);
  sodium_memzero(sk, sizeof sk);

  server_->set_error_handler([this](const httplib::Request& req, httplib::Response&) {
    // httplib also calls this for error replies from routed handlers. Those have `matches` filled
    // and were logged by route(), so recording them here would count them twice.
    if (req.matches.empty()) record(req);  // unrouted requests are recorded too
  });

  route("POST", "/api/telemetry/error",
        [](const httplib::Request&, httplib::Response& res) { res.set_content("{\"ok\":true}", "application/json"); });
  register_auth_routes(*this);
  register_two_factor_routes(*this);
  register_device_routes(*this);
  register_folder_routes(*this);
  register_access_routes(*this);
  register_health_routes(*this);
  register_discovery_routes(*this);

  if (port == 0) {
    port_ = server_->bind_to_any_port(host_);
  } else if (server_->bind_to_port(host_, port)) {
    port_ = port;
  }
  // Covers both failures: bind_to_any_port() gives a negative number, and a refused fixed port
  // leaves `port_` at 0.
  if (port_ <= 0) throw std::runtime_error("account stub: cannot bind");
  // Binding came first, so a failure throws from the constructor and `port_` is final before the
  // thread starts. The wait that follows means a constructed stub is already accepting requests.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The flag is set and waiters are woken before the server stops; otherwise the join could last as
// long as the longest injected delay. The join must finish before the members used by the handlers
// are destroyed.
AccountStub::~AccountStub() {
  {
    std::lock_guard guard(stop_lock_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string AccountStub::base_url() const {
  // The wildcard addresses are for listening only, so the URL uses the loopback address of the
  // same family.
  return url_via(host_ == "0.0.0.0" ? "127.0.0.1" : host_ == "::" ? "::1" : host_);
}

std::string AccountStub::url_via(const std::string& host) const {
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return "http://" + shown + ":" + std::to_string(port_);
}

// ---------------------------------------------------------------------------------------------------------------
// Request log and faults.

void AccountStub::record(RecordedRequest r) {
  {
    std::lock_guard guard(lock_);
    requests_.push_back(std::move(r));
  }
  // Wakes every waiter, since each may be waiting for a different method, path or count.
  changed_.notify_all();
}

std::vector<RecordedRequest> AccountStub::requests() const {
  std::lock_guard guard(lock_);
  return requests_;
}

std::vector<RecordedRequest> AccountStub::requests_to(const std::string& method, const std::string& path) const {
  std::lock_guard guard(lock_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_)
    if (r.method == method && r.path == path) out.push_back(r);
  return out;
}

bool AccountStub::wait_for(const std::string& method, const std::string& path, std::size_t count,
                           std::chrono::milliseconds timeout) const {
  std::unique_lock guard(lock_);
  // The condition is tested before waiting and counts the whole log, so requests from before the
  // call count too. Call clear() first to wait for new ones only.
  return changed_.wait_for(guard, timeout, [&] {
    std::size_t n = 0;
    for (const auto& r : requests_)
      if (r.method == method && r.path == path) ++n;
    return n >= count;
  });
}

void AccountStub::clear() {
  std::lock_guard guard(lock_);
  requests_.clear();
}

void AccountStub::set_fault(const std::string& method, const std::string& path, StubFault fault) {
  std::lock_guard guard(lock_);
  // Replaces an earlier fault for the same key, including what was left of its `times`.
  faults_[{method, path}] = std::move(fault);
}

void AccountStub::clear_fault(const std::string& method, const std::string& path) {
  std::lock_guard guard(lock_);
  faults_.erase({method, path});
}

void AccountStub::clear_faults() {
  std::lock_guard guard(lock_);
  faults_.clear();
}

void AccountStub::set_forced_status(const std::string& method, const std::string& path, int status) {
  // Zero removes whatever fault is set there, also one with a delay or a body.
  if (status == 0) return clear_fault(method, path);
  StubFault fault;
  fault.status = status;
  set_fault(method, path, fault);
}

// Looks up and uses up a fault in one locked step, so parallel requests cannot share the last use.
// With `times` 2, the first request leaves 1, the second erases the entry and the third gets
// nothing. At -1 the count is never touched.
std::optional<StubFault> AccountStub::take_fault(const std::string& method, const std::string& path) {
  std::lock_guard guard(lock_);
  const auto it = faults_.find({method, path});
  if (it == faults_.end()) return std::nullopt;
  // Copied first, because erasing the entry would invalidate it.
  StubFault fault = it->second;
  if (it->second.times > 0 && --it->second.times == 0) faults_.erase(it);
  return fault;
}

bool AccountStub::pause(std::chrono::milliseconds delay) {
  std::unique_lock guard(stop_lock_);
  // Waiting releases `stop_lock_`, so several replies can be delayed at once. If the stub is
  // already stopping, this returns false immediately.
  return !stop_cv_.wait_for(guard, delay, [this] { return stopping_; });
}

// ---------------------------------------------------------------------------------------------------------------
// Accounts.

StubAccount& AccountStub::account_locked(const std::string& email) {
  const std::string key = util::ascii_lower(email);
  auto it = accounts_.find(key);
  if (it == accounts_.end()) {
    StubAccount account;
    account.user_id = "user-" + std::to_string(next_user_++);
    account.email = email;
    it = accounts_.emplace(key, std::move(account)).first;
  }
  return it->second;
}

std::string AccountStub::add_account(const std::string& email, const std::string& password, const std::string& name) {
  std::lock_guard guard(model_lock_);
  StubAccount& account = account_locked(email);
  // An existing account keeps its user id, devices and tokens, and also its name when `name` is
  // empty.
  account.password = password;
  if (!name.empty()) account.name = name;
  return account.user_id;
}

std::string AccountStub::issue_access_token_locked(const std::string& email) {
  // Makes sure the account exists, since account_for_header() looks it up with at(), which throws
  // on a missing key.
  account_locked(email);
  const std::string token = "stub-" + util::random_hex(24);
  access_tokens_[token] = util::ascii_lower(email);
  return token;
}

std::string AccountStub::issue_access_token(const std::string& email) {
  std::lock_guard guard(model_lock_);
  return issue_access_token_locked(email);
}

std::optional<StubAccount> AccountStub::account(const std::string& email) const {
  std::lock_guard guard(model_lock_);
  const auto it = accounts_.find(util::ascii_lower(email));
  if (it == accounts_.end()) return std::nullopt;
  return it->second;
}

// The "Bearer " prefix is matched case-sensitively, and its 7 characters are cut off to get the
// token. The result is the e-mail as first spelled, not the lower-case key.
std::optional<std::string> AccountStub::account_for_header(const std::string& authorization) const {
  if (!authorization.starts_with("Bearer ")) return std::nullopt;
  const std::string token = authorization.substr(7);
  std::lock_guard guard(model_lock_);
  const auto it = access_tokens_.find(token);
  if (it == access_tokens_.end()) return std::nullopt;
  return accounts_.at(it->second).email;
}

void AccountStub::revoke_access_tokens(const std::string& email) {
  std::lock_guard guard(model_lock_);
  const std::string key = util::ascii_lower(email);
  // The account itself stays, and a new token can be issued at once; requests with an old one get
  // 401 from authorize().
  std::erase_if(access_tokens_, [&](const auto& item) { return item.second == key; });
}

void AccountStub::set_two_factor(const std::string& email, bool enabled, const std::string& code) {
  update_account(email, [&](StubAccount& a) {
    a.two_factor = enabled;
    a.two_factor_code = code;
    // Any elevation gained under the previous setting ends here.
    a.elevated_until = 0;
  });
}

void AccountStub::update_account(const std::string& email, const std::function<void(StubAccount&)>& change) {
  std::lock_guard guard(model_lock_);
  // `change` runs with `model_lock_` held, so it must not call stub methods that take that lock,
  // such as account() or devices(). It would deadlock.
  change(account_locked(email));
}

// `res` is written only on failure, so a handler that gets no value should return without replying
// again.
std::optional<std::string> AccountStub::authorize(const httplib::Request& req, httplib::Response& res) const {
  auto email = account_for_header(req.get_header_value("Authorization"));
  if (!email) reply_detail(res, 401, "Invalid or expired token");
  return email;
}

// ---------------------------------------------------------------------------------------------------------------
// Devices.

void AccountStub::add_device(const std::string& email, json device) {
  // Checked before storing, because later lookups read "device_id" as text from each stored
  // device.
  if (!device.is_object() || !device.contains("device_id") || !device["device_id"].is_string())
    throw std::invalid_argument("a device needs a text device_id");
  std::lock_guard guard(model_lock_);
  auto& devices = account_locked(email).devices;
  for (auto& d : devices)
    if (d["device_id"] == device["device_id"]) {
      // The old entry is replaced as a whole, not merged, and keeps its place in the list.
      d = std::move(device);
      return;
    }
  devices.push_back(std::move(device));
}

std::vector<json> AccountStub::devices(const std::string& email) const {
  std::lock_guard guard(model_lock_);
  const auto it = accounts_.find(util::ascii_lower(email));
  return it == accounts_.end() ? std::vector<json>{} : it->second.devices;
}

std::optional<std::string> AccountStub::owner_of_device(const std::string& device_id) const {
  std::lock_guard guard(model_lock_);
  for (const auto& [key, account] : accounts_)
    for (const auto& d : account.devices)
      if (d.value("device_id", "") == device_id) return account.email;
  return std::nullopt;
}

std::optional<json> AccountStub::device(const std::string& email, const std::string& device_id) const {
  // Searches a copy from devices(), so no lock is held during the scan.
  for (const auto& d : devices(email))
    if (d.value("device_id", "") == device_id) return d;
  return std::nullopt;
}

std::vector<json> AccountStub::location_reports(const std::string& device_id) const {
  std::vector<json> out;
  // Reports are read back from the request log, so clear() removes them as well.
  for (const auto& r : requests_to("POST", "/api/discovery/update-device-location")) {
    // Parsing without exceptions yields a discarded value for a malformed body; that is not an
    // object, so it is skipped.
    json body = json::parse(r.body, nullptr, false);
    if (body.is_object() && body.value("device_id", "") == device_id) out.push_back(std::move(body));
  }
  return out;
}

bool AccountStub::wait_for_device(const std::string& email, const std::string& device_id,
                                  const std::function<bool(const json&)>& test,
                                  std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Polls, because changes to accounts signal no condition variable. `test` gets a copy with no
  // lock held, so it may call the stub. The check comes before the deadline, so even a zero
  // time-out looks once.
  for (;;) {
    if (const auto d = device(email, device_id); d && test(*d)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// ---------------------------------------------------------------------------------------------------------------
// OAuth outcomes.

void AccountStub::set_oauth_outcome(const std::string& provider, OAuthOutcome outcome) {
  std::lock_guard guard(model_lock_);
  oauth_outcomes_[provider] = std::move(outcome);
}

AccountStub::OAuthOutcome AccountStub::oauth_outcome(const std::string& provider) const {
  std::lock_guard guard(model_lock_);
  const auto it = oauth_outcomes_.find(provider);
  if (it != oauth_outcomes_.end()) return it->second;
  return OAuthOutcome{"oauth.user@" + provider + ".example", ""};
}

// ---------------------------------------------------------------------------------------------------------------
// Capability tokens.

std::string AccountStub::public_key_text() const {
  return util::base64_encode(public_key_, util::Base64::url_unpadded);
}

std::string AccountStub::sign_text(const std::string& text) const {
  unsigned char sig[crypto_sign_BYTES];
  // The length output is not needed: a detached signature is always crypto_sign_BYTES long.
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                       reinterpret_cast<const unsigned char*>(secret_key_.data()));
  return util::base64_encode(std::string_view(reinterpret_cast<const char*>(sig), sizeof sig),
                             util::Base64::url_unpadded);
}

std::string AccountStub::sign_claims(const json& claims) const {
  const std::string payload = util::base64_encode(claims.dump(), util::Base64::url_unpadded);
  // The signature covers the encoded payload, not the JSON, so a verifier can check the text as
  // received without serialising it again.
  return payload + "." + sign_text(payload);
}

std::string AccountStub::capability_token_for(const std::string& audience, std::chrono::seconds ttl,
                                              const std::string& subject) const {
  // Read once, so "exp" minus "iat" is exactly `ttl`: at 1000 with 300 seconds they are 1300 and
  // 1000. A negative `ttl` makes a token that has already expired.
  const std::int64_t now = now_seconds();
  json claims = {{"aud", audience}, {"exp", now + ttl.count()}, {"iat", now}, {"scope", "read"}};
  if (!subject.empty()) claims["sub"] = subject;
  return sign_claims(claims);
}

// ---------------------------------------------------------------------------------------------------------------
// Helpers for the route files.

void AccountStub::reply_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void AccountStub::reply_detail(httplib::Response& res, int status, const std::string& detail) {
  reply_json(res, status, json{{"detail", detail}});
}

std::int64_t AccountStub::now_seconds() {
  // Uses the wall clock, since token times are Unix seconds that another process compares with its
  // own clock.
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace tessary::test
