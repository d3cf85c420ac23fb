#pragma once
// The ground of the remote relay tests: a signed-in node (router in-process, stand-in account server giving
// capability tokens) whose account device list pins the peer devices at a fake peer, an in-process HTTP server
// on 127.0.0.1 that records every request and answers what the test tells it.

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "auth_fixture.h"
#include "config/data_folders.h"
#include "discovery/devices.h"
#include "multipart_form.h"
#include "server/multipart.h"
#include "util/encoding.h"

namespace tessary::test {

using QueryList = std::vector<std::pair<std::string, std::string>>;

struct PeerRequest {
  std::string method;
  std::string path;    // percent-decoded
  std::string target;  // as sent
  QueryList query;     // in order, decoded
  std::string body;
  httplib::Headers headers;
  bool whole = true;  // the body arrived to its end (a relay may break a request off)
  std::string header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  // The query after `device_id` and `cap` (which the test has checked come first).
  QueryList own_pairs() const { return query.size() < 2 ? QueryList{} : QueryList(query.begin() + 2, query.end()); }
};

struct PeerAnswer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

using PeerHandler = std::function<void(const httplib::Request&, httplib::Response&)>;
using RecordHook = std::function<void(const PeerRequest&)>;

// Bytes `offset` .. `offset + n` of the body a peer serves with `FakePeer::serve_sized`: no period a relay that
// repeats, drops or reorders pieces could hide behind.
inline std::string peer_body_bytes(std::uint64_t offset, std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t at = offset + i;
    out[i] = static_cast<char>((at * 131) ^ (at >> 11) ^ (at >> 23));
  }
  return out;
}

// How a body served by `FakePeer::serve_sized` went.
struct PeerBodyProgress {
  std::atomic<std::uint64_t> sent{0};
  std::atomic<bool> refused{false};  // the relay stopped taking the body (its connection closed)
};

inline QueryList split_query(const std::string& target) {
  QueryList out;
  const auto q = target.find('?');
  if (q == std::string::npos) return out;
  std::string rest = target.substr(q + 1);
  std::size_t start = 0;
  while (start <= rest.size()) {
    const auto end = std::min(rest.find('&', start), rest.size());
    const std::string pair = rest.substr(start, end - start);
    if (!pair.empty()) {
      const auto eq = pair.find('=');
      out.emplace_back(util::form_decode(pair.substr(0, eq)),
                       eq == std::string::npos ? std::string() : util::form_decode(pair.substr(eq + 1)));
    }
    start = end + 1;
  }
  return out;
}

// The other device, as far as the relays can tell: any method and path, answered per (method, decoded path).
// Each connection is served on its own thread, so requests are noted in the order they end here, and a request
// the relay broke off may be noted after the relay has answered: a test that expects one waits for it.
class FakePeer {
 public:
  FakePeer() {
    auto record = [this](const httplib::Request& req, std::string body, bool whole = true) {
      PeerRequest r{req.method, req.path, req.target, split_query(req.target), std::move(body), req.headers, whole};
      RecordHook hook;
      {
        std::lock_guard guard(lock_);
        hook = before_record_;
      }
      if (hook) hook(r);
      {
        std::lock_guard guard(lock_);
        seen_.push_back(std::move(r));
      }
      recorded_.notify_all();
    };
    auto respond = [this](const httplib::Request& req, httplib::Response& res) {
      PeerHandler handler;
      PeerAnswer answer{404, R"({"error":"no such route on the fake peer"})"};
      {
        std::lock_guard guard(lock_);
        const auto key = std::make_pair(req.method, req.path);
        if (auto h = handlers_.find(key); h != handlers_.end()) handler = h->second;
        if (auto a = answers_.find(key); a != answers_.end()) answer = a->second;
      }
      if (handler) return handler(req, res);
      res.status = answer.status;
      res.set_content(answer.body, answer.content_type);
    };
    auto plain = [record, respond](const httplib::Request& req, httplib::Response& res) {
      record(req, req.body);
      respond(req, res);
    };
    auto with_body = [record, respond](const httplib::Request& req, httplib::Response& res,
                                       const httplib::ContentReader& reader) {
      std::string body;
      const httplib::Headers headers = req.headers;
      // The transport would parse a multipart body itself; the tests read the raw bytes.
      const_cast<httplib::Headers&>(req.headers).erase("Content-Type");
      const bool whole = reader([&](const char* data, std::size_t n) {
        body.append(data, n);
        return true;
      });
      const_cast<httplib::Headers&>(req.headers) = headers;
      record(req, std::move(body), whole);
      respond(req, res);
    };
    const std::string any = R"([\s\S]*)";  // also paths with line breaks in them
    server_.Get(any, plain);
    server_.Delete(any, plain);
    server_.Post(any, with_body);
    port_ = static_cast<std::uint16_t>(server_.bind_to_any_port("127.0.0.1"));
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakePeer() {
    server_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

  void answer(const std::string& method, const std::string& path, PeerAnswer a) {
    std::lock_guard guard(lock_);
    handlers_.erase({method, path});
    answers_[{method, path}] = std::move(a);
  }
  void answer(const std::string& method, const std::string& path, int status, std::string body,
              std::string content_type = "application/json") {
    answer(method, path, PeerAnswer{status, std::move(body), std::move(content_type)});
  }
  // GET `path` answers `size` bytes of `peer_body_bytes` under that announced length, breaking off after `cut_at`
  // bytes when given.
  std::shared_ptr<PeerBodyProgress> serve_sized(const std::string& path, std::uint64_t size,
                                                std::optional<std::uint64_t> cut_at = std::nullopt) {
    auto progress = std::make_shared<PeerBodyProgress>();
    handle("GET", path, [size, cut_at, progress](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(size, "application/octet-stream",
                               [size, cut_at, progress](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 const std::uint64_t end = std::min<std::uint64_t>(size, cut_at.value_or(size));
                                 if (offset >= end) return false;  // breaks off
                                 const std::string piece =
                                     peer_body_bytes(offset, std::min<std::uint64_t>(end - offset, 256 * 1024));
                                 if (!sink.write(piece.data(), piece.size())) {
                                   progress->refused = true;
                                   return false;
                                 }
                                 progress->sent += piece.size();
                                 return true;
                               });
    });
    return progress;
  }

  void handle(const std::string& method, const std::string& path, PeerHandler h) {
    std::lock_guard guard(lock_);
    handlers_[{method, path}] = std::move(h);
  }
  // Runs on the serving thread before each request is noted (for instance to hold one back).
  void before_record(RecordHook hook) {
    std::lock_guard guard(lock_);
    before_record_ = std::move(hook);
  }
  std::vector<PeerRequest> requests() {
    std::lock_guard guard(lock_);
    return seen_;
  }
  // The requests noted once `done` holds for them, or those noted when a few seconds have passed without.
  std::vector<PeerRequest> wait_for(const std::function<bool(const std::vector<PeerRequest>&)>& done) {
    std::unique_lock guard(lock_);
    recorded_.wait_for(guard, std::chrono::seconds(10), [&] { return done(seen_); });
    return seen_;
  }
  std::vector<PeerRequest> wait_for_requests(std::size_t count) {
    return wait_for([count](const std::vector<PeerRequest>& seen) { return seen.size() >= count; });
  }
  std::vector<PeerRequest> requests_to(const std::string& method, const std::string& path) {
    std::vector<PeerRequest> out;
    for (auto& r : requests())
      if (r.method == method && r.path == path) out.push_back(r);
    return out;
  }
  void clear() {
    std::lock_guard guard(lock_);
    seen_.clear();
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  std::mutex lock_;
  std::condition_variable recorded_;
  RecordHook before_record_;
  std::map<std::pair<std::string, std::string>, PeerAnswer> answers_;
  std::map<std::pair<std::string, std::string>, PeerHandler> handlers_;
  std::vector<PeerRequest> seen_;
};

inline constexpr const char* RELAY_EMAIL = "ann@example.com";
inline constexpr const char* PEER_ID = "peer-pc_0a:1b:2c:3d:4e:5f";

class RemoteRelayFixture : public AuthFixture {
 protected:
  void SetUp() override {
    ASSERT_NE(peer.port(), 8080);
    sign_in(RELAY_EMAIL);
    pin_devices({PEER_ID});
  }
  void TearDown() override { discovery::replace_account_devices({}); }

  // These devices of the account, all at the fake peer's address; the account server gives tokens for them.
  void pin_devices(const std::vector<std::string>& ids, std::uint16_t port = 0) {
    std::vector<discovery::RawDevice> devices;
    for (const auto& id : ids) {
      stub.add_device(RELAY_EMAIL, {{"device_id", id}});
      discovery::RawDevice d;
      d.device_id = id;
      d.ip_address = "127.0.0.1";
      d.port = port != 0 ? port : peer.port();
      devices.push_back(d);
    }
    discovery::replace_account_devices(devices);
  }

  // Checks that a peer request opens with this device's id and a capability token for `target`.
  static void expect_peer_pairs(const PeerRequest& r) {
    ASSERT_GE(r.query.size(), 2u) << r.target;
    EXPECT_EQ(r.query[0], (std::pair<std::string, std::string>{"device_id", config::local_device_id()}));
    EXPECT_EQ(r.query[1].first, "cap");
    EXPECT_FALSE(r.query[1].second.empty());
  }

  Call upload_call(const std::string& target, const std::vector<FormField>& fields,
                   const std::string& caller = "127.0.0.1") {
    return post_form(target, fields, caller);
  }

  // A multipart body the peer received, read back with this system's own form reader.
  static server::Form read_peer_form(const PeerRequest& r, const std::filesystem::path& spool,
                                     std::size_t max_text_part = 1u << 20) {
    server::HttpRequest request;
    request.method = "POST";
    request.target = "/";
    request.headers.add("Content-Type", r.header("Content-Type"));
    request.body = std::make_shared<server::StringBody>(r.body);
    server::FormOptions options;
    options.spool_dir = spool;
    options.max_text_part = max_text_part;
    options.max_memory = std::max(options.max_memory, 2 * max_text_part);
    auto form = server::read_form(request, options);
    if (!form) {
      ADD_FAILURE() << "peer got an unreadable form: " << form.error().text;
      return {};
    }
    return *std::move(form);
  }

  std::string unreachable_text(std::uint16_t port) const {
    return "Could not connect to this device at 127.0.0.1:" + std::to_string(port) +
           ". It shows online via the account, but this device can't reach it directly \xe2\x80\x94 they may be on "
           "different networks/Wi-Fi, or client isolation is blocking device-to-device connections.";
  }

  FakePeer peer;
};

}  // namespace tessary::test
