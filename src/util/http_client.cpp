#include "util/http_client.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "util/text.h"

namespace tessary::util {

namespace {

// libcurl (and the TLS, Kerberos and LDAP libraries it brings) is opened on the first outgoing request rather than
// by the loader at start: a start needs none of it. Each of these hides the library's function of the same name
// in this file; they are set once, under the once flag, before any use.
// clang-format off
#define TESSARY_CURL_FUNCTIONS(X) \
  X(curl_global_init) \
  X(curl_easy_init) \
  X(curl_easy_cleanup) \
  X(curl_easy_setopt) \
  X(curl_easy_getinfo) \
  X(curl_easy_perform) \
  X(curl_easy_pause) \
  X(curl_easy_strerror) \
  X(curl_multi_init) \
  X(curl_multi_cleanup) \
  X(curl_multi_add_handle) \
  X(curl_multi_remove_handle) \
  X(curl_multi_perform) \
  X(curl_multi_poll) \
  X(curl_multi_info_read) \
  X(curl_slist_append) \
  X(curl_slist_free_all) \
  X(curl_mime_init) \
  X(curl_mime_free) \
  X(curl_mime_addpart) \
  X(curl_mime_name) \
  X(curl_mime_filedata) \
  X(curl_mime_data_cb) \
  X(curl_mime_data) \
  X(curl_mime_filename) \
  X(curl_mime_type)
// clang-format on

#define TESSARY_CURL_POINTER(name) decltype(&::name) name = nullptr;
TESSARY_CURL_FUNCTIONS(TESSARY_CURL_POINTER)
#undef TESSARY_CURL_POINTER

Result<void> open_curl() {
  void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* cause = ::dlerror();
    return error(cause != nullptr ? cause : "libcurl.so.4 not found");
  }
#define TESSARY_CURL_FIND(name)                                 \
  name = reinterpret_cast<decltype(name)>(::dlsym(lib, #name)); \
  if (name == nullptr) return error(#name " missing");
  TESSARY_CURL_FUNCTIONS(TESSARY_CURL_FIND)
#undef TESSARY_CURL_FIND
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return error("curl_global_init failed");
  return ok();  // never closed: the library stays for the life of the process
}

// Error: "the HTTP library could not be loaded: <cause>", on every call.
Result<void> global_init() {
  static std::once_flag once;
  static Result<void> opened = ok();
  std::call_once(once, [] {
    if (auto loaded = open_curl(); !loaded) opened = error("the HTTP library could not be loaded: " + loaded.error());
  });
  return opened;
}

struct Transfer {
  const HttpRequest* request;
  HttpResponse* response;
  bool too_large = false;
  bool aborted = false;
  std::size_t received = 0;
};

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->request->on_body) {
    if (!t->request->on_body(std::string_view(data, n))) {
      t->aborted = true;
      return 0;
    }
    return n;
  }
  t->received += n;
  if (t->received > t->request->max_response_bytes) {
    t->too_large = true;
    return 0;
  }
  t->response->body.append(data, n);
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t->response->headers.clear();  // a new response (after 100 Continue)
    return n;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    std::string value(trim_unicode(line.substr(colon + 1)));
    t->response->headers.emplace_back(std::move(name), std::move(value));
  }
  return n;
}

size_t on_read_file(char* buffer, size_t size, size_t count, void* user) {
  return std::fread(buffer, 1, size * count, static_cast<std::FILE*>(user));
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals_ascii(k, name)) return v;
  return std::nullopt;
}

namespace {

// Bodies sent from files go out in pieces of this size (with the default, 64 KiB, a relayed upload ran at
// less than half the speed).
constexpr long UPLOAD_BUFFER = 1024 * 1024;

// What a configured handle refers to while it runs.
struct Attached {
  std::unique_ptr<curl_slist, decltype(curl_slist_free_all)> headers{nullptr, curl_slist_free_all};
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file{nullptr, std::fclose};
  std::unique_ptr<curl_mime, decltype(curl_mime_free)> mime{nullptr, curl_mime_free};
};

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const HttpRequest*>(user)->stop.stop_requested() ? 1 : 0;
}

std::size_t read_part(char* buffer, std::size_t size, std::size_t nitems, void* arg) {
  const long n = static_cast<const MultipartPart*>(arg)->reader(buffer, size * nitems);
  return n < 0 ? CURL_READFUNC_ABORT : static_cast<std::size_t>(n);
}

// Everything of `request` but the reply callbacks. `request` must outlive the transfer (its body is not copied).
// With `body_by_caller` the body comes from a read function the caller sets, chunked.
Result<void> configure(CURL* h, const HttpRequest& request, char* errbuf, Attached& attached,
                       bool body_by_caller = false) {
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  if (request.connect_timeout.count() > 0)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  if (request.user_agent) curl_easy_setopt(h, CURLOPT_USERAGENT, request.user_agent->c_str());
  if (request.stop.stop_possible()) {
    // Called about once a second even while nothing arrives.
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &request);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }

  auto add_header = [&](const std::string& line) {
    attached.headers.reset(curl_slist_append(attached.headers.release(), line.c_str()));
  };
  add_header("Expect:");  // no 100-continue round trip
  for (const auto& [k, v] : request.headers) add_header(k + ": " + v);

  if (body_by_caller) {
    add_header("Transfer-Encoding: chunked");
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, UPLOAD_BUFFER);
    curl_easy_setopt(h, request.method == "POST" ? CURLOPT_POST : CURLOPT_UPLOAD, 1L);
  } else if (!request.multipart.empty()) {
    attached.mime.reset(curl_mime_init(h));
    for (const auto& part : request.multipart) {
      curl_mimepart* p = curl_mime_addpart(attached.mime.get());
      curl_mime_name(p, part.name.c_str());
      if (!part.file.empty()) {
        if (curl_mime_filedata(p, part.file.c_str()) != CURLE_OK) return error("cannot read " + part.file.string());
      } else if (part.reader) {
        curl_mime_data_cb(p, static_cast<curl_off_t>(part.size), read_part, nullptr, nullptr,
                          const_cast<MultipartPart*>(&part));
      } else {
        curl_mime_data(p, part.data.data(), part.data.size());
      }
      if (part.filename) curl_mime_filename(p, part.filename->c_str());
      if (part.content_type) curl_mime_type(p, part.content_type->c_str());
    }
    if (request.multipart_backslash_escape)
      curl_easy_setopt(h, CURLOPT_MIME_OPTIONS, static_cast<long>(CURLMIMEOPT_FORMESCAPE));
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, UPLOAD_BUFFER);
    curl_easy_setopt(h, CURLOPT_MIMEPOST, attached.mime.get());
  } else if (!request.body_file.empty()) {
    attached.file.reset(std::fopen(request.body_file.c_str(), "rb"));
    if (!attached.file) return error("cannot read " + request.body_file.string());
    std::error_code ec;
    const auto size = std::filesystem::file_size(request.body_file, ec);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read_file);
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, UPLOAD_BUFFER);
    curl_easy_setopt(h, CURLOPT_READDATA, attached.file.get());
    if (request.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      if (!ec) curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    } else {
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      if (!ec) curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
    }
  } else if (!request.body.empty() || request.method == "POST" || request.method == "PUT" ||
             request.method == "PATCH") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  }

  if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" && request.method != "POST") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "GET" && request.body.empty() && request.body_file.empty() &&
             request.multipart.empty() && !body_by_caller) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, attached.headers.get());
  return ok();
}

std::string failure_text(CURLcode rc, const char* errbuf) {
  return errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
}

}  // namespace

Result<HttpResponse> http_request(const HttpRequest& request) {
  if (auto loaded = global_init(); !loaded) return Error{loaded.error()};
  std::unique_ptr<CURL, decltype(curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return error("could not create the HTTP client");
  CURL* h = curl.get();

  HttpResponse response;
  Transfer transfer{&request, &response};
  char errbuf[CURL_ERROR_SIZE] = {0};
  Attached attached;
  if (auto configured = configure(h, request, errbuf, attached); !configured) return error(configured.error());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);

  const CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_ABORTED_BY_CALLBACK && request.stop.stop_requested()) return error("stopped");
  if (transfer.too_large && !request.cut_long_bodies) return error("response body too large");
  if (transfer.too_large) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    response.body_cut = true;
    return response;
  }
  if (transfer.aborted) return error("transfer aborted");
  if (rc != CURLE_OK) return error(failure_text(rc, errbuf));
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

// ---------------------------------------------------------------------------------------------------------------
// Streamed replies: one easy handle driven by its own multi handle on the caller's thread, so the caller decides
// when more of the body may come.

namespace {

constexpr std::size_t STREAM_HELD = 1u << 20;       // unread body held before the transfer waits
constexpr long STREAM_RECEIVE_BUFFER = 256 * 1024;  // what the transport hands over at once
constexpr int STREAM_POLL_MS = 1000;                // curl's own time-outs shorten this wait

}  // namespace

struct HttpStream::Impl {
  HttpRequest request;  // kept: the transfer refers to its URL and body
  char errbuf[CURL_ERROR_SIZE] = {0};
  Attached attached;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  bool added = false;

  long status = 0;
  HeaderList headers;
  bool headers_done = false;
  std::string held;     // body bytes received and not yet handed over
  bool paused = false;  // the transport waits until `held` is taken
  bool finished = false;
  CURLcode result = CURLE_OK;
  bool body_read = false;
  // While the body is read: where it goes, straight from the transport's buffer.
  const std::function<bool(std::string_view)>* sink = nullptr;
  bool sink_failed = false;
  std::uint64_t delivered = 0;  // body bytes taken from the transport (held or handed over)
  bool taking = false;          // the body is being taken over: nothing waits in the transport
  std::chrono::steady_clock::time_point started;
  std::vector<int> sockets;  // the transfer's open sockets (one once it is connected)
  int taken = -1;            // the connection handed to the caller: not closed with the transfer

  // A body written by the caller (HttpUpload): the piece not yet taken by the transport, and how it ends.
  std::string_view outgoing;
  bool outgoing_paused = false;  // the transport waits for the next piece
  bool outgoing_done = false;    // the body ends after `outgoing`
  bool outgoing_cut = false;     // the body is broken off

  ~Impl() { end_transfer(); }

  void end_transfer() {
    if (added) curl_multi_remove_handle(multi, easy);
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    added = false;
    easy = nullptr;
    multi = nullptr;
  }

  static size_t on_stream_header(char* data, size_t size, size_t count, void* user) {
    auto* s = static_cast<Impl*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
      s->headers.clear();  // a new response (after 100 Continue)
      return n;
    }
    if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200) {
        s->status = code;
        s->headers_done = true;
      }
      return n;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string name(line.substr(0, colon));
      std::string value(trim_unicode(line.substr(colon + 1)));
      s->headers.emplace_back(std::move(name), std::move(value));
    }
    return n;
  }

  static size_t on_stream_body(char* data, size_t size, size_t count, void* user) {
    auto* s = static_cast<Impl*>(user);
    if (s->sink) {
      if ((*s->sink)(std::string_view(data, size * count))) {
        s->delivered += size * count;
        return size * count;
      }
      s->sink_failed = true;
      return 0;  // ends the transfer
    }
    if (s->held.size() >= STREAM_HELD && !s->taking) {
      s->paused = true;
      return CURL_WRITEFUNC_PAUSE;  // the transport keeps these bytes and offers them again
    }
    s->held.append(data, size * count);
    s->delivered += size * count;
    return size * count;
  }

  // The transfer's sockets are opened and closed here, so that the connection can be handed over.
  static curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
    auto* s = static_cast<Impl*>(user);
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    s->sockets.push_back(fd);
    return fd;
  }
  static int on_close_socket(void* user, curl_socket_t fd) {
    auto* s = static_cast<Impl*>(user);
    std::erase(s->sockets, fd);
    return fd == s->taken ? 0 : ::close(fd);
  }

  static size_t on_stream_read(char* buffer, size_t size, size_t count, void* user) {
    auto* s = static_cast<Impl*>(user);
    if (s->outgoing_cut) return CURL_READFUNC_ABORT;
    if (s->outgoing.empty()) {
      if (s->outgoing_done) return 0;
      s->outgoing_paused = true;
      return CURL_READFUNC_PAUSE;
    }
    const std::size_t n = std::min(size * count, s->outgoing.size());
    std::memcpy(buffer, s->outgoing.data(), n);
    s->outgoing.remove_prefix(n);
    return n;
  }

  void resume_outgoing() {
    if (!outgoing_paused) return;
    outgoing_paused = false;
    curl_easy_pause(easy, paused ? CURLPAUSE_RECV : CURLPAUSE_CONT);
  }

  // Whether the receiver has answered with a refusal: the transport sends no more of the body then.
  bool refused_early() const { return headers_done && status >= 300; }

  // Lets the transfer run until something happens (or a moment passes).
  void step() {
    int running = 0;
    curl_multi_perform(multi, &running);
    collect();
    if (!finished && !paused) {
      curl_multi_poll(multi, nullptr, 0, STREAM_POLL_MS, nullptr);
      curl_multi_perform(multi, &running);
      collect();
    }
  }

  void collect() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        finished = true;
        result = msg->data.result;
      }
    }
  }

  Result<void> failure() const {
    if (result == CURLE_OK) return ok();
    if (result == CURLE_ABORTED_BY_CALLBACK && request.stop.stop_requested()) return error("stopped");
    return error(failure_text(result, errbuf));
  }
};

HttpStream::HttpStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpStream::~HttpStream() = default;

long HttpStream::status() const { return impl_->status; }
const HeaderList& HttpStream::headers() const { return impl_->headers; }

std::optional<std::string> HttpStream::header(std::string_view name) const {
  for (const auto& [k, v] : impl_->headers)
    if (iequals_ascii(k, name)) return v;
  return std::nullopt;
}

Result<void> HttpStream::read_body(const std::function<bool(std::string_view)>& sink) {
  Impl& s = *impl_;
  if (s.body_read) return error("the body was already read");
  s.body_read = true;
  if (!s.held.empty() && !sink(s.held)) return error("transfer aborted");
  s.held = std::string();
  // From here each piece goes to `sink` as the transport receives it, without a copy in between.
  s.sink = &sink;
  if (s.paused) {
    s.paused = false;
    curl_easy_pause(s.easy, CURLPAUSE_CONT);  // may hand over the waiting bytes at once
  }
  while (!s.finished && !s.sink_failed) s.step();
  s.sink = nullptr;
  if (s.sink_failed) return error("transfer aborted");
  return s.failure();
}

std::optional<HttpStream::TakenBody> HttpStream::take_body(std::uint64_t total) {
  Impl& s = *impl_;
  if (s.body_read || s.finished || s.sockets.size() != 1 || s.delivered > total) return std::nullopt;
  curl_off_t announced = -1;
  if (curl_easy_getinfo(s.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) != CURLE_OK || announced < 0 ||
      static_cast<std::uint64_t>(announced) != total)
    return std::nullopt;
  // Bytes the transport kept back while paused are handed over (held) before the connection changes hands.
  s.taking = true;
  if (s.paused) {
    s.paused = false;
    curl_easy_pause(s.easy, CURLPAUSE_CONT);
  }
  s.taking = false;
  // Every body byte the transfer counted must be held here: none may stay behind in the transport.
  curl_off_t counted = -1;
  curl_easy_getinfo(s.easy, CURLINFO_SIZE_DOWNLOAD_T, &counted);
  if (s.finished || counted < 0 || static_cast<std::uint64_t>(counted) != s.delivered || s.delivered > total)
    return std::nullopt;

  TakenBody body;
  body.arrived = std::move(s.held);
  s.held = std::string();
  s.taken = s.sockets.front();
  body.connection = std::make_shared<UniqueFd>(s.taken);
  body.left = total - s.delivered;
  body.deadline = s.started + s.request.timeout;
  s.body_read = true;
  s.end_transfer();  // the connection is not closed with it (on_close_socket)
  return body;
}

Result<std::string> HttpStream::read_all(std::size_t limit) {
  std::string body;
  bool too_large = false;
  auto read = read_body([&](std::string_view chunk) {
    if (body.size() + chunk.size() > limit) {
      too_large = true;
      return false;
    }
    body.append(chunk);
    return true;
  });
  if (too_large) return error("response body too large");
  if (!read) return error(read.error());
  return body;
}

namespace {

// A transfer of `request` set up on its own multi handle and started; with `body_by_caller` its body is what the
// caller writes (HttpUpload).
Result<std::unique_ptr<HttpStream::Impl>> start_transfer(const HttpRequest& request, bool body_by_caller) {
  if (auto loaded = global_init(); !loaded) return Error{loaded.error()};
  auto s = std::make_unique<HttpStream::Impl>();
  s->request = request;
  s->started = std::chrono::steady_clock::now();
  s->easy = curl_easy_init();
  s->multi = curl_multi_init();
  if (!s->easy || !s->multi) return error("could not create the HTTP client");
  if (auto configured = configure(s->easy, s->request, s->errbuf, s->attached, body_by_caller); !configured)
    return error(configured.error());
  if (body_by_caller) {
    curl_easy_setopt(s->easy, CURLOPT_READFUNCTION, HttpStream::Impl::on_stream_read);
    curl_easy_setopt(s->easy, CURLOPT_READDATA, s.get());
  }
  curl_easy_setopt(s->easy, CURLOPT_WRITEFUNCTION, HttpStream::Impl::on_stream_body);
  curl_easy_setopt(s->easy, CURLOPT_WRITEDATA, s.get());
  curl_easy_setopt(s->easy, CURLOPT_HEADERFUNCTION, HttpStream::Impl::on_stream_header);
  curl_easy_setopt(s->easy, CURLOPT_HEADERDATA, s.get());
  curl_easy_setopt(s->easy, CURLOPT_BUFFERSIZE, STREAM_RECEIVE_BUFFER);
  curl_easy_setopt(s->easy, CURLOPT_OPENSOCKETFUNCTION, HttpStream::Impl::on_open_socket);
  curl_easy_setopt(s->easy, CURLOPT_OPENSOCKETDATA, s.get());
  curl_easy_setopt(s->easy, CURLOPT_CLOSESOCKETFUNCTION, HttpStream::Impl::on_close_socket);
  curl_easy_setopt(s->easy, CURLOPT_CLOSESOCKETDATA, s.get());
  if (curl_multi_add_handle(s->multi, s->easy) != CURLM_OK) return error("could not start the request");
  s->added = true;
  return s;
}

// Runs the transfer until the reply's status and headers are in; an error when it fails before.
Result<void> wait_for_head(HttpStream::Impl& s) {
  while (!s.headers_done && !s.finished) s.step();
  if (!s.headers_done) {
    if (auto failed = s.failure(); !failed) return error(failed.error());
    curl_easy_getinfo(s.easy, CURLINFO_RESPONSE_CODE, &s.status);  // a reply without a header block
  }
  return ok();
}

}  // namespace

Result<std::unique_ptr<HttpStream>> open_http_stream(const HttpRequest& request) {
  auto s = start_transfer(request, false);
  if (!s) return error(s.error());
  if (auto head = wait_for_head(**s); !head) return error(head.error());
  return std::unique_ptr<HttpStream>(new HttpStream(std::move(*s)));
}

HttpUpload::HttpUpload(std::unique_ptr<HttpStream::Impl> impl) : impl_(std::move(impl)) {}

HttpUpload::~HttpUpload() { abort(); }

bool HttpUpload::write(std::string_view piece) {
  HttpStream::Impl& s = *impl_;
  s.outgoing = piece;
  while (!s.outgoing.empty()) {
    if (s.finished || s.refused_early()) {
      s.outgoing = {};
      return false;
    }
    s.resume_outgoing();
    int running = 0;
    curl_multi_perform(s.multi, &running);
    s.collect();
    // Only a piece the transport could not take at once waits for the connection (curl's time-outs bound it).
    if (!s.outgoing.empty() && !s.finished && !s.refused_early())
      curl_multi_poll(s.multi, nullptr, 0, STREAM_POLL_MS, nullptr);
  }
  return true;
}

Result<std::unique_ptr<HttpStream>> HttpUpload::finish() {
  HttpStream::Impl& s = *impl_;
  s.outgoing = {};
  s.outgoing_done = true;
  s.resume_outgoing();
  if (auto head = wait_for_head(s); !head) return error(head.error());
  return std::unique_ptr<HttpStream>(new HttpStream(std::move(impl_)));
}

void HttpUpload::abort() {
  if (!impl_) return;
  impl_->outgoing = {};
  impl_->outgoing_cut = true;
  impl_->resume_outgoing();
  int running = 0;
  curl_multi_perform(impl_->multi, &running);
  impl_.reset();  // a transfer removed before its end takes its connection with it
}

Result<std::unique_ptr<HttpUpload>> open_http_upload(const HttpRequest& request) {
  auto s = start_transfer(request, true);
  if (!s) return error(s.error());
  return std::unique_ptr<HttpUpload>(new HttpUpload(std::move(*s)));
}

}  // namespace tessary::util
