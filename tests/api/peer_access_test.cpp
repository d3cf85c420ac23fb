// Peer access: address probing on loopback, capability tokens from the stand-in account server, and message
// delivery to a recording fake receiver.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "auth/account_session.h"
#include "auth_fixture.h"
#include "config/data_folders.h"
#include "discovery/devices.h"
#include "remote/peer_client.h"

using namespace tessary;
using namespace std::chrono_literals;
using discovery::PeerAddress;
using nlohmann::json;

namespace {

using Clock = std::chrono::steady_clock;

// A TCP socket bound to ip:port; listening with `backlog` when `listen` is set.
class Socket {
 public:
  // A failed bind or listen is not thrown but kept in ok_, so a caller that depends on the socket
  // has to ask ok(). With `listen` false the port is only held: connecting to it is refused.
  Socket(const std::string& ip, std::uint16_t port, bool listen, int backlog = 16) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Has to be set before bind, otherwise a port with old connections in TIME_WAIT could not be
    // bound again.
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // Only after a successful bind: listen on an unbound socket makes Linux pick a port itself,
    // which would hide the failure.
    if (ok_ && listen) ok_ = ::listen(fd_, backlog) == 0;
    // Port 0 lets the kernel choose at bind, so the real number is read back from the socket.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Socket() { ::close(fd_); }
  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }
  // Whether a connection waits in the accept queue (taken and closed).
  bool has_pending_connection() {
    ::fcntl(fd_, F_SETFL, O_NONBLOCK);
    // Non-blocking, accept returns -1 at once on an empty queue instead of waiting. Each call
    // takes one connection out, so a second call asks about the next one.
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return false;
    ::close(c);
    return true;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::uint16_t port_ = 0;
};

// A listener that never accepts, its queue filled by connections nobody takes: further connects hang.
class SilentListener {
 public:
  // Linux admits one connection even at backlog 0, so the four fillers are more than enough to
  // fill the queue. A later connect then gets neither an answer nor a refusal, unlike a closed
  // port.
  SilentListener(const std::string& ip, std::uint16_t port) : listener_(ip, port, true, 0) {
    for (int i = 0; i < 4; ++i) {
      // Non-blocking because the queue fills up during this loop: a blocking connect would hang
      // the constructor itself. The result of connect is ignored, since "in progress" is the
      // expected outcome.
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(listener_.port());
      ::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      fillers_.push_back(fd);
    }
    std::this_thread::sleep_for(50ms);  // the handshakes of the fillers settle
  }
  ~SilentListener() {
    for (int fd : fillers_) ::close(fd);
  }
  bool ok() const { return listener_.ok(); }

 private:
  Socket listener_;
  std::vector<int> fillers_;
};

// A port on 127.0.0.0/8 that is free on both test addresses (never this node's own 8080).
std::uint16_t shared_free_port() {
  // Gives up after twenty tries and returns 0, which the tests assert against before using the
  // port.
  for (int attempt = 0; attempt < 20; ++attempt) {
    // The kernel picks a port free on the first address, and the second socket tries the same
    // number on the other. Both close at the end of the iteration, so the caller can bind the port
    // itself. Nothing reserves it in between.
    Socket probe("127.0.0.2", 0, false);
    const std::uint16_t port = probe.port();
    if (port == 8080) continue;
    Socket other("127.0.0.3", port, false);
    if (other.ok()) return port;
  }
  return 0;
}

// Hands over a list of exactly this one device, so a later call in the same test changes the
// addresses of "peer". A nullopt leaves that kind of address out.
void list_device(const std::string& id, const std::optional<std::string>& vpn, const std::optional<std::string>& lan,
                 std::uint16_t port) {
  discovery::RawDevice d;
  d.device_id = id;
  d.vpn_ip = vpn;
  d.ip_address = lan;
  d.port = port;
  discovery::replace_account_devices({d});
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

class PeerAccess : public test::AuthFixture {
 protected:
  // The device list is reached through free functions and outlives the fixture, so it is emptied
  // to keep one test's peer out of the next.
  void TearDown() override { discovery::replace_account_devices({}); }
};

TEST_F(PeerAccess, SilentAddressFallsBackToTheNextAfterTheProbeTime) {
  const auto port = shared_free_port();
  ASSERT_NE(port, 0);
  SilentListener silent("127.0.0.2", port);
  Socket lan("127.0.0.3", port, true);
  ASSERT_TRUE(silent.ok() && lan.ok());
  list_device("peer", "127.0.0.2", "127.0.0.3", port);

  // Started after the setup, so the settling sleep of SilentListener does not count towards the
  // lower bound.
  const auto start = Clock::now();
  const auto chosen = remote::resolve_peer_address("peer");
  const double took = seconds_since(start);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, (PeerAddress{"127.0.0.3", port}));
  // The silent address held the probe for its whole time (timer granularity aside), and only once; the upper
  // bound is loose because a loaded machine schedules late.
  EXPECT_GE(took, 0.85);
  EXPECT_LE(took, 5.0);
}

TEST_F(PeerAccess, RefusedAddressFallsBackAtOnce) {
  const auto port = shared_free_port();
  ASSERT_NE(port, 0);
  Socket lan("127.0.0.3", port, true);  // nothing on 127.0.0.2: refused
  list_device("peer", "127.0.0.2", "127.0.0.3", port);

  const auto start = Clock::now();
  const auto chosen = remote::resolve_peer_address("peer");
  const double took = seconds_since(start);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, (PeerAddress{"127.0.0.3", port}));
  // Far below the 0.85 seconds a silent address costs, so a probe that sat out its time despite
  // the refusal would fail here.
  EXPECT_LT(took, 0.1);
  // The kernel completes the handshake without an accept, so the connection stays in the queue
  // even after the probe has closed its end.
  EXPECT_TRUE(lan.has_pending_connection());  // the probe connected and left
}

TEST_F(PeerAccess, SingleCandidateIsNotProbedAndNoAnswerKeepsTheFirst) {
  const auto port = shared_free_port();
  ASSERT_NE(port, 0);
  {
    // The inner block closes this listener at its end, which the following cases need: from there
    // on the port refuses on both addresses.
    Socket only("127.0.0.3", port, true);
    list_device("peer", std::nullopt, "127.0.0.3", port);
    const auto chosen = remote::resolve_peer_address("peer");
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, (PeerAddress{"127.0.0.3", port}));
    // With one candidate there is nothing to choose between, and the empty queue proves that no
    // connection was tried.
    EXPECT_FALSE(only.has_pending_connection());
  }
  // Nobody listens anywhere: the VPN address.
  list_device("peer", "127.0.0.2", "127.0.0.3", port);
  // Both probes are refused, yet an address comes back rather than an error. Being unreachable
  // only shows in the later request.
  auto chosen = remote::resolve_peer_address("peer");
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->host, "127.0.0.2");
  // A name is never probed; first and unanswered, it is still the choice.
  list_device("peer", "nas.invalid", "127.0.0.3", port);
  chosen = remote::resolve_peer_address("peer");
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->host, "nas.invalid");
  // Unknown device, or one without an address.
  list_device("peer", "", "0.0.0.0", port);
  for (const char* id : {"peer", "stranger"}) {
    const auto missing = remote::resolve_peer_address(id);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), (remote::ApiError{404, "Device not found or offline"}));
  }
}

TEST_F(PeerAccess, CapabilityTokenComesFromTheAccountServerWhateverItsStatus) {
  sign_in("ann@example.com");
  stub.add_device("ann@example.com", {{"device_id", "peer"}});
  auto client = remote::peer_client();
  ASSERT_TRUE(client);

  const auto token = remote::fetch_capability_token(*client, "peer");
  ASSERT_TRUE(token);
  const auto sent = stub.requests_to("POST", "/api/access/token");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::parse(sent[0].body), (json{{"scope", "read"}, {"target_device_id", "peer"}}));
  // rfind from position 0 can only match at the very start, so this is a prefix test. The rest of
  // the token is left open.
  EXPECT_EQ(sent[0].header("authorization").rfind("Bearer stub-", 0), 0u);
  EXPECT_EQ(sent[0].header("user-agent"), "Tessary/1.0");
  EXPECT_EQ(sent[0].header("content-type"), "application/json");

  // A client already carrying an upload still asks for the token with the JSON body alone.
  auto uploading = *client;
  // Changes a copy, so `client` stays without an upload for the cases further down.
  uploading.multipart.push_back({"file", "file bytes", {}, "a.txt", std::nullopt});
  // The path does not exist, so a fetch that tried to send this file could not produce the JSON
  // body expected below.
  uploading.body_file = "/nonexistent/body";
  // Drops the first request from the record, so the count of one below belongs to this fetch
  // alone.
  stub.clear();
  ASSERT_TRUE(remote::fetch_capability_token(uploading, "peer"));
  const auto resent = stub.requests_to("POST", "/api/access/token");
  ASSERT_EQ(resent.size(), 1u);
  EXPECT_EQ(json::parse(resent[0].body), (json{{"scope", "read"}, {"target_device_id", "peer"}}));

  struct Case {
    int status;
    std::string body;
    std::optional<std::string> token;
  };
  // Only the body decides. The 403 gives no token because it holds none, while the 500 gives its
  // string. An empty string is still a token, distinct from nullopt, but a number, an array or
  // unparsable text is not.
  const std::vector<Case> cases = {
      {403, R"({"error":"That device is not in your account"})", std::nullopt},
      {500, R"({"token":"from-a-500"})", "from-a-500"},
      {200, R"({"token":""})", ""},
      {200, R"({"token":5})", std::nullopt},
      {200, R"(["token"])", std::nullopt},
      {200, "not json", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    test::StubFault fault;
    fault.status = c.status;
    fault.body = c.body;
    stub.set_fault("POST", "/api/access/token", fault);
    EXPECT_EQ(remote::fetch_capability_token(*client, "peer"), c.token);
  }
  // The last fault would otherwise still answer "not json", and the pairs below would lack their
  // "cap" entry.
  stub.clear_faults();

  // Query pairs: the device id first, then the token.
  const auto pairs = remote::peer_query_pairs(*client, "peer");
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"device_id", config::local_device_id()}));
  EXPECT_EQ(pairs[1].first, "cap");

  // Signed out: no request, no token, the device id alone.
  std::filesystem::remove(auth::account_session_path());
  stub.clear();
  // The same client object obtained tokens a moment ago, so the session is not something it
  // carries: removing the file takes effect at the next call.
  EXPECT_FALSE(remote::fetch_capability_token(*client, "peer"));
  EXPECT_EQ(remote::peer_query_pairs(*client, "peer").size(), 1u);
  EXPECT_TRUE(stub.requests().empty());
}

TEST(PeerUrl, BracketsIpv6AndEncodesTheQuery) {
  EXPECT_EQ(remote::peer_url({"192.168.1.20", 8080}, "/api/files"), "http://192.168.1.20:8080/api/files");
  // Without brackets the colons of the address would run into the one before the port.
  EXPECT_EQ(remote::peer_url({"fd00::2", 8081}, "/api/files"), "http://[fd00::2]:8081/api/files");
  EXPECT_EQ(remote::peer_url({"nas.local", 80}, "/x"), "http://nas.local:80/x");
  // The colon, plus, slash and equals sign are escaped, while the underscore and the dot stay. An
  // unescaped plus could be read back as a space and spoil the token.
  EXPECT_EQ(remote::encode_query({{"device_id", "pc_0a:1b"}, {"cap", "a.b+c/="}}),
            "device_id=pc_0a%3A1b&cap=a.b%2Bc%2F%3D");
  const auto e = remote::peer_unreachable_error("10.0.0.5", 8080);
  EXPECT_EQ(e.status, 502);
  // The three escaped bytes are a dash in UTF-8. The space after them matters, as a hex escape
  // goes on for as long as hex digits follow.
  EXPECT_EQ(e.message,
            "Could not connect to this device at 10.0.0.5:8080. It shows online via the account, but this device "
            "can't reach it directly \xe2\x80\x94 they may be on different networks/Wi-Fi, or client isolation is "
            "blocking device-to-device connections.");
}

// The receiving side of a message, recording what arrives and answering a chosen status.
class FakeReceiver {
 public:
  FakeReceiver() {
    // Runs on a thread of the server while the test reads and sets the same members, hence the
    // lock around the whole body.
    server_.Post("/api/messages", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard guard(lock_);
      bodies_.push_back(req.body);
      targets_.push_back(req.target);
      agents_.push_back(req.get_header_value("User-Agent"));
      res.status = status_;
      // A text of its own, so a delivery error that passed it on would differ from the fixed
      // message the test expects.
      res.set_content(R"({"error":"receiver's own text"})", "application/json");
    });
    // Bound before the thread starts, so the port is known when the constructor returns.
    port_ = static_cast<std::uint16_t>(server_.bind_to_any_port("127.0.0.1"));
    // The wait below keeps a test that ends early from calling stop before the server loop has
    // begun.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  // Order matters: stop makes listen_after_bind return, and only then can join finish. Destroying
  // a thread that was not joined would end the program.
  ~FakeReceiver() {
    server_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  void answer(int status) {
    std::lock_guard guard(lock_);
    status_ = status;
  }
  // Returns a copy, as do the other two getters, so the test can look through it without the lock
  // while the server adds more.
  std::vector<std::string> bodies() {
    std::lock_guard guard(lock_);
    return bodies_;
  }
  std::vector<std::string> targets() {
    std::lock_guard guard(lock_);
    return targets_;
  }
  std::vector<std::string> agents() {
    std::lock_guard guard(lock_);
    return agents_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  std::mutex lock_;
  int status_ = 200;
  std::vector<std::string> bodies_, targets_, agents_;
};

TEST_F(PeerAccess, DeliveryAddsIdAndTokenAndJudgesOnlyTheStatus) {
  sign_in("ann@example.com");
  stub.add_device("ann@example.com", {{"device_id", "peer"}});
  FakeReceiver receiver;
  ASSERT_NE(receiver.port(), 8080);
  list_device("peer", std::nullopt, "127.0.0.1", receiver.port());

  receiver.answer(201);
  // Carries a device_id of its own to show that delivery overwrites it with the local one.
  const json message = {{"id", "m1"}, {"text", "hi"}, {"device_id", "spoofed"}};
  // The result is an optional error, so false means delivered. The 201 shows that success is not
  // limited to 200.
  EXPECT_FALSE(remote::deliver_message_to_peer("peer", message));
  ASSERT_EQ(receiver.bodies().size(), 1u);
  const json got = json::parse(receiver.bodies()[0]);
  EXPECT_EQ(got["id"], "m1");
  EXPECT_EQ(got["text"], "hi");
  EXPECT_EQ(got["device_id"], config::local_device_id());
  ASSERT_TRUE(got["cap"].is_string());
  const std::string cap = got["cap"].get<std::string>();
  // The expected query is built from the token found in the body, which proves that both places
  // carry the same one.
  EXPECT_EQ(receiver.targets()[0],
            "/api/messages?" + remote::encode_query({{"device_id", config::local_device_id()}, {"cap", cap}}));
  EXPECT_EQ(receiver.agents()[0], "Tessary/1.0");

  // A message that is not an object travels unchanged.
  EXPECT_FALSE(remote::deliver_message_to_peer("peer", json("hello")));
  // The quotes belong to the JSON text of a string. Such a value has no keys, so the id and token
  // cannot be added to it.
  EXPECT_EQ(receiver.bodies().back(), "\"hello\"");

  // Whatever the refusal, the caller sees the same 502: neither the receiver's status nor its text
  // comes through.
  for (int status : {403, 500, 302, 404}) {
    SCOPED_TRACE(status);
    receiver.answer(status);
    EXPECT_EQ(remote::deliver_message_to_peer("peer", message),
              (remote::ApiError{502, "Device did not accept the message"}));
  }

  // Signed out: the device id alone.
  receiver.answer(200);
  // Signing out does not stop delivery. The message goes out without a token and the receiver's
  // status still decides.
  std::filesystem::remove(auth::account_session_path());
  EXPECT_FALSE(remote::deliver_message_to_peer("peer", message));
  EXPECT_EQ(receiver.targets().back(),
            "/api/messages?" + remote::encode_query({{"device_id", config::local_device_id()}}));
  EXPECT_FALSE(json::parse(receiver.bodies().back()).contains("cap"));
}

TEST_F(PeerAccess, DeliveryToAnUnknownOrUnreachableDevice) {
  sign_in("ann@example.com");
  // Removes what signing in may have recorded, so the check below covers the delivery alone.
  stub.clear();
  // The address is looked up before a token is requested, so an unknown device costs no call to
  // the account server.
  EXPECT_EQ(remote::deliver_message_to_peer("stranger", json::object()),
            (remote::ApiError{404, "Device not found or offline"}));
  EXPECT_TRUE(stub.requests_to("POST", "/api/access/token").empty());

  const auto port = static_cast<std::uint16_t>(test::closed_port());
  // A single candidate is not probed, so the refusal comes from the message request itself and
  // gives the 502 with host and port, not the 404.
  list_device("peer", std::nullopt, "127.0.0.1", port);
  const auto failed = remote::deliver_message_to_peer("peer", json::object());
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, remote::peer_unreachable_error("127.0.0.1", port));
}

}  // namespace
