// The HTTP transport over real loopback connections: HTTP/1.1 framing (keep-alive, pipelining, chunked bodies,
// 100-continue), requests it cannot read, HTTP/2 by prior knowledge and by upgrade, clients that go away,
// faults while an answer streams, file bodies sent from the file, accept failures and binding; request bodies in
// any pieces, and slow ones from another computer (a namespace lab's host) that must hold no worker.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "app/routes.h"
#include "curl_http2.h"
#include "netlab.h"
#include "raw_http.h"
#include "server/file_body.h"
#include "server/http_server.h"
#include "server/router.h"
#include "server/transport_internal.h"
#include "temp_home.h"

using namespace tessary;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t BIG = 100ull << 20;

std::atomic<bool> g_noticed_gone{false};
std::atomic<bool> g_hold{false};
std::atomic<int> g_entered{0};  // handlers of /wait-for-leave and /hold that have begun

// Waits up to a minute for `n` of those handlers to have begun.
bool entered(int n) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (g_entered < n && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return g_entered >= n;
}

// Threads that let go of a GET /marked answer's body (the event loop that sent it, once it is out), and whether
// they then stay there until the test lets go (at most a minute), holding up everything else on that loop.
std::mutex g_body_ends_lock;
std::vector<std::thread::id> g_body_ends;
std::atomic<bool> g_hold_loops{false};

struct BodyEnd {
  BodyEnd() = default;
  BodyEnd(const BodyEnd&) = delete;
  BodyEnd& operator=(const BodyEnd&) = delete;
  ~BodyEnd() {
    {
      std::lock_guard lock(g_body_ends_lock);
      g_body_ends.push_back(std::this_thread::get_id());
    }
    for (int i = 0; i < 12'000 && g_hold_loops; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
};

std::size_t body_ends() {
  std::lock_guard lock(g_body_ends_lock);
  return g_body_ends.size();
}

// Waits up to a minute for `n` bodies to have been let go of.
bool bodies_ended(std::size_t n) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (body_ends() < n && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return body_ends() >= n;
}

// What the next GET /relayed answers: `prefix`, then `length` bytes that arrive on `source` (the node's end of a
// loopback connection whose other end the test writes), within `within` of the request.
struct Relay {
  std::string prefix;
  util::UniqueFd source;
  std::uint64_t length = 0;
  std::chrono::milliseconds within{60'000};
  std::atomic<int> taken{0};    // the transport took the connection
  std::atomic<int> written{0};  // the body went through `write` instead
};
std::mutex g_relay_lock;
std::shared_ptr<Relay> g_relay;

server::HttpResponse relayed_answer() {
  std::shared_ptr<Relay> relay;
  {
    std::lock_guard lock(g_relay_lock);
    relay = g_relay;
  }
  if (!relay) return server::text_response(404, "nothing to relay");
  server::HttpResponse r;
  r.headers.set("content-type", "application/octet-stream");
  r.stream = server::StreamBody{
      relay->prefix.size() + relay->length, [relay](const std::function<bool(std::string_view)>& sink) {
        ++relay->written;
        if (!relay->prefix.empty() && !sink(relay->prefix)) return false;
        std::vector<char> buffer(1 << 16);
        for (std::uint64_t left = relay->length; left > 0;) {
          const ssize_t n = ::recv(relay->source.get(), buffer.data(), std::min<std::uint64_t>(left, buffer.size()), 0);
          if (n <= 0) return false;
          left -= static_cast<std::uint64_t>(n);
          if (!sink(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return false;
        }
        return true;
      }};
  r.stream->take_socket = [relay]() -> std::optional<server::SocketSpan> {
    ++relay->taken;
    return server::SocketSpan{relay->prefix, std::make_shared<const util::UniqueFd>(std::move(relay->source)),
                              relay->length, std::chrono::steady_clock::now() + relay->within};
  };
  return r;
}

// Routes that show what the transport does with bodies and answers.
std::shared_ptr<server::Router> test_router(const std::filesystem::path& web) {
  std::vector<server::Route> routes;
  // Reads the whole body, answers with its size.
  routes.push_back({"POST",
                    "/echo-size",
                    server::CallerPolicy::open,
                    [](server::RequestContext& ctx) {
                      std::uint64_t n = 0;
                      auto read = ctx.request.body->read([&](std::string_view c) {
                        n += c.size();
                        return true;
                      });
                      if (!read) return server::text_response(400, read.error());
                      return server::text_response(200, std::to_string(n));
                    },
                    {}});
  // Reads the whole body: its size and a digest of its bytes, or 400 with what the read says.
  routes.push_back({"POST",
                    "/digest",
                    server::CallerPolicy::open,
                    [](server::RequestContext& ctx) {
                      std::uint64_t n = 0;
                      std::uint64_t digest = 14695981039346656037ull;
                      auto read = ctx.request.body->read([&](std::string_view c) {
                        n += c.size();
                        for (const char b : c) digest = (digest ^ static_cast<unsigned char>(b)) * 1099511628211ull;
                        return true;
                      });
                      if (!read) return server::text_response(400, read.error());
                      return server::text_response(200, std::to_string(n) + " " + std::to_string(digest));
                    },
                    {}});
  // Refuses without reading the body.
  routes.push_back({"POST",
                    "/refuse",
                    server::CallerPolicy::open,
                    [](server::RequestContext&) { return server::text_response(403, "no"); },
                    {}});
  // A generated body of BIG bytes, known length or chunked.
  for (const bool sized : {true, false}) {
    routes.push_back({"GET",
                      sized ? "/big" : "/big-chunked",
                      server::CallerPolicy::open,
                      [sized](server::RequestContext&) {
                        server::HttpResponse r;
                        r.headers.set("content-type", "application/octet-stream");
                        r.stream = server::StreamBody{sized ? std::optional<std::uint64_t>(BIG) : std::nullopt,
                                                      [](const std::function<bool(std::string_view)>& sink) {
                                                        const std::string block(1 << 16, 'b');
                                                        for (std::uint64_t sent = 0; sent < BIG; sent += block.size())
                                                          if (!sink(block)) return false;
                                                        return true;
                                                      }};
                        return r;
                      },
                      {}});
  }
  routes.push_back({"GET",
                    "/throws",
                    server::CallerPolicy::open,
                    [](server::RequestContext&) {
                      server::HttpResponse r;
                      r.stream = server::StreamBody{std::nullopt,
                                                    [](const std::function<bool(std::string_view)>& sink) -> bool {
                                                      sink("first piece");
                                                      throw std::runtime_error("archive entry vanished");
                                                    }};
                      return r;
                    },
                    {}});
  routes.push_back({"GET",
                    "/wait-for-leave",
                    server::CallerPolicy::open,
                    [](server::RequestContext& ctx) {
                      ++g_entered;
                      for (int i = 0; i < 1200; ++i) {
                        if (ctx.request.client_gone()) {
                          g_noticed_gone = true;
                          break;
                        }
                        std::this_thread::sleep_for(50ms);
                      }
                      return server::text_response(200, "done");
                    },
                    {}});
  // Keeps its worker until the test lets go.
  routes.push_back({"GET",
                    "/hold",
                    server::CallerPolicy::open,
                    [](server::RequestContext&) {
                      ++g_entered;
                      for (int i = 0; i < 2400 && g_hold; ++i) std::this_thread::sleep_for(25ms);
                      return server::text_response(200, "held");
                    },
                    {}});
  routes.push_back(
      {"GET", "/relayed", server::CallerPolicy::open, [](server::RequestContext&) { return relayed_answer(); }, {}});
  // A span of a file named in the query: /file?path=...&offset=N&length=M (the length may pass the file's end).
  routes.push_back({"GET",
                    "/file",
                    server::CallerPolicy::open,
                    [](server::RequestContext& ctx) {
                      const std::string query(ctx.request.query().value_or(""));
                      auto value = [&](const std::string& key) {
                        const auto at = query.find(key + "=");
                        return query.substr(at + key.size() + 1, query.find('&', at) - at - key.size() - 1);
                      };
                      util::UniqueFd fd(::open(value("path").c_str(), O_RDONLY | O_CLOEXEC));
                      if (!fd) return server::text_response(404, "no file");
                      server::HttpResponse r;
                      r.stream = server::file_body(std::make_shared<const util::UniqueFd>(std::move(fd)),
                                                   std::stoull(value("offset")), std::stoull(value("length")));
                      return r;
                    },
                    {}});
  // index.html as a file body that notes where it is let go of.
  routes.push_back({"GET",
                    "/marked",
                    server::CallerPolicy::open,
                    [web](server::RequestContext&) {
                      util::UniqueFd fd(::open((web / "index.html").c_str(), O_RDONLY | O_CLOEXEC));
                      if (!fd) return server::text_response(404, "no file");
                      const auto size = static_cast<std::uint64_t>(::lseek(fd.get(), 0, SEEK_END));
                      server::HttpResponse r;
                      r.stream = server::file_body(std::make_shared<const util::UniqueFd>(std::move(fd)), 0, size);
                      r.stream->write = [write = std::move(r.stream->write), end = std::make_shared<BodyEnd>()](
                                            const std::function<bool(std::string_view)>& sink) { return write(sink); };
                      return r;
                    },
                    {}});
  server::RouterHooks open_to_all;
  open_to_all.check_caller = [](const server::Route&, server::RequestContext&) -> std::optional<server::HttpResponse> {
    return std::nullopt;
  };
  return std::make_shared<server::Router>(std::move(routes), web, std::move(open_to_all));
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct CurlResult {
  long status = 0;
  long version = 0;
  std::uint64_t received = 0;
  std::string body;  // up to 1 MiB kept
  CURLcode code = CURLE_OK;
};

// One request with libcurl; `http` is CURL_HTTP_VERSION_*; `upload` bytes of 'u' are sent chunked when given.
CurlResult curl_call(const std::string& url, long http, std::optional<std::uint64_t> upload = std::nullopt,
                     const std::string& method = "GET", const std::string& json = "") {
  CurlResult out;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, http);
  test::receive_http2_whole(curl);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_slist* headers = nullptr;
  struct Upload {
    std::uint64_t left;
  } up{upload.value_or(0)};
  if (upload) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(
        curl, CURLOPT_READFUNCTION, +[](char* buf, std::size_t size, std::size_t n, void* user) {
          auto* u = static_cast<Upload*>(user);
          const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(u->left, size * n));
          std::memset(buf, 'u', take);
          u->left -= take;
          return take;
        });
    curl_easy_setopt(curl, CURLOPT_READDATA, &up);
    headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
  } else if (method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, json.c_str());
    headers = curl_slist_append(headers, "Content-Type: application/json");
  }
  if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t size, std::size_t n, void* user) {
        auto* r = static_cast<CurlResult*>(user);
        r->received += size * n;
        if (r->body.size() < (1u << 20)) r->body.append(data, size * n);
        return size * n;
      });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
  out.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &out.version);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return out;
}

class Transport : public ::testing::Test {
 protected:
  void SetUp() override { test::write_file(home.path() / "web" / "index.html", "<html>ui</html>"); }
  std::string url(std::uint16_t port, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
  test::TempHome home;
};

TEST_F(Transport, KeepAlivePipeliningChunkedBodiesAndContinue) {
  test::ServedRouter node(test_router(home.path() / "web"));
  const int fd = test::raw_connect(node.port());
  ASSERT_GE(fd, 0);
  // Three requests in one write, the second with a chunked body: three answers, in order, on one connection.
  test::raw_send(fd,
                 "GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n"
                 "POST /echo-size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                 "5\r\nhello\r\n3;ext=1\r\nabc\r\n0\r\n\r\n"
                 "POST /echo-size HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nwxyz");
  const std::string answers = test::raw_receive_until(
      fd, [](const std::string& s) { return count_of(s, "HTTP/1.1 200") == 3 && s.ends_with("\r\n\r\n4"); });
  EXPECT_EQ(count_of(answers, "HTTP/1.1 200 OK"), 3u) << answers;
  EXPECT_NE(answers.find("\r\n\r\n8HTTP/1.1"), std::string::npos) << answers;
  EXPECT_EQ(answers.find("Connection: close"), std::string::npos);

  // Expect: 100-continue: the body is asked for only by a handler that reads it.
  test::raw_send(fd, "POST /echo-size HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\nExpect: 100-continue\r\n\r\n");
  const std::string go_on =
      test::raw_receive_until(fd, [](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; });
  EXPECT_EQ(go_on, "HTTP/1.1 100 Continue\r\n\r\n");
  test::raw_send(fd, "123456");
  const std::string after = test::raw_receive_until(fd, [](const std::string& s) { return s.ends_with("\r\n\r\n6"); });
  EXPECT_TRUE(after.starts_with("HTTP/1.1 200 OK")) << after;
  ::close(fd);

  // A refusal answered from the headers: no 100, the body is never read, the connection ends after the answer.
  const int other = test::raw_connect(node.port());
  test::raw_send(other,
                 "POST /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000000\r\nExpect: 100-continue\r\n\r\n");
  const std::string refused = test::raw_receive_until(other, [](const std::string&) { return false; });
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 403 Forbidden")) << refused;
  EXPECT_NE(refused.find("Connection: close"), std::string::npos);
  EXPECT_EQ(refused.find("100 Continue"), std::string::npos);
  ::close(other);
}

// Whatever the request looks like, the answer has the router's layers.
TEST_F(Transport, OddRequestsGetTheLayers) {
  test::ServedRouter node(std::shared_ptr<server::Router>(app::build_router(home.path() / "web")));
  struct Row {
    std::string request;
    int status;
    std::string body;  // expected at the start of the body; empty: not checked
  };
  const std::vector<Row> rows = {
      {"BREW /api/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 405, ""},
      {"FOO-BAR /some/page HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 405, ""},
      {"GET /a%0d%0aSet-Cookie:%20x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200, "<html>ui</html>"},
      {"GET /api/%0a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 200, "<html>ui</html>"},
      {"GET /api/status HTTP/1.1\r\nHost: x\r\nRange: bytes=oops\r\nConnection: close\r\n\r\n", 200, "{"},
      {"GET /api/status HTTP/1.1\r\nHost: x\r\nRange: bytes=5-1,zz\r\nConnection: close\r\n\r\n", 200, "{"},
      {"GET /api/status HTTP/1.1\r\nHost: x\r\nBad Header: y\r\n\r\n", 400, "Bad Request"},
      {"GET /api/status HTTP/1.1\r\nHost: x\r\nNoColon\r\n\r\n", 400, "Bad Request"},
      {"GET /api/status HTTP/1.1\r\nHost: x\r\nContent-Length: 12x\r\n\r\n", 400, "Bad Request"},
      {"GET /api/status HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked, zz\r\n\r\n", 400, "Bad Request"},
      {"GET /api/status HTTP/9.9\r\nHost: x\r\n\r\n", 400, "Bad Request"},
      {"GET\r\n\r\n", 400, "Bad Request"},
      {"GET /api/status HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(100'000, 'a') + "\r\n\r\n", 400, "Bad Request"},
  };
  for (const auto& row : rows) {
    const auto r = test::raw_exchange(node.port(), row.request);
    SCOPED_TRACE(row.request.substr(0, 90));
    EXPECT_EQ(r.status, row.status) << r.head;
    EXPECT_NE(r.head.find("cache-control: no-cache"), std::string::npos) << r.head;
    EXPECT_NE(r.head.find("access-control-allow-origin: *"), std::string::npos) << r.head;
    if (!row.body.empty()) EXPECT_TRUE(r.body.starts_with(row.body)) << r.body.substr(0, 80);
  }
}

TEST_F(Transport, HttpTwoByPriorKnowledgeAndUpgrade) {
  test::ServedRouter real(std::shared_ptr<server::Router>(app::build_router(home.path() / "web")));
  test::ServedRouter node(test_router(home.path() / "web"));
  for (const long version : {long(CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE), long(CURL_HTTP_VERSION_2_0)}) {
    SCOPED_TRACE(version);
    const auto status = curl_call(url(real.port(), "/api/status"), version);
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(status.version, CURL_HTTP_VERSION_2_0);
    EXPECT_TRUE(status.body.starts_with("{")) << status.body;

    const auto refusal = curl_call(url(real.port(), "/api/settings"), version, std::nullopt, "POST", "{oops");
    EXPECT_EQ(refusal.status, 400);
    EXPECT_TRUE(refusal.body.starts_with("Failed to parse the request body as JSON: ")) << refusal.body;

    for (const std::string path : {"/big", "/big-chunked"}) {
      const auto download = curl_call(url(node.port(), path), version);
      EXPECT_EQ(download.code, CURLE_OK);
      EXPECT_EQ(download.status, 200);
      EXPECT_EQ(download.received, BIG);
    }
    const auto upload = curl_call(url(node.port(), "/echo-size"), version, BIG);
    EXPECT_EQ(upload.code, CURLE_OK);
    EXPECT_EQ(upload.body, std::to_string(BIG));
  }
  // HTTP/1.1 stays the default.
  const auto plain = curl_call(url(node.port(), "/big"), CURL_HTTP_VERSION_1_1);
  EXPECT_EQ(plain.version, CURL_HTTP_VERSION_1_1);
  EXPECT_EQ(plain.received, BIG);
}

TEST_F(Transport, HandlersNoticeAClientThatLeftAndFaultsEndOnlyTheirAnswer) {
  test::ServedRouter node(test_router(home.path() / "web"));
  g_noticed_gone = false;
  g_entered = 0;
  const int fd = test::raw_connect(node.port());
  test::raw_send(fd, "GET /wait-for-leave HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(entered(1));
  ::close(fd);
  for (int i = 0; i < 1200 && !g_noticed_gone; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(g_noticed_gone);

  // A streaming sink says false once the client is gone: a download stops instead of running to its end.
  const int reader = test::raw_connect(node.port());
  test::raw_send(reader, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  test::raw_receive_until(reader, [](const std::string& s) { return s.size() > 100'000; });
  ::close(reader);

  const auto cut = test::raw_request(node.port(), "GET", "/throws");
  EXPECT_EQ(cut.status, 200);
  EXPECT_NE(cut.body.find("first piece"), std::string::npos);
  EXPECT_EQ(cut.body.find("0\r\n\r\n"), std::string::npos) << "a cut answer must not look complete";
  EXPECT_EQ(test::raw_request(node.port(), "GET", "/index.html").status, 200);
}

std::string random_bytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 generator(seed);
  std::string out(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t v = generator();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

std::size_t open_descriptors() {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

// Waits up to `limit` for this process to hold `expected` descriptors or fewer; the count last seen.
std::size_t descriptors_settle(std::size_t expected, std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::size_t n = open_descriptors();
  while (n > expected && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
    n = open_descriptors();
  }
  return n;
}

// Reads answers one after another from a kept-alive connection (bodies framed by Content-Length).
class AnswerReader {
 public:
  explicit AnswerReader(int fd) : fd_(fd) {}
  struct Answer {
    int status = 0;
    std::string head;
    std::string body;
    bool whole = false;  // the body arrived as long as announced
  };
  Answer next(bool head_only = false) {
    Answer a;
    while (carry_.find("\r\n\r\n") == std::string::npos && fill()) {
    }
    const auto end = carry_.find("\r\n\r\n");
    if (end == std::string::npos) return a;
    a.head = carry_.substr(0, end);
    carry_.erase(0, end + 4);
    a.status = std::stoi(a.head.substr(9, 3));
    std::uint64_t length = 0;
    if (const auto at = a.head.find("Content-Length: "); at != std::string::npos)
      length = std::stoull(a.head.substr(at + 16));
    if (head_only) length = 0;
    while (carry_.size() < length && fill()) {
    }
    a.whole = carry_.size() >= length;
    a.body = carry_.substr(0, std::min<std::uint64_t>(length, carry_.size()));
    carry_.erase(0, a.body.size());
    return a;
  }
  // Whether the node closes the connection (rather than leaving it hanging) once everything sent is read.
  bool closed() {
    while (fill()) {
    }
    return closed_;
  }
  const std::string& rest() const { return carry_; }

 private:
  bool fill() {
    char buffer[1 << 16];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) closed_ = true;
    if (n <= 0) return false;
    carry_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  int fd_;
  std::string carry_;
  bool closed_ = false;
};

// A body that is a span of a regular file arrives byte for byte, whichever route made it: the web root (whole,
// ranges, HEAD), a file body of any span, a device that is not a regular file; all pipelined on one kept-alive
// connection that goes on serving afterwards.
TEST_F(Transport, FileBodiesArriveWholeOnAKeptAliveConnection) {
  const std::string data = random_bytes(40u << 20, 7);
  const auto file = home.path() / "web" / "big.bin";
  test::write_file(file, data);
  test::write_file(home.path() / "web" / "empty.bin", "");
  test::ServedRouter node(test_router(home.path() / "web"));
  const std::string span = "/file?path=" + file.string();
  struct Row {
    std::string target;
    std::string range;  // a Range header, when not empty
    int status;
    std::string body;
  };
  const std::vector<Row> rows = {
      {"/big.bin", "", 200, data},
      {"/big.bin", "bytes=1000-2000999", 206, data.substr(1000, 2'000'000)},
      {"/big.bin", "bytes=-4097", 206, data.substr(data.size() - 4097)},
      {"/big.bin", "bytes=" + std::to_string(data.size() - 1) + "-", 206, data.substr(data.size() - 1)},
      {"/empty.bin", "", 200, ""},
      {span + "&offset=12345&length=3000001", "", 200, data.substr(12345, 3'000'001)},
      {span + "&offset=" + std::to_string(data.size()) + "&length=0", "", 200, ""},
      {"/file?path=/dev/zero&offset=0&length=1048577", "", 200, std::string(1'048'577, '\0')},
  };
  const int fd = test::raw_connect(node.port());
  ASSERT_GE(fd, 0);
  std::string requests;
  for (const auto& row : rows)
    requests += "GET " + row.target + " HTTP/1.1\r\nHost: x\r\n" +
                (row.range.empty() ? "" : "Range: " + row.range + "\r\n") + "\r\n";
  requests += "HEAD /big.bin HTTP/1.1\r\nHost: x\r\n\r\n";
  requests += "GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n";
  test::raw_send(fd, requests);
  AnswerReader reader(fd);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target + " " + row.range);
    const auto a = reader.next();
    EXPECT_EQ(a.status, row.status) << a.head;
    EXPECT_TRUE(a.whole);
    EXPECT_EQ(a.body.size(), row.body.size());
    EXPECT_TRUE(a.body == row.body) << "the body differs from the file";
    EXPECT_EQ(a.head.find("Connection: close"), std::string::npos) << a.head;
  }
  const auto head = reader.next(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_NE(head.head.find("Content-Length: " + std::to_string(data.size())), std::string::npos) << head.head;
  const auto after = reader.next();
  EXPECT_EQ(after.status, 200) << after.head;
  EXPECT_EQ(after.body, "<html>ui</html>");
  EXPECT_EQ(reader.rest(), "") << "nothing may follow the last answer";
  ::close(fd);
}

// A file that turns out shorter than its answer announced (cut before or while it is sent) ends the answer where
// the file ends: what arrived is the file's own bytes, and the node closes the connection rather than hang or
// pad it.
TEST_F(Transport, AFileShorterThanAnnouncedEndsItsAnswer) {
  const std::string data = random_bytes(64u << 20, 11);
  const auto file = home.path() / "shrinking.bin";
  test::write_file(file, data);
  test::ServedRouter node(test_router(home.path() / "web"));

  // Announced longer than the file is.
  {
    const int fd = test::raw_connect(node.port());
    test::raw_send(fd, "GET /file?path=" + file.string() + "&offset=" + std::to_string(data.size() - 5000) +
                           "&length=10000 HTTP/1.1\r\nHost: x\r\n\r\n");
    AnswerReader reader(fd);
    const auto a = reader.next();
    EXPECT_EQ(a.status, 200);
    EXPECT_NE(a.head.find("Content-Length: 10000"), std::string::npos) << a.head;
    EXPECT_FALSE(a.whole);
    EXPECT_TRUE(a.body == data.substr(data.size() - 5000));
    EXPECT_TRUE(reader.closed());
    ::close(fd);
  }
  // Cut to a page boundary while the client is still reading.
  {
    const int fd = test::raw_connect(node.port());
    test::raw_send(fd, "GET /file?path=" + file.string() + "&offset=0&length=" + std::to_string(data.size()) +
                           " HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string first = test::raw_receive_until(fd, [](const std::string& s) { return s.size() > (1u << 20); });
    ASSERT_TRUE(first.starts_with("HTTP/1.1 200"));
    ASSERT_EQ(::truncate(file.c_str(), 2 << 20), 0);
    std::string all = first + test::raw_receive_until(fd, [](const std::string&) { return false; });
    const auto body_at = all.find("\r\n\r\n") + 4;
    const std::string body = all.substr(body_at);
    EXPECT_LT(body.size(), data.size()) << "the answer should end early";
    EXPECT_TRUE(body == data.substr(0, body.size())) << "what arrived must be the file's own bytes";
    ::close(fd);
  }
  EXPECT_EQ(test::raw_request(node.port(), "GET", "/index.html").status, 200);
}

// A client that leaves in the middle of a file, or stops reading for longer than a write may wait, frees its
// connection and the file: the node's descriptors go back to what they were.
TEST_F(Transport, AClientLeavingAFileBodyFreesItsConnection) {
  test::write_file(home.path() / "web" / "big.bin", random_bytes(48u << 20, 3));
  server::TransportOptions options;
  options.io_timeout = 500ms;
  test::ServedRouter node(test_router(home.path() / "web"), options);
  EXPECT_EQ(test::raw_request(node.port(), "GET", "/index.html").status, 200);
  const std::size_t before = descriptors_settle(0, 300ms);

  for (const bool reset : {false, true}) {
    const int fd = test::raw_connect(node.port());
    test::raw_send(fd, "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
    test::raw_receive_until(fd, [](const std::string& s) { return s.size() > 200'000; });
    if (reset) {
      linger abort_on_close{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    }
    ::close(fd);
  }
  EXPECT_EQ(descriptors_settle(before), before) << "a connection (or its file) stayed open";

  // One that stays connected but never reads: dropped after the write time-out; only its own end stays.
  const int stalled = test::raw_connect(node.port());
  test::raw_send(stalled, "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(descriptors_settle(before + 1), before + 1) << "a stalled transfer was kept";
  ::close(stalled);
  EXPECT_EQ(test::raw_request(node.port(), "GET", "/index.html").status, 200);
}

// A file body waits for a slow client without a worker: with every worker's worth of downloads stalled, other
// requests are still answered, and the stalled downloads then complete.
TEST_F(Transport, StalledFileDownloadsHoldNoWorker) {
  const std::string data = random_bytes(32u << 20, 5);
  test::write_file(home.path() / "web" / "big.bin", data);
  server::TransportOptions options;
  options.workers = 2;
  options.loopback_workers = 0;
  options.max_worker_wait = 5s;  // held workers would refuse the request; busy ones still answer it in time
  test::ServedRouter node(test_router(home.path() / "web"), options);
  std::vector<int> stalled;
  for (int i = 0; i < 3; ++i) {
    stalled.push_back(test::raw_connect(node.port()));
    test::raw_send(stalled.back(), "GET /big.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(test::raw_request(node.port(), "GET", "/index.html").status, 200);
  for (const int fd : stalled) {
    AnswerReader reader(fd);
    const auto a = reader.next();
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(a.body == data);
    EXPECT_TRUE(reader.closed());
    ::close(fd);
  }
}

// Stopping the node while file bodies are under way (one client reading, one stalled) ends them: the clients see
// their connections close, and the node neither hangs nor dies of a signal on the way.
TEST_F(Transport, StoppingEndsFileTransfersUnderWay) {
  test::write_file(home.path() / "web" / "big.bin", random_bytes(256u << 20, 9));
  const int reading = [&] {
    auto node = std::make_unique<test::ServedRouter>(test_router(home.path() / "web"));
    const int stalled = test::raw_connect(node->port());
    test::raw_send(stalled, "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
    const int fd = test::raw_connect(node->port());
    test::raw_send(fd, "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
    std::thread reader([fd] { test::raw_receive_until(fd, [](const std::string&) { return false; }); });
    std::this_thread::sleep_for(100ms);
    node.reset();  // stops while both transfers run
    reader.join();
    ::close(stalled);
    return fd;
  }();
  ::close(reading);
}

// Connections are spread over the event loops: with every loop held up in turn by a body it let go of, the next
// connection is still answered (on a loop of its own); stopping then ends every loop, though each still has a
// kept-alive connection.
TEST_F(Transport, ConnectionsAreSpreadOverTheEventLoopsAndStoppingEndsThemAll) {
  constexpr int LOOPS = 4;
  server::TransportOptions options;
  options.event_loops = LOOPS;
  auto node = std::make_unique<test::ServedRouter>(test_router(home.path() / "web"), options);
  {
    std::lock_guard lock(g_body_ends_lock);
    g_body_ends.clear();
  }
  g_hold_loops = true;
  struct LetGo {
    ~LetGo() { g_hold_loops = false; }  // before the node stops, whatever failed
  } let_go;
  std::vector<int> kept;
  for (int i = 0; i < LOOPS; ++i) {
    kept.push_back(test::raw_connect(node->port()));
    ASSERT_GE(kept.back(), 0);
    test::raw_send(kept.back(), "GET /marked HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto a = AnswerReader(kept.back()).next();
    ASSERT_EQ(a.status, 200) << "connection " << i << " was not answered";
    EXPECT_EQ(a.body, "<html>ui</html>");
    ASSERT_TRUE(bodies_ended(static_cast<std::size_t>(i) + 1));  // that loop is held from here on
  }
  {
    std::lock_guard lock(g_body_ends_lock);
    const std::set<std::thread::id> threads(g_body_ends.begin(), g_body_ends.end());
    EXPECT_EQ(threads.size(), static_cast<std::size_t>(LOOPS));
  }
  g_hold_loops = false;
  node.reset();  // returns only once every loop's thread has ended
  for (const int fd : kept) {
    EXPECT_TRUE(AnswerReader(fd).closed());
    ::close(fd);
  }
}

// No request waits for a worker without bound: one that finds none in time is answered 503 with Retry-After and
// the layers, over HTTP/1.1 and HTTP/2, while the busy workers finish undisturbed; then the node serves again.
TEST_F(Transport, ARequestWaitsForAWorkerOnlySoLong) {
  server::TransportOptions options;
  options.workers = 2;
  options.loopback_workers = 0;
  options.max_worker_wait = 300ms;
  test::ServedRouter node(test_router(home.path() / "web"), options);
  g_hold = true;
  g_entered = 0;
  std::vector<int> holders;
  for (int i = 0; i < 2; ++i) {
    holders.push_back(test::raw_connect(node.port()));
    test::raw_send(holders.back(), "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  EXPECT_TRUE(entered(2));  // both workers held

  const auto busy = test::raw_request(node.port(), "GET", "/index.html");
  EXPECT_EQ(busy.status, 503) << busy.head;
  EXPECT_NE(busy.head.find("Retry-After: 1"), std::string::npos) << busy.head;
  EXPECT_NE(busy.head.find("cache-control: no-cache"), std::string::npos) << busy.head;
  EXPECT_NE(busy.head.find("Connection: close"), std::string::npos) << busy.head;
  EXPECT_EQ(curl_call(url(node.port(), "/index.html"), CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE).status, 503);

  g_hold = false;
  for (const int fd : holders) {
    const std::string held = test::raw_receive_until(fd, [](const std::string& s) { return s.ends_with("held"); });
    EXPECT_TRUE(held.starts_with("HTTP/1.1 200")) << held;
    ::close(fd);
  }
  EXPECT_EQ(test::raw_request(node.port(), "GET", "/index.html").status, 200);
}

// Other computers' requests may wait only so many at once; past that they are refused on arrival, while this
// device's own callers still queue.
TEST(WorkerPool, WaitingForeignJobsAreCappedAndLoopbackJobsStillQueue) {
  server::WorkerPool pool(
      {.workers = 2, .loopback_workers = 0, .per_address = 8, .max_wait = 60s, .max_waiting_foreign = 1});
  std::atomic<bool> release{false};
  std::atomic<int> started{0}, ran{0}, refused{0};
  auto job = [&](bool loopback, bool blocks) {
    return server::WorkerPool::Job{loopback, "192.168.1.9",
                                   [&started, &release, &ran, blocks] {
                                     ++started;
                                     while (blocks && !release) std::this_thread::sleep_for(5ms);
                                     ++ran;
                                   },
                                   [&refused] { ++refused; }};
  };
  // Lets the held jobs go however the test ends, before the pool joins its workers.
  const std::unique_ptr<std::atomic<bool>, void (*)(std::atomic<bool>*)> let_go(
      &release, [](std::atomic<bool>* r) { *r = true; });
  const auto taken = [&](int n) {
    for (int i = 0; i < 500 && started < n; ++i) std::this_thread::sleep_for(10ms);
    return started.load() == n;
  };
  pool.submit(job(false, true));
  ASSERT_TRUE(taken(1));
  pool.submit(job(false, true));
  ASSERT_TRUE(taken(2));           // both workers taken
  pool.submit(job(false, false));  // waits
  pool.submit(job(false, false));  // one too many: refused at once
  EXPECT_EQ(refused.load(), 1);
  pool.submit(job(true, false));  // this device's own: waits all the same
  EXPECT_EQ(refused.load(), 1);
  EXPECT_EQ(ran.load(), 0);
  release = true;
  for (int i = 0; i < 200 && ran < 4; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ran.load(), 4);
  EXPECT_EQ(refused.load(), 1);
}

// An HTTP/2 header block must be whole within the header deadline, like an HTTP/1.1 one: a client that begins a
// request and never ends its headers loses the connection instead of keeping it for ever.
TEST_F(Transport, AnHttpTwoHeaderBlockHasADeadline) {
  server::TransportOptions options;
  options.header_deadline = 300ms;
  test::ServedRouter node(test_router(home.path() / "web"), options);
  const int fd = test::raw_connect(node.port());
  ASSERT_GE(fd, 0);
  std::string opening = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  opening += std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);  // SETTINGS, empty
  // HEADERS on stream 1 holding ":method: GET", without END_HEADERS: the block never ends.
  opening += std::string("\x00\x00\x01\x01\x00\x00\x00\x00\x01\x82", 10);
  test::raw_send(fd, opening);
  const auto started = std::chrono::steady_clock::now();
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
  }
  EXPECT_EQ(n, 0) << "the node should close the connection, not leave it to the client's time-out";
  EXPECT_LT(std::chrono::steady_clock::now() - started, 9s);
  ::close(fd);
}

// The HTTP/1.1 deadlines on a kept-alive connection: each wait for a request gets the whole idle time from its
// own start (not from the connection's), and a header block begun later still has only the header deadline.
// The deadlines are seconds apart, so a busy machine's late wake-ups cannot be taken for either of them.
TEST_F(Transport, KeptAliveConnectionsKeepTheirDeadlines) {
  server::TransportOptions options;
  options.header_deadline = 1s;
  options.idle_timeout = 4s;
  test::ServedRouter node(test_router(home.path() / "web"), options);
  const std::string request = "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  auto closed_after = [](int fd) {
    const auto started = std::chrono::steady_clock::now();
    char buffer[4096];
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
    return std::chrono::steady_clock::now() - started;
  };
  auto answered = [&](int fd) {
    test::raw_send(fd, request);
    return test::raw_receive_head(fd).starts_with("HTTP/1.1 200");
  };

  // Idle: a request 2 s in, the next wait lasts its own 4 s (one that ran from the connection's start, 2 s).
  int fd = test::raw_connect(node.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(answered(fd));
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(answered(fd)) << "the first wait's deadline must not cut the second";
  const auto idle = closed_after(fd);
  EXPECT_GE(idle, 3s);
  EXPECT_LT(idle, 30s);
  ::close(fd);

  // A header begun after a request: cut at the header deadline, well before the idle time.
  fd = test::raw_connect(node.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(answered(fd));
  test::raw_send(fd, "GET /index.html HTTP/1.1\r\nHo");
  const auto header = closed_after(fd);
  EXPECT_GE(header, 800ms);
  EXPECT_LT(header, 3s);
  ::close(fd);
}

TEST_F(Transport, AcceptFailuresPauseAndResume) {
  std::atomic<int> faults{1};
  server::TransportOptions options;
  options.accept_fault = [&]() -> std::error_code {
    if (faults.fetch_sub(1) > 0) return std::error_code(EMFILE, std::generic_category());
    return {};
  };
  // The holder's own first request meets the first fault; the server keeps accepting after its pauses.
  const auto started = std::chrono::steady_clock::now();
  test::ServedRouter node(test_router(home.path() / "web"), options);
  const auto r = test::raw_request(node.port(), "GET", "/index.html");
  EXPECT_EQ(r.status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
  EXPECT_LE(faults.load(), 0);
}

TEST_F(Transport, BindingAndRebinding) {
  auto router = test_router(home.path() / "web");
  server::HttpServer first(router);
  ASSERT_TRUE(first.bind("127.0.0.1:0"));
  const std::string bind_text = "127.0.0.1:" + std::to_string(first.port());
  // A second server on a port in use is refused with the system's text.
  server::HttpServer second(router);
  const auto refused = second.bind(bind_text);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("Address already in use"), std::string::npos) << refused.error();

  // Stopped with a connection just served (TIME_WAIT on the server side), a new server binds at once.
  std::thread serving([&] { first.serve(); });
  EXPECT_EQ(test::raw_request(first.port(), "GET", "/index.html").status, 200);
  first.stop();
  serving.join();
  server::HttpServer again(router);
  ASSERT_TRUE(again.bind(bind_text));
  std::thread serving_again([&] { again.serve(); });
  EXPECT_EQ(test::raw_request(again.port(), "GET", "/index.html").status, 200);
  again.stop();
  serving_again.join();
}

// The two ends of a loopback TCP connection: the first is relayed by the node, the test writes the second.
std::pair<util::UniqueFd, util::UniqueFd> loopback_pair() {
  util::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), 1) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &length) != 0)
    return {};
  util::UniqueFd writer(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(writer.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  util::UniqueFd source(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  return {std::move(source), std::move(writer)};
}

// Sets up the next /relayed answer; the writing end of its connection is returned.
util::UniqueFd relay_next(std::string prefix, std::uint64_t length,
                          std::chrono::milliseconds within = std::chrono::milliseconds(60'000)) {
  auto [source, writer] = loopback_pair();
  auto relay = std::make_shared<Relay>();
  relay->prefix = std::move(prefix);
  relay->source = std::move(source);
  relay->length = length;
  relay->within = within;
  std::lock_guard lock(g_relay_lock);
  g_relay = std::move(relay);
  return std::move(writer);
}

std::shared_ptr<Relay> last_relay() {
  std::lock_guard lock(g_relay_lock);
  return g_relay;
}

// Writes `data` to `fd` (false once the other end is gone), then closes it when asked.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Writes until the other end is gone (true) or `limit` bytes went (false): whether the node closed it.
bool writes_until_closed(int fd, std::uint64_t limit) {
  const std::string block(1 << 16, 'r');
  for (std::uint64_t sent = 0; sent < limit; sent += block.size())
    if (!write_all(fd, block)) return true;
  return false;
}

// A body relayed from another connection arrives byte for byte, moved by the transport itself (the answer's
// `write` never runs), whatever its size: nothing, only the bytes that had arrived, a large body; on one
// kept-alive connection that goes on serving. HTTP/2 and HEAD take the ordinary way.
TEST_F(Transport, RelayedBodiesArriveWholeWithoutPassingThroughTheAnswer) {
  test::ServedRouter node(test_router(home.path() / "web"));
  const std::size_t before = descriptors_settle(0, 300ms);
  struct Row {
    std::string prefix;
    std::string rest;
  };
  const std::vector<Row> rows = {
      {"", ""},
      {"arrived early", ""},
      {random_bytes(200'000, 21), random_bytes(48u << 20, 22)},
      {"", random_bytes(3u << 20, 23)},
  };
  const int fd = test::raw_connect(node.port());
  AnswerReader reader(fd);
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.prefix.size()) + " + " + std::to_string(row.rest.size()));
    util::UniqueFd writer = relay_next(row.prefix, row.rest.size());
    test::raw_send(fd, "GET /relayed HTTP/1.1\r\nHost: x\r\n\r\n");
    std::thread feed([&] { write_all(writer.get(), row.rest); });
    const auto a = reader.next();
    feed.join();
    EXPECT_EQ(a.status, 200) << a.head;
    EXPECT_TRUE(a.whole);
    EXPECT_NE(a.head.find("Content-Length: " + std::to_string(row.prefix.size() + row.rest.size())), std::string::npos)
        << a.head;
    EXPECT_EQ(a.head.find("Connection: close"), std::string::npos) << a.head;
    EXPECT_TRUE(a.body == row.prefix + row.rest) << "the body differs from what was relayed";
    EXPECT_EQ(last_relay()->taken, 1);
    EXPECT_EQ(last_relay()->written, 0);
  }
  test::raw_send(fd, "GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n");
  const auto after = reader.next();
  EXPECT_EQ(after.body, "<html>ui</html>");
  ::close(fd);
  EXPECT_EQ(descriptors_settle(before), before) << "a relayed connection or its pipe stayed open";

  // HTTP/2 streams it through `write`; HEAD sends neither.
  {
    util::UniqueFd writer = relay_next("h2:", 5u << 20);
    std::thread feed([&] { write_all(writer.get(), std::string(5u << 20, 'h')); });
    const auto download = curl_call(url(node.port(), "/relayed"), CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
    feed.join();
    EXPECT_EQ(download.code, CURLE_OK);
    EXPECT_EQ(download.received, 3u + (5u << 20));
    EXPECT_EQ(last_relay()->taken, 0);
    EXPECT_EQ(last_relay()->written, 1);
  }
  {
    util::UniqueFd writer = relay_next("", 1000);
    const auto head = test::raw_request(node.port(), "HEAD", "/relayed");
    EXPECT_EQ(head.status, 200);
    EXPECT_NE(head.head.find("Content-Length: 1000"), std::string::npos) << head.head;
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(last_relay()->taken, 0);
    EXPECT_EQ(last_relay()->written, 0);
  }
}

// A relayed body whose source ends before its announced length, or stays silent past the answer's deadline, ends
// the answer cut: what arrived is the source's own bytes, the connection closes, and so does the source's.
TEST_F(Transport, ARelayedBodyCutOrLateAtItsSourceEndsItsAnswerCut) {
  test::ServedRouter node(test_router(home.path() / "web"));
  const std::string data = random_bytes(8u << 20, 31);
  for (const bool late : {false, true}) {
    SCOPED_TRACE(late ? "late" : "cut");
    util::UniqueFd writer = relay_next("p", data.size(), late ? 1000ms : 60000ms);
    const int fd = test::raw_connect(node.port());
    test::raw_send(fd, "GET /relayed HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(write_all(writer.get(), std::string_view(data).substr(0, 3u << 20)));
    if (!late) writer.reset();  // ends early; a late source just stays silent
    AnswerReader reader(fd);
    const auto a = reader.next();
    EXPECT_EQ(a.status, 200);
    EXPECT_FALSE(a.whole);
    EXPECT_TRUE(a.body == "p" + data.substr(0, 3u << 20)) << a.body.size();
    EXPECT_TRUE(reader.closed());
    ::close(fd);
    if (late) EXPECT_TRUE(writes_until_closed(writer.get(), 1ull << 30)) << "the source stayed open";
  }
  EXPECT_EQ(test::raw_request(node.port(), "GET", "/index.html").status, 200);
}

// A client that leaves in the middle of a relayed body, or stops reading past the write time-out, ends the relay:
// the source's connection is closed and the node's descriptors go back to what they were.
TEST_F(Transport, AClientLeavingARelayedBodyClosesItsSource) {
  server::TransportOptions options;
  options.io_timeout = 500ms;
  test::ServedRouter node(test_router(home.path() / "web"), options);
  EXPECT_EQ(test::raw_request(node.port(), "GET", "/index.html").status, 200);
  const std::size_t before = descriptors_settle(0, 300ms);
  for (const int way : {0, 1, 2}) {  // leaves, resets, stalls
    SCOPED_TRACE(way);
    util::UniqueFd writer = relay_next("", 1ull << 40);
    const int fd = test::raw_connect(node.port());
    test::raw_send(fd, "GET /relayed HTTP/1.1\r\nHost: x\r\n\r\n");
    std::atomic<bool> closed{false};
    std::thread feed([&] { closed = writes_until_closed(writer.get(), 4ull << 30); });
    if (way != 2) {
      test::raw_receive_until(fd, [](const std::string& s) { return s.size() > (2u << 20); });
      if (way == 1) {
        linger abort_on_close{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
      }
      ::close(fd);
    }
    feed.join();
    EXPECT_TRUE(closed) << "the source was kept open";
    if (way == 2) {
      EXPECT_EQ(descriptors_settle(before + 2), before + 2) << "a stalled relay was kept";
      ::close(fd);
    }
    writer.reset();
    EXPECT_EQ(descriptors_settle(before), before) << "a connection or its pipe stayed open";
  }
  EXPECT_EQ(test::raw_request(node.port(), "GET", "/index.html").status, 200);
}

// Stopping the node while a relay waits for its silent source ends it: the client sees its connection close and
// the source's is closed, long before the answer's own deadline.
TEST_F(Transport, StoppingEndsRelaysWaitingForTheirSource) {
  auto node = std::make_unique<test::ServedRouter>(test_router(home.path() / "web"));
  util::UniqueFd writer = relay_next("", 1u << 20, std::chrono::minutes(10));
  const int fd = test::raw_connect(node->port());
  test::raw_send(fd, "GET /relayed HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(write_all(writer.get(), "some"));
  const std::string first = test::raw_receive_until(fd, [](const std::string& s) { return s.ends_with("some"); });
  ASSERT_TRUE(first.starts_with("HTTP/1.1 200")) << first;
  std::thread stopping([&] { node.reset(); });
  AnswerReader reader(fd);
  EXPECT_TRUE(reader.closed());
  stopping.join();
  EXPECT_TRUE(writes_until_closed(writer.get(), 1ull << 30)) << "the source stayed open";
  ::close(fd);
}

// What /digest answers for `body`.
std::string digest_of(std::string_view body) {
  std::uint64_t digest = 14695981039346656037ull;
  for (const char b : body) digest = (digest ^ static_cast<unsigned char>(b)) * 1099511628211ull;
  return std::to_string(body.size()) + " " + std::to_string(digest);
}

// `body` in chunks of odd sizes, some with an extension, ending with a trailer.
std::string chunked(std::string_view body) {
  static const std::size_t sizes[] = {1, 4097, 100'003, 1'048'583, 77};
  std::string out;
  for (std::size_t at = 0, i = 0; at < body.size(); ++i) {
    const std::size_t n = std::min(sizes[i % 5], body.size() - at);
    out += fmt::format("{:x}{}\r\n", n, i % 3 == 1 ? ";piece=odd" : "");
    out.append(body.substr(at, n));
    out += "\r\n";
    at += n;
  }
  return out + "0\r\nX-Check: done\r\n\r\n";
}

// Sends `text` in writes of odd sizes, from one byte to over a megabyte; false once the peer is gone.
bool send_in_odd_writes(int fd, std::string_view text) {
  static const std::size_t sizes[] = {1, 7, 1461, 65'537, 1'048'583, 333, 2'097'169};
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  for (std::size_t i = 0; !text.empty(); ++i) {
    const std::size_t n = std::min(sizes[i % 7], text.size());
    if (!write_all(fd, text.substr(0, n))) return false;
    text.remove_prefix(n);
  }
  return true;
}

// A body reaches its handler byte for byte however the client splits it: known length or chunked, small enough
// to be read before a worker is taken or many times larger. One cut short, or silent past the I/O time-out, fails
// the read; bytes past the announced length are the next request's.
TEST_F(Transport, BodiesArriveWholeFromOddWritesAndCutOnesFail) {
  test::ServedRouter patient(test_router(home.path() / "web"));
  server::TransportOptions options;
  options.io_timeout = 300ms;
  test::ServedRouter hasty(test_router(home.path() / "web"), options);
  const std::string data = random_bytes(24u << 20, 13);
  enum End { whole, cut, stalled };
  struct Row {
    const char* name;
    bool chunked;
    std::size_t length;  // of the body
    End end;
  };
  const std::vector<Row> rows = {
      {"sized, large", false, data.size(), whole},
      {"chunked, large", true, data.size(), whole},
      {"sized, small", false, 1000, whole},
      {"chunked, small", true, 3000, whole},
      {"sized, large, cut", false, data.size(), cut},
      {"chunked, large, cut", true, data.size(), cut},
      {"sized, small, cut", false, 50'000, cut},
      {"chunked, small, cut", true, 50'000, cut},
      {"sized, large, stalled", false, data.size(), stalled},
      {"sized, small, stalled", false, 50'000, stalled},
      {"chunked, small, stalled", true, 50'000, stalled},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string_view body(data.data(), row.length);
    std::string wire = row.chunked
                           ? "POST /digest HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(body)
                           : fmt::format("POST /digest HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", row.length) +
                                 std::string(body);
    if (row.end != whole) wire.resize(wire.size() / 3);
    const int fd = test::raw_connect((row.end == stalled ? hasty : patient).port());
    ASSERT_GE(fd, 0);
    std::thread sender([&] {
      send_in_odd_writes(fd, wire);
      if (row.end == cut) ::shutdown(fd, SHUT_WR);
    });
    AnswerReader reader(fd);
    const auto answer = reader.next();
    sender.join();
    if (row.end == whole) {
      EXPECT_EQ(answer.status, 200) << answer.head;
      EXPECT_EQ(answer.body, digest_of(body));
      // The connection goes on: a body with bytes past its length is followed by those bytes read as a request.
      test::raw_send(fd, "POST /digest HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhelloXYZ\r\n\r\n");
      const auto next = reader.next();
      EXPECT_EQ(next.status, 200) << next.head;
      EXPECT_EQ(next.body, digest_of("hello"));
      EXPECT_EQ(reader.next().status, 400);
    } else {
      EXPECT_EQ(answer.status, 400) << answer.head;
      EXPECT_EQ(answer.body, "error reading a body from connection");
      EXPECT_TRUE(reader.closed());
    }
    ::close(fd);
  }
}

// Connects to ip:port from the calling thread's namespace; receives time out after a minute. -1 on failure.
int connect_to(const std::string& ip, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
  timeval timeout{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Another computer that sends its request bodies slowly holds no worker while it does: with more such requests
// under way than workers open to other computers, a third computer is answered at once, and the slow bodies,
// once they come, are read whole.
TEST_F(Transport, SlowBodiesFromAnotherComputerHoldNoWorker) {
  std::string why;
  if (!test::NetLab::available(&why)) GTEST_SKIP() << "network namespaces unavailable: " << why;
  test::NetLab lab;
  const auto slow = lab.add_host();
  const auto other = lab.add_host();
  server::TransportOptions options;
  options.workers = 4;
  options.loopback_workers = 1;  // three workers for other computers
  options.workers_per_address = 4;
  test::ServedRouter node(test_router(home.path() / "web"), options, "0.0.0.0");

  const std::string data = random_bytes(60'000, 17);
  const std::string sized = fmt::format("POST /digest HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", data.size());
  const std::string asking = fmt::format(
      "POST /digest HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\nExpect: 100-continue\r\n\r\n", data.size());
  const std::string chunk = fmt::format(
      "POST /digest HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "{:x}\r\n",
      data.size());
  struct Slow {
    std::string first;  // the header block, and for a chunked body its first chunk's size line
    std::string rest;   // what the body needs after its first kilobyte
    bool asks = false;  // waits for "100 Continue" before its body
    int fd = -1;
    bool large = false;
  };
  // Larger than a connection's buffer, as a login post of 900,000 bytes is: read ahead within the budget.
  const std::string large = random_bytes(900'000, 18);
  const std::string large_head =
      fmt::format("POST /digest HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", large.size());
  std::vector<Slow> senders;
  for (int i = 0; i < 2; ++i) {
    senders.push_back({sized, data.substr(1024), false});
    senders.push_back({asking, data.substr(1024), true});
    senders.push_back({chunk, data.substr(1024) + "\r\n0\r\n\r\n", false});
    senders.push_back({large_head, large.substr(1024), false, -1, true});
  }
  senders.push_back({large_head, large.substr(1024), false, -1, true});  // as many as the workers open to it
  ASSERT_TRUE(test::run_in_netns(slow.name, [&] {
    for (auto& s : senders) s.fd = connect_to(lab.lan_gateway(), node.port());
  }));
  for (auto& s : senders) {
    ASSERT_GE(s.fd, 0);
    test::raw_send(s.fd, s.first);
    if (s.asks) EXPECT_EQ(test::raw_receive_head(s.fd), "HTTP/1.1 100 Continue");
    test::raw_send(s.fd, (s.large ? large : data).substr(0, 1024));  // then nothing for now
  }

  // Each answered in turn: on a worker held by a slow body, the second would wait and be refused.
  for (int i = 0; i < 3; ++i) {
    int fd = -1;
    ASSERT_TRUE(test::run_in_netns(other.name, [&] { fd = connect_to(lab.lan_gateway(), node.port()); }));
    ASSERT_GE(fd, 0);
    test::raw_send(fd, "GET /index.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    AnswerReader reader(fd);
    const auto answer = reader.next();
    EXPECT_EQ(answer.status, 200) << answer.head;
    EXPECT_EQ(answer.body, "<html>ui</html>");
    ::close(fd);
  }

  for (auto& s : senders) test::raw_send(s.fd, s.rest);
  for (auto& s : senders) {
    AnswerReader reader(s.fd);
    const auto answer = reader.next();
    EXPECT_EQ(answer.status, 200) << answer.head;
    EXPECT_EQ(answer.body, digest_of(s.large ? large : data));
    ::close(s.fd);
  }
}

}  // namespace
