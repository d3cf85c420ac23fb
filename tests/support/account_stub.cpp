#include "account_stub.h"

#include <httplib.h>

#include <nlohmann/json.hpp>

#include <stdexcept>

#include "util/text.h"

namespace tessary::test {

std::string RecordedRequest::header(const std::string& lower_name) const {
  const auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

void AccountStub::record(const httplib::Request& req) {
  RecordedRequest r;
  r.method = req.method;
  r.path = req.path;
  for (const auto& [k, v] : req.params) r.params.emplace(k, v);
  for (const auto& [k, v] : req.headers) r.headers.emplace(util::ascii_lower(k), v);
  r.body = req.body;
  record(std::move(r));
}

void AccountStub::route(const std::string& method, const std::string& pattern, RouteHandler handler) {
  auto wrapped = [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    record(req);
    if (const int status = forced_status(req.method, req.path); status != 0) {
      res.status = status;
      res.set_content("{\"detail\":\"forced\"}", "application/json");
      return;
    }
    handler(req, res);
  };
  if (method == "GET") server_->Get(pattern, wrapped);
  if (method == "POST") server_->Post(pattern, wrapped);
  if (method == "PUT") server_->Put(pattern, wrapped);
  if (method == "PATCH") server_->Patch(pattern, wrapped);
  if (method == "DELETE") server_->Delete(pattern, wrapped);
}

AccountStub::AccountStub() : server_(std::make_unique<httplib::Server>()) {
  server_->set_error_handler([this](const httplib::Request& req, httplib::Response&) {
    if (req.matches.empty()) record(req);  // unrouted requests are recorded too
  });

  route("POST", "/api/telemetry/error", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"ok\":true}", "application/json");
  });
  register_device_routes(*this);

  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("account stub: cannot bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

AccountStub::~AccountStub() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string AccountStub::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void AccountStub::record(RecordedRequest r) {
  {
    std::lock_guard guard(lock_);
    requests_.push_back(std::move(r));
  }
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
  return changed_.wait_for(guard, timeout, [&] {
    std::size_t n = 0;
    for (const auto& r : requests_)
      if (r.method == method && r.path == path) ++n;
    return n >= count;
  });
}

void AccountStub::set_forced_status(const std::string& method, const std::string& path, int status) {
  std::lock_guard guard(lock_);
  if (status == 0)
    forced_.erase({method, path});
  else
    forced_[{method, path}] = status;
}

int AccountStub::forced_status(const std::string& method, const std::string& path) const {
  std::lock_guard guard(lock_);
  const auto it = forced_.find({method, path});
  return it == forced_.end() ? 0 : it->second;
}

void AccountStub::clear() {
  std::lock_guard guard(lock_);
  requests_.clear();
}

}  // namespace tessary::test
