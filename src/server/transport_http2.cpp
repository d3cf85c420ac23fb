// HTTP/2 connections (prior knowledge or upgraded from HTTP/1.1): frames are read and written by the event
// loop through one session; each stream's request runs on a worker like an HTTP/1.1 one, its body and answer
// passing through bounded per-stream queues with flow control as back-pressure.

#include <nghttp2/nghttp2.h>

#include <fmt/format.h>

#include "server/transport_http2.h"
#include "util/text.h"

namespace tessary::server {

namespace {

// A stream may hold 1 MiB of body that its handler has not read, and all streams of a connection
// together 16 MiB. So 16 stalled uploads can use up the connection window, although init() allows
// 100 concurrent streams.
constexpr std::int32_t STREAM_WINDOW = 1 << 20;
constexpr std::int32_t CONNECTION_WINDOW = 16 << 20;
// Limit for streamed answers. The sink in answer() tests it before it adds a piece, so the queue
// can exceed it by one piece: at 262,143 bytes a piece of 100,000 still goes in, making 362,143.
constexpr std::size_t OUT_QUEUE = 256 * 1024;
constexpr std::size_t READ_CHUNK = 64 * 1024;

// One request and its answer, shared by the event loop and one worker. The loop fills request
// until dispatch() and the worker uses it from then on. The fields below mutex pass between the
// two: the loop fills in and drains out, the worker does the reverse. Both directions share the
// condition variable changed, so each waiter tests its own predicate after a wake-up.
struct Stream {
  std::int32_t id = 0;
  std::chrono::steady_clock::time_point begun = std::chrono::steady_clock::now();
  bool dispatched = false;  // its header block is complete (event loop only)
  HttpRequest request;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> in;
  bool in_done = false;
  bool gone = false;  // reset by the client or the connection ended
  std::deque<std::string> out;
  std::size_t out_bytes = 0;
  std::size_t out_offset = 0;  // into out.front()
  bool out_done = false;
};

}  // namespace

// Ties one nghttp2 session to one socket. Incoming bytes go through receive(), whose nghttp2
// callbacks build streams and hand them to the worker pool; outgoing frames are collected by
// flush(). Once started, the session is touched only on strand_, because nghttp2 sessions are not
// thread-safe, so workers reach it through on_loop(). No owner keeps a list of sessions here:
// pending socket and timer handlers, and the closures of jobs, hold the references that keep one
// alive.
class Http2Session : public std::enable_shared_from_this<Http2Session> {
 public:
  Http2Session(std::shared_ptr<Transport::Impl> transport, EventLoop& loop, tcp::socket& socket,
               std::shared_ptr<void> owner, std::string address, int port, bool loopback)
      : transport_(std::move(transport)),
        socket_(socket),
        owner_(std::move(owner)),
        strand_(asio::make_strand(loop.io)),
        timer_(loop.io),
        address_(std::move(address)),
        port_(port),
        loopback_(loopback) {}

  ~Http2Session() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  // Must run before start() and on an object already owned by a shared_ptr, since dispatch() calls
  // shared_from_this(). On false no request has been dispatched, but *upgraded may already have
  // been moved from.
  bool init(const std::string* upgrade_settings, HttpRequest* upgraded) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Http2Session::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &Http2Session::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Http2Session::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Http2Session::on_data);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Http2Session::on_stream_close);
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    nghttp2_option_set_no_auto_window_update(option, 1);  // a window opens only as a handler reads
    const int rc = nghttp2_session_server_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (rc != 0) return false;
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
                                               {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, STREAM_WINDOW}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 2);
    // The SETTINGS entry above sizes only the windows of streams. The connection's own window,
    // addressed as stream 0, starts at 65,535 bytes by the protocol and has to be raised
    // separately, or it would hold all uploads together below what a single stream is allowed.
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, CONNECTION_WINDOW);
    // The upgraded request arrived as HTTP/1.1, so no header callback will create stream 1 and it
    // is built by hand. Its in_done is set at once because the client's side of that stream is
    // closed from the start and no DATA frame will follow. Dispatch waits until nghttp2 has
    // accepted the settings, so a refused upgrade starts no work.
    if (upgrade_settings != nullptr) {
      auto stream = std::make_shared<Stream>();
      stream->id = 1;
      stream->request = std::move(*upgraded);
      stream->in_done = true;
      if (nghttp2_session_upgrade2(session_, reinterpret_cast<const std::uint8_t*>(upgrade_settings->data()),
                                   upgrade_settings->size(), stream->request.method == "HEAD", nullptr) != 0)
        return false;
      streams_[1] = stream;
      dispatch(stream);
    }
    return true;
  }

  // Starts reading with bytes already taken off the socket.
  void start(std::string already_read) {
    // The bytes already taken off the socket must reach nghttp2 before the first socket read, or
    // the frames would be parsed out of order. If they are invalid the session ends before a timer
    // or read is pending. The final flush() sends the SETTINGS queued by init() even if the client
    // has sent nothing more.
    asio::dispatch(strand_, [self = shared_from_this(), bytes = std::move(already_read)] {
      if (!bytes.empty() && !self->receive(bytes.data(), bytes.size())) return self->end();
      self->arm_idle();
      self->read();
      self->flush();
    });
  }

 private:
  static Http2Session& of(void* user) { return *static_cast<Http2Session*>(user); }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    // Trailers also arrive as HEADERS, but with another category. Creating a stream for them would
    // replace the entry whose body a worker may still be reading.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto stream = std::make_shared<Stream>();
    stream->id = frame->hd.stream_id;
    of(user).streams_[stream->id] = stream;
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_len,
                       const std::uint8_t* value, std::size_t value_len, std::uint8_t, void* user) {
    auto it = of(user).streams_.find(frame->hd.stream_id);
    if (it == of(user).streams_.end()) return 0;
    HttpRequest& r = it->second->request;
    const std::string_view n(reinterpret_cast<const char*>(name), name_len);
    std::string v(reinterpret_cast<const char*>(value), value_len);
    // Pseudo-headers become the fields an HTTP/1.1 request would have, with :authority standing in
    // for a missing host. Others, such as :scheme, are dropped, so no name starting with a colon
    // gets into the headers.
    if (n == ":method")
      r.method = std::move(v);
    else if (n == ":path")
      r.target = std::move(v);
    else if (n == ":authority") {
      if (!r.headers.has("host")) r.headers.add("host", std::move(v));
    } else if (!n.starts_with(':'))
      r.headers.add(std::string(n), std::move(v));
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& self = of(user);
    auto it = self.streams_.find(frame->hd.stream_id);
    if (it == self.streams_.end()) return 0;
    auto stream = it->second;
    // nghttp2 reports a HEADERS frame here only when its whole block, CONTINUATION frames
    // included, has been decoded, so the request is complete apart from its body. Setting in_done
    // needs no lock yet, as no worker knows the stream before dispatch().
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) stream->in_done = true;
      self.dispatch(stream);
      return 0;
    }
    // The body ends with a DATA frame or with trailers. The chunks of a DATA frame were given to
    // on_data() before this call, so a reader that sees in_done finds the last bytes already
    // queued.
    if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      std::lock_guard lock(stream->mutex);
      stream->in_done = true;
      stream->changed.notify_all();
    }
    return 0;
  }

  static int on_data(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                     void* user) {
    auto it = of(user).streams_.find(id);
    // Nobody will read these bytes, so they are credited to the connection window at once.
    // Otherwise they would permanently reduce the window that the other streams share.
    if (it == of(user).streams_.end()) {
      nghttp2_session_consume_connection(session, len);
      return 0;
    }
    std::lock_guard lock(it->second->mutex);
    // The queue needs no size check of its own: nghttp2 enforces the stream window, and that
    // reopens only when Http2Body::read() reports bytes as consumed.
    it->second->in.emplace_back(reinterpret_cast<const char*>(data), len);
    it->second->changed.notify_all();
    return 0;
  }

  // Runs after a normal end as well as after a reset, so gone means only that nothing more can be
  // exchanged. A worker still busy with the stream has its own reference; the flag wakes it from a
  // wait for body bytes or for queue space.
  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    auto& self = of(user);
    auto it = self.streams_.find(id);
    if (it == self.streams_.end()) return 0;
    {
      std::lock_guard lock(it->second->mutex);
      it->second->gone = true;
      it->second->changed.notify_all();
    }
    self.streams_.erase(it);
    return 0;
  }

  // Called by nghttp2 from flush() to fill one DATA frame. It copies across piece boundaries and
  // remembers how far the front piece was used. With two pieces of 10,000 bytes and a length of
  // 16,384, it takes the first whole and 6,384 bytes of the second, leaving out_offset at 6,384
  // and out_bytes at 3,616 for the next call.
  static ssize_t read_out(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                          nghttp2_data_source* source, void*) {
    auto* stream = static_cast<Stream*>(source->ptr);
    std::lock_guard lock(stream->mutex);
    std::size_t copied = 0;
    while (copied < length && !stream->out.empty()) {
      const std::string& front = stream->out.front();
      const std::size_t take = std::min(length - copied, front.size() - stream->out_offset);
      std::memcpy(buf + copied, front.data() + stream->out_offset, take);
      copied += take;
      stream->out_offset += take;
      stream->out_bytes -= take;
      if (stream->out_offset == front.size()) {
        stream->out.pop_front();
        stream->out_offset = 0;
      }
    }
    // Wakes the sink in answer(), which may be waiting for out_bytes to fall below OUT_QUEUE.
    if (copied > 0) stream->changed.notify_all();
    // The end is flagged together with the last bytes when it is already known. An empty body
    // takes this path too, with nothing copied.
    if (stream->out.empty() && stream->out_done) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(copied);
    }
    // A deferred stream is not asked again until nghttp2_session_resume_data(). The worker queues
    // its piece under the same mutex and posts the resume afterwards, so a piece added just after
    // this test is still picked up.
    if (copied == 0) return NGHTTP2_ERR_DEFERRED;
    return static_cast<ssize_t>(copied);
  }

  // Hands the stream to the pool, which calls one of two closures: run() on a worker, or answer()
  // with the busy response when it refuses the job. Both hold the session and the stream, so these
  // outlast the connection while the job waits.
  void dispatch(const std::shared_ptr<Stream>& stream) {
    stream->dispatched = true;
    stream->request.peer = PeerAddress{address_, port_};
    // The closure is stored in the stream's own request, so it takes a plain pointer; an owning
    // one would make the stream hold itself.
    stream->request.connection_closed = [s = stream.get()] {
      std::lock_guard lock(s->mutex);
      return s->gone;
    };
    auto self = shared_from_this();
    transport_->pool.submit({loopback_, address_, [self, stream] { self->run(stream); },
                             [self, stream] { self->answer(stream, busy_response()); }});
  }

  // On a worker.
  void run(const std::shared_ptr<Stream>& stream);
  // Sends an answer; one that streams is written from the calling thread, which it may block.
  void answer(const std::shared_ptr<Stream>& stream, HttpResponse response);

  // ---- the event loop's part (on the strand) ----

  bool receive(const char* data, std::size_t n) {
    // The callbacks above run inside this call, on the strand. A negative result is a fatal
    // session error, after which the callers end the connection.
    const auto rc = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(data), n);
    return rc >= 0;
  }

  void read() {
    socket_.async_read_some(
        asio::buffer(in_, sizeof in_),
        asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
          // One read is pending at a time, so in_ can be reused once receive() returns. The
          // flush() sends what the input gave rise to, such as acknowledgements of settings and
          // pings, and may itself end the session, hence the test before the next read.
          if (ec || !self->receive(self->in_, n)) return self->end();
          self->last_active_ = std::chrono::steady_clock::now();
          self->flush();
          if (!self->ended_) self->read();
        }));
  }

  void flush() {
    // out_ is the buffer of the write in progress and must not change until that completes. Calls
    // made meanwhile do nothing; the completion handler calls flush() again and collects whatever
    // was submitted in between.
    if (writing_ || ended_) return;
    out_.clear();
    while (out_.size() < 256 * 1024) {
      const std::uint8_t* data = nullptr;
      // The returned pointer is valid only until the next call, so the bytes are copied. Gathering
      // many frames saves a socket write for each; the size is tested before appending, so out_
      // may pass the limit by one result.
      const auto n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return end();
      if (n == 0) break;
      out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (out_.empty()) {
      // With nothing to send and neither direction wanted, nghttp2 is finished with the
      // connection, for instance after a GOAWAY and the end of the last stream.
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) end();
      return;
    }
    writing_ = true;
    asio::async_write(
        socket_, asio::buffer(out_),
        asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
          self->writing_ = false;
          if (ec) return self->end();
          self->flush();
        }));
  }

  // Ends the session when it has been idle too long, or when a header block has taken longer than the whole
  // block may (a client trickling CONTINUATION frames would otherwise hold the connection for ever).
  void arm_idle() {
    const auto& options = transport_->options;
    // The shorter limit sets the interval between checks, so a limit is noticed late by up to one
    // interval. With an idle limit of 60 s and a header deadline of 10 s, the check runs every 10
    // s, and a block begun just after one check is caught about 20 s after it began.
    timer_.expires_after(std::min(options.idle_timeout, options.header_deadline));
    timer_.async_wait(asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->ended_) return;
      const auto now = std::chrono::steady_clock::now();
      const auto& limits = self->transport_->options;
      for (const auto& [id, stream] : self->streams_)
        if (!stream->dispatched && now - stream->begun >= limits.header_deadline) return self->end();
      // Only received bytes renew last_active_, but an open stream rules out idleness, so a slow
      // handler or a long download does not end the connection here.
      if (self->streams_.empty() && now - self->last_active_ >= limits.idle_timeout) return self->end();
      self->arm_idle();
    }));
  }

  // Safe to call repeatedly; the first call does the work. Cancelling the timer and the socket
  // operations makes their handlers finish and drop their references to the session. The socket is
  // shut down but not closed, since it belongs to owner_.
  void end() {
    if (ended_) return;
    ended_ = true;
    timer_.cancel();
    // Workers may be blocked on these streams. They have to be woken before the map is cleared, as
    // the session has no other way to find them.
    for (auto& [id, stream] : streams_) {
      std::lock_guard lock(stream->mutex);
      stream->gone = true;
      stream->changed.notify_all();
    }
    streams_.clear();
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.cancel(ignored);
  }

  // The way from a worker to the session. The closure holds the session, so f may capture it as a
  // plain pointer. Tasks posted by one thread run in order, which puts the response before any
  // resume of its data. After end() f is dropped without running. The flush() afterwards sends
  // whatever f submitted.
  template <class F>
  void on_loop(F f) {
    asio::post(strand_, [self = shared_from_this(), f = std::move(f)]() mutable {
      if (self->ended_) return;
      f();
      self->flush();
    });
  }

  friend class Http2Body;

  std::shared_ptr<Transport::Impl> transport_;
  tcp::socket& socket_;
  std::shared_ptr<void> owner_;  // the connection that owns the socket and its admission
  asio::strand<asio::io_context::executor_type> strand_;
  asio::steady_timer timer_;
  std::string address_;
  int port_;
  bool loopback_;
  nghttp2_session* session_ = nullptr;
  // Open streams by id, used on the event loop only; workers keep their own shared_ptr. An entry
  // stays until on_stream_close() or end().
  std::map<std::int32_t, std::shared_ptr<Stream>> streams_;
  char in_[READ_CHUNK];
  std::string out_;
  bool writing_ = false;
  bool ended_ = false;
  std::chrono::steady_clock::time_point last_active_ = std::chrono::steady_clock::now();
};

// The request body as the handler sees it: a blocking, single-pass reader on the worker's side of
// Stream::in.
class Http2Body : public BodySource {
 public:
  Http2Body(std::shared_ptr<Http2Session> session, std::shared_ptr<Stream> stream)
      : session_(std::move(session)), stream_(std::move(stream)) {}
  Result<void> read(const std::function<bool(std::string_view)>& sink) override {
    if (consumed_) return error("the body was already read");
    consumed_ = true;
    while (true) {
      std::string chunk;
      {
        std::unique_lock lock(stream_->mutex);
        // The timeout applies to each wait for a chunk, not to the whole body, so a slow but
        // steady upload can take longer than io_timeout.
        if (!stream_->changed.wait_for(lock, session_->transport_->options.io_timeout,
                                       [&] { return !stream_->in.empty() || stream_->in_done || stream_->gone; }))
          return error("error reading a body from connection");
        // Queued chunks are delivered before any end is considered, even after the stream is gone.
        // With the queue empty, in_done wins over gone: a body that arrived whole counts as
        // complete although the client has since reset the stream.
        if (stream_->in.empty()) {
          if (stream_->in_done) {
            complete_ = true;
            return ok();
          }
          return error("error reading a body from connection");
        }
        chunk = std::move(stream_->in.front());
        stream_->in.pop_front();
      }
      // The window opens again only now that the handler took the bytes.
      session_->on_loop(
          [s = session_.get(), id = stream_->id, n = chunk.size()] { nghttp2_session_consume(s->session_, id, n); });
      // A sink that wants no more ends the read without an error, but complete_ stays false.
      if (!sink(chunk)) return ok();
    }
  }
  std::optional<std::uint64_t> length() const override {
    if (auto v = stream_->request.headers.get("content-length")) {
      // A value that stoull cannot parse, or that does not fit, is treated as if the header were
      // absent.
      try {
        return std::stoull(*v);
      } catch (...) {
      }
    }
    if (stream_->in_done && stream_->in.empty()) return 0;
    return std::nullopt;
  }
  bool consumed() const override { return consumed_; }
  bool complete() const { return complete_; }

 private:
  std::shared_ptr<Http2Session> session_;
  std::shared_ptr<Stream> stream_;
  bool consumed_ = false;
  bool complete_ = false;
};

// Whatever the handler throws is reported and turned into a bodiless 500, so the client still gets
// an answer and the exception does not leave the worker's job.
void Http2Session::run(const std::shared_ptr<Stream>& stream) {
  auto self = shared_from_this();
  auto body = std::make_shared<Http2Body>(self, stream);
  stream->request.body = body;
  HttpResponse response;
  try {
    response = transport_->router->handle(stream->request);
  } catch (...) {
    transport_->router->report_crash(std::current_exception());
    response = malformed_request_response();
    response.status = 500;
    response.body.clear();
  }
  answer(stream, std::move(response));
}

void Http2Session::answer(const std::shared_ptr<Stream>& stream, HttpResponse response) {
  const bool head = stream->request.method == "HEAD";
  // Decides whether DATA frames follow. HEAD, 204, 304 and 1xx answers have none, whatever the
  // handler put into the response.
  const bool bodied = response.status >= 200 && response.status != 204 && response.status != 304 && !head;
  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back(":status", std::to_string(response.status));
  for (const auto& [k, v] : response.headers.fields()) {
    const std::string name = util::ascii_lower(k);
    // HTTP/2 forbids the connection-specific fields. The handler's content-length is dropped as
    // well and worked out again below, so that it matches what is sent.
    if (name == "connection" || name == "transfer-encoding" || name == "keep-alive" || name == "content-length" ||
        name == "upgrade")
      continue;
    fields.emplace_back(name, v);
  }
  const std::optional<std::uint64_t> length =
      response.stream ? response.stream->length : std::optional<std::uint64_t>(response.body.size());
  // HEAD is not excluded here: for a body of 5,000 bytes it gets content-length 5000 and no data.
  // A stream of unknown length gets no such field.
  if (length && response.status >= 200 && response.status != 204 && response.status != 304)
    fields.emplace_back("content-length", std::to_string(*length));
  // A body already in memory is queued whole, without regard to OUT_QUEUE, and marked done before
  // the response is submitted. read_out() can then run to the end without being deferred, and the
  // worker need not wait for the client.
  if (bodied && !response.stream) {
    std::lock_guard lock(stream->mutex);
    if (!response.body.empty()) {
      stream->out_bytes = response.body.size();
      stream->out.push_back(std::move(response.body));
    }
    stream->out_done = true;
  }
  on_loop([this, stream, fields = std::move(fields), bodied] {
    std::vector<nghttp2_nv> nva;
    for (const auto& [k, v] : fields)
      nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(k.data())),
                     reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), k.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    // The plain pointer stays valid while nghttp2 can call read_out(), because streams_ holds the
    // stream until it closes. Without a provider the header block itself ends the stream. nghttp2
    // copies the names and values during the submit call, so fields may go afterwards.
    nghttp2_data_provider provider{};
    provider.source.ptr = stream.get();
    provider.read_callback = &Http2Session::read_out;
    nghttp2_submit_response(session_, stream->id, nva.data(), nva.size(), bodied ? &provider : nullptr);
  });
  if (!bodied || !response.stream) return;

  std::uint64_t written = 0;
  auto sink = [&](std::string_view piece) {
    if (piece.empty()) return true;
    // A piece that would pass the announced length is refused whole: with a length of 10 and 8
    // bytes written, a piece of 5 adds nothing.
    if (length && written + piece.size() > *length) return false;
    written += piece.size();
    {
      std::unique_lock lock(stream->mutex);
      // Back-pressure: wait while the client's window keeps the queue full.
      if (!stream->changed.wait_for(lock, transport_->options.io_timeout,
                                    [&] { return stream->out_bytes < OUT_QUEUE || stream->gone; }))
        return false;
      if (stream->gone) return false;
      stream->out.emplace_back(piece);
      stream->out_bytes += piece.size();
    }
    // read_out() may have deferred the stream for lack of data, and only this makes nghttp2 ask
    // again.
    on_loop([this, id = stream->id] { nghttp2_session_resume_data(session_, id); });
    return true;
  };
  bool complete = false;
  try {
    complete = response.stream->write(sink);
  } catch (...) {
    transport_->router->report_crash(std::current_exception());
  }
  // Too few bytes also count as failure. If 10 were announced and 8 written, ending the stream
  // normally would contradict the content-length already sent.
  if (length && written != *length) complete = false;
  if (complete) {
    {
      std::lock_guard lock(stream->mutex);
      stream->out_done = true;
    }
    // Even with no bytes left to send, read_out() must run once more to see out_done and set the
    // end flag.
    on_loop([this, id = stream->id] { nghttp2_session_resume_data(session_, id); });
  } else {
    // The status has already been submitted and cannot become an error any more. A reset lets the
    // client tell a cut-off answer from a complete one, above all when no length was announced.
    on_loop([this, id = stream->id] {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
    });
  }
}

bool start_http2(const std::shared_ptr<Transport::Impl>& transport, EventLoop& loop, tcp::socket& socket,
                 std::shared_ptr<void> owner, const std::string& address, int port, bool loopback,
                 std::string already_read, const std::string* upgrade_settings, HttpRequest* upgraded) {
  // After a successful start the local reference goes, and the session lives on through its
  // pending handlers. If init() fails, the session is destroyed here together with its hold on
  // owner, and nothing has been read from or written to the socket.
  auto session = std::make_shared<Http2Session>(transport, loop, socket, std::move(owner), address, port, loopback);
  if (!session->init(upgrade_settings, upgraded)) return false;
  session->start(std::move(already_read));
  return true;
}

}  // namespace tessary::server
