#pragma once
// The stand-in account server: a real HTTP server on 127.0.0.1 (port chosen by the system) that speaks the
// account-server protocol the node uses and records every request it gets.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}

namespace tessary::test {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> params;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string header(const std::string& lower_name) const;
};

class AccountStub {
 public:
  AccountStub();
  ~AccountStub();
  AccountStub(const AccountStub&) = delete;
  AccountStub& operator=(const AccountStub&) = delete;

  int port() const { return port_; }
  std::string base_url() const;

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(const std::string& method, const std::string& path) const;
  // Waits until at least `count` requests to method and path arrived; false on time-out.
  bool wait_for(const std::string& method, const std::string& path, std::size_t count,
                std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  void clear();

  // Makes every later request to exactly this method and path answer `status` with {"detail": "forced"},
  // whatever the route would answer; 0 restores the route.
  void set_forced_status(const std::string& method, const std::string& path, int status);

  // Adds a route (an httplib pattern); every request to it is recorded and forced statuses apply.
  using RouteHandler = std::function<void(const httplib::Request&, httplib::Response&)>;
  void route(const std::string& method, const std::string& pattern, RouteHandler handler);

 private:
  int forced_status(const std::string& method, const std::string& path) const;

  void record(RecordedRequest r);
  void record(const httplib::Request& req);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::vector<RecordedRequest> requests_;
  std::map<std::pair<std::string, std::string>, int> forced_;
};

// The routes of each area of the protocol, each in a file of its own (account_stub_<area>.cpp).
void register_device_routes(AccountStub& stub);

}  // namespace tessary::test
