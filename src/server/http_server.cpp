#include "server/http_server.h"

#include <fmt/format.h>
#include <dirent.h>
#include <httplib.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/log.h"
#include "util/text.h"

namespace tessary::server {

namespace {

constexpr std::size_t WORKER_THREADS = 128;         // keep-alive and long transfers hold one each
constexpr std::size_t MAX_UNROUTED_BODY = 1u << 20;  // GET/HEAD/OPTIONS bodies are read whole by the transport
constexpr std::size_t MAX_DRAIN = 8u << 20;         // an unread body up to this size is skipped, not reparsed

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

int connection_socket(const httplib::Request& req);

// The body of a request whose handler may stream it, read through the transport's content reader. The
// transport reads 4 KiB per call, each behind its own poll: far below what a large upload needs. So once the
// reader has handed over its first piece (after which the transport holds none of the body in its own
// buffer), a large remainder of a plain body (known length, no transfer or content coding) is read straight
// from the connection's socket in large pieces, and exactly up to the body's end.
class ReaderBody : public BodySource {
 public:
  ReaderBody(const httplib::ContentReader& reader, const httplib::Request& req, std::optional<std::uint64_t> length)
      : reader_(reader), req_(req), length_(length) {
    direct_ = length_ && req.get_header_value("Transfer-Encoding").empty() &&
              (req.get_header_value("Content-Encoding").empty() ||
               util::iequals_ascii(req.get_header_value("Content-Encoding"), "identity"));
  }
  Result<void> read(const std::function<bool(std::string_view)>& sink) override {
    if (consumed_) return error("the body was already read");
    consumed_ = true;
    bool stopped = false;
    std::uint64_t received = 0;
    int socket = -1;
    bool looked = false;
    const bool ok = reader_([&](const char* data, std::size_t n) {
      if (!sink(std::string_view(data, n))) {
        stopped = true;
        return false;
      }
      received += n;
      if (direct_ && !looked && *length_ - received >= DIRECT_READ_MIN) {
        looked = true;
        socket = connection_socket(req_);
      }
      return socket < 0;
    });
    if (socket >= 0) return read_direct(socket, *length_ - received, sink);
    complete_ = ok && !stopped;
    if (!ok && !stopped) return error("error reading a body from connection");
    return tessary::ok();
  }
  std::optional<std::uint64_t> length() const override { return length_; }
  bool consumed() const override { return consumed_; }
  // Read to its end: nothing of it is left on the connection.
  bool complete() const { return complete_; }

 private:
  static constexpr std::uint64_t DIRECT_READ_MIN = 256 * 1024;
  static constexpr std::size_t DIRECT_CHUNK = 1u << 20;
  static constexpr int READ_TIMEOUT_MS = 30'000;  // as the transport's own read time-out

  Result<void> read_direct(int socket, std::uint64_t remaining, const std::function<bool(std::string_view)>& sink) {
    std::unique_ptr<char[]> buffer(new char[DIRECT_CHUNK]);
    while (remaining > 0) {
      pollfd p{socket, POLLIN, 0};
      const int ready = ::poll(&p, 1, READ_TIMEOUT_MS);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return error("error reading a body from connection");
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, DIRECT_CHUNK));
      const ssize_t n = ::recv(socket, buffer.get(), want, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) return error("error reading a body from connection");
      remaining -= static_cast<std::uint64_t>(n);
      if (!sink(std::string_view(buffer.get(), static_cast<std::size_t>(n)))) return tessary::ok();
    }
    complete_ = true;
    return tessary::ok();
  }

  const httplib::ContentReader& reader_;
  const httplib::Request& req_;
  std::optional<std::uint64_t> length_;
  bool direct_ = false;
  bool consumed_ = false;
  bool complete_ = false;
};

// Set by a handler that left the request body unread; the logger, which runs on the same thread once the
// answer is written, then ends the connection so the unread bytes are never taken for a request.
thread_local bool close_after_response = false;

std::optional<std::pair<std::string, int>> numeric_address(const sockaddr_storage& address, socklen_t length) {
  char host[NI_MAXHOST] = {0};
  char service[NI_MAXSERV] = {0};
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host, sizeof host, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return std::nullopt;
  return std::make_pair(std::string(host), std::atoi(service));
}

// The socket of the connection `req` came on. The transport keeps it to itself, so it is found among the
// process's descriptors by the connection's two addresses, which no other socket shares.
int connection_socket(const httplib::Request& req) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == ::dirfd(dir)) continue;
    sockaddr_storage peer{}, local{};
    socklen_t peer_length = sizeof peer, local_length = sizeof local;
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) continue;
    if (numeric_address(peer, peer_length) != std::make_pair(req.remote_addr, req.remote_port)) continue;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &local_length) != 0) continue;
    if (numeric_address(local, local_length) != std::make_pair(req.local_addr, req.local_port)) continue;
    found = static_cast<int>(fd);
    break;
  }
  ::closedir(dir);
  return found;
}

HttpRequest to_request(const httplib::Request& req) {
  HttpRequest r;
  r.method = req.method;
  r.target = req.target;
  for (const auto& [k, v] : req.headers) r.headers.add(k, v);
  r.peer = PeerAddress{req.remote_addr, req.remote_port};
  return r;
}

std::optional<std::uint64_t> declared_length(const httplib::Request& req) {
  if (!req.has_header("Content-Length")) return std::nullopt;
  try {
    return std::stoull(req.get_header_value("Content-Length"));
  } catch (...) {
    return std::nullopt;
  }
}

void write_response(const HttpResponse& from, httplib::Response& res) {
  res.status = from.status;
  std::string content_type;
  for (const auto& [k, v] : from.headers.fields()) {
    if (util::iequals_ascii(k, "content-type")) {
      content_type = v;
      continue;
    }
    if (util::iequals_ascii(k, "content-length")) continue;  // the transport sets it
    res.headers.emplace(k, v);
  }
  if (from.stream) {
    auto write = from.stream->write;
    if (from.stream->length) {
      res.set_content_provider(
          static_cast<std::size_t>(*from.stream->length), content_type,
          [write, done = false](std::size_t, std::size_t, httplib::DataSink& sink) mutable {
            if (done) return false;  // the body came out shorter than announced
            done = true;
            return write([&](std::string_view chunk) { return sink.write(chunk.data(), chunk.size()); });
          });
    } else {
      res.set_chunked_content_provider(content_type, [write](std::size_t, httplib::DataSink& sink) {
        const bool ok = write([&](std::string_view chunk) { return sink.write(chunk.data(), chunk.size()); });
        if (ok) sink.done();
        return ok;
      });
    }
  } else if (!from.body.empty() || !content_type.empty()) {
    res.set_content(from.body, content_type);
  }
}

}  // namespace

struct HttpServer::Impl {
  httplib::Server server;
};

HttpServer::HttpServer(std::shared_ptr<Router> router) : impl_(std::make_unique<Impl>()), router_(std::move(router)) {
  auto& s = impl_->server;
  s.new_task_queue = [] { return new httplib::ThreadPool(WORKER_THREADS); };
  s.set_read_timeout(std::chrono::seconds(30));
  s.set_write_timeout(std::chrono::seconds(30));
  s.set_keep_alive_timeout(5);
  s.set_keep_alive_max_count(100);
  // The transport writes headers and body in separate calls; without no-delay every small answer waits for
  // the peer's delayed acknowledgement (about 40 ms).
  s.set_tcp_nodelay(true);

  Router* r = router_.get();
  // Bodies of requests that reach no streaming handler are read whole by the transport; keep them small.
  s.set_pre_routing_handler([r](const httplib::Request& req, httplib::Response& res) {
    const bool buffered = req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS";
    const bool chunked = req.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos;
    const auto length = declared_length(req);
    if (buffered && (chunked || (length && *length > MAX_UNROUTED_BODY))) {
      HttpResponse refusal = text_response(413, "Failed to buffer the request body: length limit exceeded");
      refusal.headers.set("cache-control", "no-cache");
      refusal.headers.set("access-control-allow-origin", "*");
      refusal.headers.set("connection", "close");
      write_response(refusal, res);
      close_after_response = true;
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  // The transport keeps a connection open whatever the answer's Connection header says, and would read what
  // follows as requests. So, once the answer is out: no more reading or writing on it (the client sees the end
  // of the answer), what already arrived is thrown away, and the close resets the connection so that a client
  // still sending learns at once that nobody reads.
  s.set_logger([](const httplib::Request& req, const httplib::Response&) {
    if (!close_after_response) return;
    close_after_response = false;
    const int fd = connection_socket(req);
    if (fd < 0) return;
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::shutdown(fd, SHUT_RDWR);
    char scratch[16384];
    for (int i = 0; i < 256 && ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0; ++i) {
    }
  });

  auto plain = [r](const httplib::Request& req, httplib::Response& res) {
    close_after_response = false;
    // The router answers ranges itself; the transport must not cut the body again.
    const_cast<httplib::Request&>(req).ranges.clear();
    HttpRequest request = to_request(req);
    request.body = std::make_shared<StringBody>(req.body);
    write_response(r->handle(request), res);
  };
  auto streaming = [r](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    close_after_response = false;
    const_cast<httplib::Request&>(req).ranges.clear();
    HttpRequest request = to_request(req);
    auto body = std::make_shared<ReaderBody>(reader, req, declared_length(req));
    request.body = body;
    // The transport would parse multipart bodies itself; our handlers read the raw bytes.
    auto& headers = const_cast<httplib::Headers&>(req.headers);
    headers.erase("Content-Type");
    write_response(r->handle(request), res);
    const auto length = body->length();
    if (!body->consumed() && length && *length <= MAX_DRAIN) {
      // Skip a small unread body so it is not taken for the next request.
      (void)body->read([](std::string_view) { return true; });
    }
    // A body left unread (a refusal answered from the headers alone: large, of unknown length or cut short)
    // closes the connection instead of being waited for.
    if (!body->complete()) {
      res.set_header("Connection", "close");
      close_after_response = true;
    }
  };
  const std::string any = R"(.*)";
  s.Get(any, plain);
  s.Options(any, plain);
  s.Post(any, streaming);
  s.Put(any, streaming);
  s.Patch(any, streaming);
  s.Delete(any, streaming);
}

HttpServer::~HttpServer() { stop(); }

Result<void> HttpServer::bind(const std::string& bind_text) {
  // "host:port" or "[v6]:port"; the port must be a decimal 16-bit number.
  std::string host, port_text;
  if (bind_text.starts_with('[')) {
    const auto close = bind_text.find("]:");
    if (close == std::string::npos) return error("invalid socket address");
    host = bind_text.substr(1, close - 1);
    port_text = bind_text.substr(close + 2);
  } else {
    const auto colon = bind_text.rfind(':');
    if (colon == std::string::npos) return error("invalid socket address");
    host = bind_text.substr(0, colon);
    port_text = bind_text.substr(colon + 1);
  }
  if (port_text.empty() || port_text.size() > 5 ||
      port_text.find_first_not_of("0123456789") != std::string::npos || std::stoul(port_text) > 65535)
    return error("invalid port value");
  const int port = static_cast<int>(std::stoul(port_text));

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), port_text.c_str(), &hints, &found); rc != 0)
    return error(::gai_strerror(rc));
  std::vector<std::string> addresses;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[NI_MAXHOST] = {0};
    if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0)
      addresses.emplace_back(text);
  }
  ::freeaddrinfo(found);
  if (addresses.empty()) return error("could not resolve to any address");

  std::string last_error;
  for (const auto& address : addresses) {
    // Probe the address ourselves for the system's error text, then let the transport bind it.
    addrinfo* probe = nullptr;
    addrinfo numeric{};
    numeric.ai_socktype = SOCK_STREAM;
    numeric.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
    if (::getaddrinfo(address.c_str(), port_text.c_str(), &numeric, &probe) != 0) continue;
    const int fd = ::socket(probe->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int err = 0;
    if (fd < 0) {
      err = errno;
    } else {
      const int yes = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      if (::bind(fd, probe->ai_addr, probe->ai_addrlen) != 0) err = errno;
      ::close(fd);
    }
    ::freeaddrinfo(probe);
    if (err != 0) {
      last_error = os_error(err);
      continue;
    }
    if (port == 0) {
      const int chosen = impl_->server.bind_to_any_port(address);
      if (chosen > 0) {
        port_ = static_cast<std::uint16_t>(chosen);
        router_->set_server_port(port_);
        return ok();
      }
    } else if (impl_->server.bind_to_port(address, port)) {
      port_ = static_cast<std::uint16_t>(port);
      router_->set_server_port(port_);
      return ok();
    }
    last_error = os_error(errno != 0 ? errno : EADDRINUSE);
  }
  return error(last_error);
}

bool HttpServer::serve() { return impl_->server.listen_after_bind(); }

void HttpServer::stop() {
  if (impl_) impl_->server.stop();
}

}  // namespace tessary::server
