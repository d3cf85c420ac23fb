// HTTP/1.1 connections: headers, and a body that fits the connection's buffer, are read by the event loop; the
// request then runs on a worker, which reads the rest of the body and writes the answer itself, in pieces,
// straight on the socket.

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>
#include <boost/beast/http.hpp>

#include <cerrno>
#include <chrono>
#include <optional>

#include "server/transport_http2.h"
#include "server/transport_internal.h"
#include "util/text.h"

namespace tessary::server {

namespace http = boost::beast::http;

namespace {

constexpr std::size_t READ_CHUNK = 64 * 1024;
constexpr std::size_t IDLE_BUFFER = 4096;  // what a waiting connection holds
constexpr std::size_t OUT_BUFFER = 64 * 1024;
constexpr std::uint64_t DRAIN_MAX = 1u << 20;  // an unread body up to this is skipped, not refused
// A body of known length is read by the worker in pieces of this size, straight into the buffer the handler is
// given. Above the allocator's mapping threshold, so the buffer goes back to the system when the body is read.
constexpr std::size_t BODY_PIECE = 1u << 20;
constexpr auto DRAIN_DEADLINE = std::chrono::seconds(5);
constexpr auto LINGER_DEADLINE = std::chrono::seconds(2);  // reading what a refused client still sends
constexpr std::size_t LINGER_MAX = 16u << 20;
constexpr std::string_view HTTP2_PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// A file body moves this much per turn of the event loop at most; then the loop's other work comes first.
constexpr std::uint64_t FILE_TURN_BYTES = 2u << 20;
constexpr std::size_t FILE_COPY_CHUNK = 256 * 1024;  // a file that cannot be spliced is copied in these pieces
// A body relayed from another connection passes through a pipe of this size: large enough that each splice
// moves a good share of a socket's buffer, small enough for many relays at once.
constexpr int RELAY_PIPE_BYTES = 1 << 20;

bool has_body(int status) { return status >= 200 && status != 204 && status != 304; }

// Finds where a chunked body ends, fed its bytes as they arrive. It only decides when the event loop has read
// enough to hand the request on; the parser still reads the body, so a framing it cannot follow ends the scan
// ("bad") and the parser gives the error.
class ChunkedEnd {
 public:
  bool ended() const { return state_ == State::done || state_ == State::bad; }

  void feed(std::string_view bytes) {
    std::size_t at = 0;
    while (at < bytes.size() && !ended()) {
      const char c = bytes[at];
      switch (state_) {
        case State::size:
          if (const int digit = hex_digit(c); digit >= 0) {
            if (size_ >> 56) return bad();
            size_ = size_ * 16 + static_cast<std::uint64_t>(digit);
            digits_ = true;
            ++at;
            break;
          }
          if (!digits_) return bad();
          state_ = State::size_line;
          break;
        case State::size_line:  // extensions, up to the end of the line
          if (c == '\n') {
            left_ = size_;
            state_ = size_ == 0 ? State::trailer : State::data;
          }
          ++at;
          break;
        case State::data: {
          const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes.size() - at));
          at += take;
          left_ -= take;
          if (left_ == 0) state_ = State::data_end;
          break;
        }
        case State::data_end:
          if (c == '\n') {
            size_ = 0;
            digits_ = false;
            state_ = State::size;
          } else if (c != '\r') {
            return bad();
          }
          ++at;
          break;
        case State::trailer:  // at the start of a trailer line; an empty one ends the body
          if (c == '\n')
            state_ = State::done;
          else if (c != '\r')
            state_ = State::trailer_line;
          ++at;
          break;
        case State::trailer_line:
          if (c == '\n') state_ = State::trailer;
          ++at;
          break;
        case State::done:
        case State::bad: return;
      }
    }
  }

 private:
  enum class State { size, size_line, data, data_end, trailer, trailer_line, done, bad };
  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  void bad() { state_ = State::bad; }

  State state_ = State::size;
  std::uint64_t size_ = 0;
  bool digits_ = false;
  std::uint64_t left_ = 0;
};

std::optional<std::string> base64url_decode(std::string_view text) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (const char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '-' || c == '+')
      v = 62;
    else if (c == '_' || c == '/')
      v = 63;
    else if (c == '=')
      break;
    else
      return std::nullopt;
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

bool header_has_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const auto comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (util::iequals_ascii(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// sendfile(2) and splice(2) have no MSG_NOSIGNAL: to a peer that is gone they raise SIGPIPE, which the process
// need not ignore. The signal is held back for the call and a pending one taken, so the caller sees only EPIPE.
template <class Call>
ssize_t without_sigpipe(Call call) {
  sigset_t pipe{}, before{};
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe, &before);
  const ssize_t n = call();
  const int err = errno;
  // A peer that resets mid-call can raise SIGPIPE even when part of the span went out (the count is then
  // positive), so what decides is whether one is pending, not the result.
  if (!sigismember(&before, SIGPIPE)) {
    sigset_t pending{};
    if (::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
      const timespec now{};
      ::sigtimedwait(&pipe, nullptr, &now);
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  errno = err;
  return n;
}

// Sends what is left of `buffer` after `sent` (moved on by what went): the count, as send gives it.
ssize_t send_rest(int socket, std::string_view buffer, std::size_t& sent) {
  const ssize_t n = ::send(socket, buffer.data() + sent, buffer.size() - sent, MSG_NOSIGNAL);
  if (n > 0) sent += static_cast<std::size_t>(n);
  return n;
}

ssize_t sendfile_quietly(int socket, int file, off_t* at, std::size_t count) {
  return without_sigpipe([&] { return ::sendfile(socket, file, at, count); });
}

}  // namespace

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Transport::Impl> transport, EventLoop& loop, tcp::socket socket, std::string address,
             int port, bool loopback)
      : transport_(std::move(transport)),
        loop_(loop),
        socket_(std::move(socket)),
        timer_(loop_.io),
        address_(std::move(address)),
        port_(port),
        loopback_(loopback),
        in_(IDLE_BUFFER) {
    fd_ = socket_.native_handle();
  }
  ~Connection() {
    // A relay never ended (its handlers dropped unrun): the descriptor is its span's to close, not the waiter's.
    if (socket_send_ && socket_send_->source) socket_send_->source->release();
    give_back_read_ahead();
    transport_->release(this, loopback_ ? std::string() : address_);
  }

  int fd() const { return fd_; }

  // Stopping: the client's connection is shut down, and the one a body is relayed from, so every wait ends.
  // Under the transport's mutex.
  void shut_down() {
    ::shutdown(fd_, SHUT_RDWR);
    if (relay_fd_ >= 0) ::shutdown(relay_fd_, SHUT_RDWR);
  }

  void start() {
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);
    socket_.set_option(tcp::no_delay(true), ignored);  // we coalesce writes ourselves
    wait_for_request();
  }

  // Called on the worker: the request as the router sees it, run to its answer.
  void run_request();

 private:
  // ---- the event loop's part: waiting for and reading a header block ----

  // Sets the deadline of the current wait. The timer itself moves only when it would fire too late: a kept-alive
  // connection's next wait then costs no timer change, and a timer that fires early looks again.
  void arm(std::chrono::milliseconds after) {
    const auto due = std::chrono::steady_clock::now() + after;
    deadline_ = due;
    if (timer_pending_ && timer_due_ <= due) return;
    set_timer(due);
  }

  void set_timer(std::chrono::steady_clock::time_point due) {
    const unsigned generation = ++generation_;
    timer_pending_ = true;
    timer_due_ = due;
    timer_.expires_at(due);
    timer_.async_wait([self = shared_from_this(), generation](boost::system::error_code ec) {
      if (ec || generation != self->generation_) return;
      self->timer_pending_ = false;
      if (!self->deadline_) return;  // nothing to wait for now
      if (std::chrono::steady_clock::now() < *self->deadline_) return self->set_timer(*self->deadline_);
      if (self->prefetching_) return self->stall_prefetch();
      self->abort();
    });
  }

  // The current wait is over; the timer may stay set (see arm).
  void disarm() { deadline_.reset(); }

  void cancel_timer() {
    ++generation_;
    deadline_.reset();
    timer_pending_ = false;
    timer_.cancel();
  }

  void abort() {
    cancel_timer();
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.cancel(ignored);
    if (socket_send_ && socket_send_->source) socket_send_->source->cancel(ignored);
  }

  void wait_for_request() {
    if (transport_->stopping) return abort();
    // A buffer grown for a body read ahead goes back once the body is handed on, whatever follows it.
    const std::size_t buffered = end_ - begin_;
    if (in_.size() > IDLE_BUFFER && (buffered <= IDLE_BUFFER / 2 || (read_ahead_ > 0 && buffered <= body_bound()))) {
      std::vector<char> small(std::max(IDLE_BUFFER, buffered));
      std::memcpy(small.data(), in_.data() + begin_, buffered);
      end_ = buffered;
      begin_ = 0;
      in_.swap(small);
    }
    if (in_.size() <= body_bound()) give_back_read_ahead();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(transport_->options.max_header_bytes));
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    parser_->eager(false);
    header_started_ = end_ > begin_;
    header_armed_ = header_started_;
    arm(header_started_ ? transport_->options.header_deadline : transport_->options.idle_timeout);
    parse_header();
  }

  void parse_header() {
    if (end_ > begin_) {
      const std::string_view buffered(in_.data() + begin_, end_ - begin_);
      if (first_request_ && buffered.size() >= 3 && buffered.substr(0, 3) == HTTP2_PREFACE.substr(0, 3) &&
          HTTP2_PREFACE.starts_with(buffered.substr(0, std::min(buffered.size(), HTTP2_PREFACE.size())))) {
        if (buffered.size() < HTTP2_PREFACE.size()) return read_header();
        return upgrade_to_http2(std::string(buffered));
      }
      boost::system::error_code ec;
      const std::size_t used = parser_->put(asio::buffer(in_.data() + begin_, end_ - begin_), ec);
      begin_ += used;
      if (parser_->is_header_done()) {
        // A body whose end cannot be found (a transfer coding that does not end in chunked) or a version we do
        // not speak is not guessed at.
        const auto& req = parser_->get();
        if ((req.count(http::field::transfer_encoding) > 0 && !parser_->chunked()) ||
            (req.version() != 10 && req.version() != 11))
          return refuse_malformed();
        return dispatch();
      }
      if (ec && ec != http::error::need_more) return refuse_malformed();
    }
    read_header();
  }

  void read_header() {
    // The header deadline runs from the first byte; it is set only when the block did not come whole, since a
    // complete one cancels it at once.
    if (header_started_ && !header_armed_) {
      header_armed_ = true;
      arm(transport_->options.header_deadline);
    }
    make_room();
    if (end_ == in_.size()) return refuse_malformed();  // cannot happen below the header limit
    socket_.async_read_some(asio::buffer(in_.data() + end_, in_.size() - end_),
                            [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                              if (ec) return self->abort();
                              self->end_ += n;
                              self->header_started_ = true;
                              self->parse_header();
                            });
  }

  // Moves unread bytes to the front and grows the buffer up to what a header block may need.
  void make_room() {
    if (begin_ > 0) {
      std::memmove(in_.data(), in_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    const std::size_t cap = transport_->options.max_header_bytes + READ_CHUNK;
    if (end_ == in_.size() && in_.size() < cap) in_.resize(std::min(cap, in_.size() * 2));
  }

  void dispatch() {
    disarm();
    first_request_ = false;
    if (try_upgrade()) return;
    begin_body();
    if (body_done()) return submit();
    const auto& req = parser_->get();
    const bool expects =
        req.version() >= 11 && util::iequals_ascii(std::string(req[http::field::expect]), "100-continue");
    // A body larger than the buffer may hold is read ahead too while memory set aside for that allows, unless the
    // client waits to be asked for it; otherwise it goes to the handler at once, which may refuse it from the
    // headers without waiting for it.
    if (!body_chunked_ && body_left_ > body_bound()) {
      give_back_read_ahead();  // what an earlier request of the connection still held
      const std::size_t want =
          body_left_ <= transport_->options.read_ahead_body && !expects ? static_cast<std::size_t>(body_left_) : 0;
      if (want == 0 || !transport_->take_read_ahead(address_, loopback_, want)) return submit();
      read_ahead_ = want;
    }
    if (expects) {
      // One of unknown size is asked for only by a handler that reads it, as a large one is.
      if (body_chunked_) return submit();
      if (end_ - begin_ < body_left_) return ask_for_body();
      continue_settled_ = true;  // sent without waiting: nothing to ask for
    }
    prefetch_body();
  }

  // ---- the event loop's part: reading a body before a worker is taken ----

  // A request with a body that fits the connection's buffer goes to a worker only once the body is buffered (a
  // chunked one: once it ends or fills the buffer): a client that sends it slowly then costs this buffer, not a
  // worker that other callers need. The bound is what the buffer may already take for a header block, so a
  // connection costs no more than before.
  std::size_t body_bound() const { return transport_->options.max_header_bytes + READ_CHUNK; }
  // What the buffer may take for the current body: more when memory was set aside for it.
  std::size_t read_ahead_bound() const { return std::max(body_bound(), read_ahead_); }

  void give_back_read_ahead() {
    if (read_ahead_ == 0) return;
    transport_->give_back_read_ahead(address_, loopback_, read_ahead_);
    read_ahead_ = 0;
  }

  void begin_body() {
    body_chunked_ = parser_->chunked();
    body_left_ = body_chunked_ ? 0 : parser_->content_length().value_or(0);
    continue_settled_ = false;
    body_stalled_ = false;
    chunked_end_.reset();
    scanned_ = 0;
  }

  // Whether the body was all handed to the handler (the parser's part for a chunked one).
  bool body_done() const { return body_chunked_ ? parser_->is_done() : body_left_ == 0; }

  void ask_for_body() {
    continue_settled_ = true;
    static const std::string go_on = "HTTP/1.1 100 Continue\r\n\r\n";
    arm(transport_->options.io_timeout);
    asio::async_write(socket_, asio::buffer(go_on),
                      [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                        self->disarm();
                        if (ec || self->transport_->stopping) return self->abort();
                        self->prefetch_body();
                      });
  }

  // Whether what is buffered is the whole body, or all of it the buffer may hold.
  bool prefetched() {
    const std::size_t buffered = end_ - begin_;
    if (!body_chunked_) return buffered >= body_left_;
    if (!chunked_end_) chunked_end_.emplace();
    chunked_end_->feed(std::string_view(in_.data() + begin_ + scanned_, buffered - scanned_));
    scanned_ = buffered;
    return chunked_end_->ended() || buffered >= body_bound();
  }

  void prefetch_body() {
    if (transport_->stopping) return abort();
    if (prefetched()) return submit();
    if (begin_ > 0) {
      std::memmove(in_.data(), in_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    // Room for the whole body of a known length; a chunked one may take the whole bound.
    const std::size_t want = body_chunked_ ? body_bound() : static_cast<std::size_t>(body_left_);
    if (in_.size() < want) in_.resize(std::min(read_ahead_bound(), std::max(want, in_.size())));
    if (end_ == in_.size()) return submit();
    // A body making no progress for the I/O time-out goes to the handler cut (see stall_prefetch).
    arm(transport_->options.io_timeout);
    prefetching_ = true;
    socket_.async_read_some(asio::buffer(in_.data() + end_, in_.size() - end_),
                            [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                              self->prefetching_ = false;
                              self->disarm();
                              self->end_ += n;
                              if (!ec) self->body_stalled_ = false;  // it came as the time-out passed
                              if (self->transport_->stopping) return self->abort();
                              // The end of the stream or no progress: the handler reads what came and then
                              // finds the body cut, as when it reads the body itself.
                              if (ec == asio::error::eof || (ec && self->body_stalled_)) return self->submit();
                              if (ec) return self->abort();
                              self->prefetch_body();
                            });
  }

  // The I/O time-out passed while the event loop waited for a body: the wait ends, and the worker finds the
  // body cut rather than waiting once more.
  void stall_prefetch() {
    body_stalled_ = true;
    boost::system::error_code ignored;
    socket_.cancel(ignored);
  }

  void submit() {
    auto self = shared_from_this();
    transport_->pool.submit(
        {loopback_, address_, [self] { self->run_request(); },
         [self] { asio::post(self->socket_.get_executor(), [self] { self->refuse_with(busy_response()); }); }});
  }

  void refuse_malformed() { refuse_with(malformed_request_response()); }

  // Answers and closes, without reading what the request still holds. On the event loop.
  void refuse_with(const HttpResponse& r) {
    disarm();
    auto text = std::make_shared<std::string>();
    *text =
        fmt::format("HTTP/1.1 {} {}\r\n", r.status, std::string(http::obsolete_reason(http::int_to_status(r.status))));
    for (const auto& [k, v] : r.headers.fields()) *text += k + ": " + v + "\r\n";
    *text += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", r.body.size()) + r.body;
    asio::async_write(socket_, asio::buffer(*text),
                      [self = shared_from_this(), text](boost::system::error_code, std::size_t) { self->linger(); });
  }

  void upgrade_to_http2(std::string already_read);
  bool try_upgrade();
  HttpRequest build_request();

  // After a refusal whose body was left unread: the answer is out; say so with a FIN, then read and drop
  // what the client still sends for a moment, so its answer is not destroyed by a reset.
  void linger() {
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    arm(std::chrono::duration_cast<std::chrono::milliseconds>(LINGER_DEADLINE));
    linger_read();
  }
  void linger_read() {
    begin_ = end_ = 0;
    socket_.async_read_some(asio::buffer(in_),
                            [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                              self->lingered_ += n;
                              if (ec || self->lingered_ > LINGER_MAX) return self->abort();
                              self->linger_read();
                            });
  }

  // Back from the worker.
  void request_done(bool keep_alive, bool unread_body) {
    if (transport_->stopping) return abort();
    if (keep_alive) return wait_for_request();
    if (unread_body) return linger();
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    abort();
  }

  // ---- a file body, sent by the event loop straight from the file ----

  // The answer whose body is a span of a regular file: its header block goes first, then the file's bytes, with
  // no copy through this process and no thread held while the client is slow to take them.
  struct FileSend {
    StreamBody body;  // kept to the end: whatever `write` holds stays as long as the transfer
    FileSpan span;
    std::string head;
    std::size_t head_sent = 0;
    std::uint64_t done = 0;  // bytes of the span sent (or, when copying, read)
    bool copying = false;    // the file system cannot splice: read and send instead
    std::vector<char> copy;  // read and not yet sent, from copy_begin
    std::size_t copy_begin = 0;
    bool keep_alive = false;
    bool unread = false;
  };

  void send_file(FileSend send) {
    file_send_.emplace(std::move(send));
    const FileSpan& span = file_send_->span;
    ::posix_fadvise(span.file->get(), static_cast<off_t>(span.offset), static_cast<off_t>(span.length),
                    POSIX_FADV_SEQUENTIAL);
    set_cork(true);
    pump_file();
  }

  // Moves what the socket takes now; waits for it to take more; ends the answer when the span is out or the
  // transfer fails (the client gone, the file shorter than announced, a read error).
  void pump_file() {
    FileSend& s = *file_send_;
    const FileSpan& span = s.span;
    std::uint64_t turn = 0;
    while (true) {
      if (transport_->stopping) return end_file(false);
      ssize_t n = 0;
      if (s.head_sent < s.head.size()) {
        if ((n = send_rest(fd_, s.head, s.head_sent)) > 0) continue;
      } else if (s.copy_begin < s.copy.size()) {
        if ((n = send_rest(fd_, {s.copy.data(), s.copy.size()}, s.copy_begin)) > 0) {
          turn += static_cast<std::uint64_t>(n);
          continue;
        }
      } else if (s.done == span.length) {
        return end_file(true);
      } else if (turn >= FILE_TURN_BYTES) {
        return asio::post(socket_.get_executor(), [self = shared_from_this()] { self->pump_file(); });
      } else if (!s.copying) {
        auto at = static_cast<off_t>(span.offset + s.done);
        const auto want = static_cast<std::size_t>(std::min(span.length - s.done, FILE_TURN_BYTES - turn));
        n = sendfile_quietly(fd_, span.file->get(), &at, want);
        if (n > 0) {
          s.done += static_cast<std::uint64_t>(n);
          turn += static_cast<std::uint64_t>(n);
          continue;
        }
        if (n == 0) return end_file(false);  // the file is shorter than announced: the answer is cut
        if ((errno == EINVAL || errno == ENOSYS) && s.done == 0) {
          s.copying = true;
          continue;
        }
      } else {
        s.copy.resize(static_cast<std::size_t>(std::min<std::uint64_t>(span.length - s.done, FILE_COPY_CHUNK)));
        s.copy_begin = 0;
        n = ::pread(span.file->get(), s.copy.data(), s.copy.size(), static_cast<off_t>(span.offset + s.done));
        if (n > 0) {
          s.copy.resize(static_cast<std::size_t>(n));
          s.done += static_cast<std::uint64_t>(n);
          continue;
        }
        s.copy.clear();
        if (n == 0) return end_file(false);
        if (errno != EINTR) return end_file(false);  // a read error; EAGAIN here is the file's, not the socket's
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      return end_file(false);  // the client is gone (EPIPE, ECONNRESET) or the file cannot be read
    }
    // The socket is full: wait until it drains, without a thread, as long as a write may make no progress.
    arm(transport_->options.io_timeout);
    socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](boost::system::error_code ec) {
      self->disarm();
      if (ec) return self->end_file(false);
      self->pump_file();
    });
  }

  // Corked, the socket sends only full segments: the header block leaves with the file's first bytes, and
  // the ends of the file's pieces do not go as small packets. Uncorking sends what is left at once.
  void set_cork(bool on) {
    const int value = on ? 1 : 0;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &value, sizeof value);
  }

  void end_file(bool complete) {
    const bool keep_alive = complete && file_send_->keep_alive;
    const bool unread = complete && file_send_->unread;
    file_send_.reset();  // the file closes here, whichever way the transfer ended
    set_cork(false);
    request_done(keep_alive, unread);
  }

  // ---- a body relayed from another connection, moved by the event loop without copying ----

  // The answer whose body is the rest of another connection's reply: the header block and the bytes that had
  // arrived already go first, then the connection's bytes pass through a pipe (splice) without entering this
  // process, and no thread is held while either side is slow. Either connection failing, the other side ending
  // early or the reply's deadline passing ends the answer cut.
  struct SocketSend {
    StreamBody body;  // kept to the end, as a file body is
    SocketSpan span;
    std::string head;  // the header block and the span's prefix
    std::size_t head_sent = 0;
    std::uint64_t taken = 0;  // bytes read from the connection
    std::size_t in_pipe = 0;  // of those, still in the pipe
    util::UniqueFd pipe_out, pipe_in;
    std::size_t pipe_room = 0;
    bool copying = false;  // no pipe to be had: read and send instead
    std::vector<char> copy;
    std::size_t copy_begin = 0;
    std::optional<asio::posix::stream_descriptor> source;  // waits for the connection (which it does not own)
    bool keep_alive = false;
    bool unread = false;
  };

  void send_socket(SocketSend send) {
    socket_send_.emplace(std::move(send));
    SocketSend& s = *socket_send_;
    const int source = s.span.socket->get();
    ::fcntl(source, F_SETFL, ::fcntl(source, F_GETFL) | O_NONBLOCK);
    int ends[2];
    if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) == 0) {
      s.pipe_out.reset(ends[0]);
      s.pipe_in.reset(ends[1]);
      ::fcntl(ends[1], F_SETPIPE_SZ, RELAY_PIPE_BYTES);  // may be refused: the pipe stays as it is
      const int room = ::fcntl(ends[1], F_GETPIPE_SZ);
      s.pipe_room = room > 0 ? static_cast<std::size_t>(room) : 4096;
    } else {
      s.copying = true;
    }
    boost::system::error_code ec;
    s.source.emplace(loop_.io);
    s.source->assign(source, ec);
    if (ec) {
      s.source.reset();
      return end_socket(false);
    }
    {
      std::lock_guard lock(transport_->mutex);
      relay_fd_ = source;
    }
    set_cork(true);
    pump_socket();
  }

  void pump_socket() {
    if (!socket_send_) return;
    SocketSend& s = *socket_send_;
    const int source = s.span.socket->get();
    std::uint64_t turn = 0;
    bool waits_for_client = true;  // which side a would-block came from
    while (true) {
      if (transport_->stopping || std::chrono::steady_clock::now() >= s.span.deadline) return end_socket(false);
      ssize_t n = 0;
      waits_for_client = true;
      if (s.head_sent < s.head.size()) {
        if ((n = send_rest(fd_, s.head, s.head_sent)) > 0) continue;
      } else if (s.in_pipe > 0) {
        n = without_sigpipe([&] {
          return ::splice(s.pipe_out.get(), nullptr, fd_, nullptr, s.in_pipe, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        });
        if (n > 0) {
          s.in_pipe -= static_cast<std::size_t>(n);
          turn += static_cast<std::uint64_t>(n);
          continue;
        }
      } else if (s.copy_begin < s.copy.size()) {
        if ((n = send_rest(fd_, {s.copy.data(), s.copy.size()}, s.copy_begin)) > 0) {
          turn += static_cast<std::uint64_t>(n);
          continue;
        }
      } else if (s.taken == s.span.length) {
        return end_socket(true);
      } else if (turn >= FILE_TURN_BYTES) {
        return asio::post(socket_.get_executor(), [self = shared_from_this()] { self->pump_socket(); });
      } else {
        waits_for_client = false;
        const std::uint64_t left = s.span.length - s.taken;
        if (!s.copying) {
          const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, s.pipe_room));
          n = ::splice(source, nullptr, s.pipe_in.get(), nullptr, want, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
          if (n > 0) {
            s.taken += static_cast<std::uint64_t>(n);
            s.in_pipe = static_cast<std::size_t>(n);
            continue;
          }
          if (n < 0 && errno == EINVAL && s.taken == 0) {
            s.copying = true;
            continue;
          }
        } else {
          s.copy.resize(static_cast<std::size_t>(std::min<std::uint64_t>(left, FILE_COPY_CHUNK)));
          s.copy_begin = 0;
          n = ::recv(source, s.copy.data(), s.copy.size(), 0);
          if (n > 0) {
            s.copy.resize(static_cast<std::size_t>(n));
            s.taken += static_cast<std::uint64_t>(n);
            continue;
          }
          s.copy.clear();
        }
        if (n == 0) return end_socket(false);  // the other side ended before the announced length
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      return end_socket(false);  // the client is gone, or the connection the body comes from failed
    }
    // One side is not ready: wait for it without a thread, the client at most as long as a write may make no
    // progress, and neither past the reply's deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(s.span.deadline - std::chrono::steady_clock::now());
    auto handler = [self = shared_from_this()](boost::system::error_code ec) {
      self->disarm();
      if (!self->socket_send_) return;
      if (ec) return self->end_socket(false);
      self->pump_socket();
    };
    if (waits_for_client) {
      arm(std::min(transport_->options.io_timeout, left));
      socket_.async_wait(tcp::socket::wait_write, std::move(handler));
    } else {
      arm(left);
      s.source->async_wait(asio::posix::stream_descriptor::wait_read, std::move(handler));
    }
  }

  void end_socket(bool complete) {
    if (!socket_send_) return;
    const bool keep_alive = complete && socket_send_->keep_alive;
    const bool unread = complete && socket_send_->unread;
    {
      std::lock_guard lock(transport_->mutex);
      relay_fd_ = -1;
    }
    if (socket_send_->source) socket_send_->source->release();  // the descriptor is the span's to close
    socket_send_.reset();  // the other connection and the pipe close here, however the transfer ended
    set_cork(false);
    request_done(keep_alive, unread);
  }

  // ---- the worker's part ----

  friend class Http1Body;

  // Waits for the socket to become readable (or writable); false on time-out, error or hang-up.
  bool wait(short events, std::chrono::milliseconds timeout) {
    pollfd p{fd_, events, 0};
    while (true) {
      const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
      if (ready < 0 && errno == EINTR) continue;
      return ready > 0 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
    }
  }

  // Reads more bytes into the input buffer; false when the client is gone or silent too long.
  bool receive(std::chrono::milliseconds timeout) {
    if (body_stalled_) return false;
    if (in_.size() < READ_CHUNK) in_.resize(READ_CHUNK);
    make_room();
    if (end_ == in_.size()) return false;
    while (true) {
      const ssize_t n = ::recv(fd_, in_.data() + end_, in_.size() - end_, 0);
      if (n > 0) {
        end_ += static_cast<std::size_t>(n);
        return true;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      if (!wait(POLLIN, timeout)) return false;
    }
  }

  bool send_all(std::string_view a, std::string_view b = {}) {
    iovec parts[2] = {{const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()), b.size()}};
    int first = 0;
    while (first < 2) {
      if (parts[first].iov_len == 0) {
        ++first;
        continue;
      }
      msghdr message{};
      message.msg_iov = parts + first;
      message.msg_iovlen = static_cast<std::size_t>(2 - first);
      const ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        if (!wait(POLLOUT, transport_->options.io_timeout)) return false;
        continue;
      }
      auto sent = static_cast<std::size_t>(n);
      for (int i = first; i < 2 && sent > 0; ++i) {
        const std::size_t take = std::min(sent, parts[i].iov_len);
        parts[i].iov_base = static_cast<char*>(parts[i].iov_base) + take;
        parts[i].iov_len -= take;
        sent -= take;
      }
    }
    return true;
  }

  // Output coalesced into large writes; what is small waits in `out_` until it fills or the answer ends.
  bool put_out(std::string_view data) {
    if (failed_) return false;
    if (out_.size() + data.size() < OUT_BUFFER) {
      out_.append(data);
      return true;
    }
    failed_ = !send_all(out_, data);
    out_.clear();
    return !failed_;
  }
  bool flush() {
    if (failed_) return false;
    if (!out_.empty()) failed_ = !send_all(out_);
    out_.clear();
    return !failed_;
  }

  bool client_gone() const {
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

  bool send_continue_if_expected() {
    if (!expect_continue_) return true;
    expect_continue_ = false;
    return send_all("HTTP/1.1 100 Continue\r\n\r\n");
  }

  // Reads body bytes, handing them to `sink`. 1: body ended, 0: sink stopped, -1: failed.
  int read_body(const std::function<bool(std::string_view)>& sink, std::chrono::milliseconds timeout) {
    return body_chunked_ ? read_chunked(sink, timeout) : read_sized(sink, timeout);
  }

  // A body of known length: first what is buffered, then pieces read straight into the buffer the sink is
  // given, each as full as the socket has bytes for (a wait only when it has none). Never past the body, so a
  // request that follows stays on the socket.
  int read_sized(const std::function<bool(std::string_view)>& sink, std::chrono::milliseconds timeout) {
    if (body_left_ > 0 && end_ > begin_) {
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(body_left_, end_ - begin_));
      const std::string_view buffered(in_.data() + begin_, take);
      begin_ += take;
      body_left_ -= take;
      if (!sink(buffered)) return 0;
    }
    if (body_left_ == 0) return 1;
    if (body_stalled_) return -1;
    const auto capacity = static_cast<std::size_t>(std::min<std::uint64_t>(body_left_, BODY_PIECE));
    const std::unique_ptr<char[]> piece(new char[capacity]);  // left uninitialised: recv fills it
    while (body_left_ > 0) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(body_left_, capacity));
      std::size_t filled = 0;
      while (filled < want) {
        const ssize_t n = ::recv(fd_, piece.get() + filled, want - filled, 0);
        if (n > 0) {
          filled += static_cast<std::size_t>(n);
          continue;
        }
        if (n == 0) return -1;  // cut short
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        if (filled > 0) break;  // hand on what came while more arrives
        if (!wait(POLLIN, timeout)) return -1;
      }
      body_left_ -= filled;
      if (!sink(std::string_view(piece.get(), filled))) return 0;
    }
    return 1;
  }

  // A chunked body, through the parser.
  int read_chunked(const std::function<bool(std::string_view)>& sink, std::chrono::milliseconds timeout) {
    std::vector<char> chunk(READ_CHUNK);
    while (!parser_->is_done()) {
      auto& body = parser_->get().body();
      body.data = chunk.data();
      body.size = chunk.size();
      body.more = true;
      std::size_t used = 0;
      boost::system::error_code ec;
      if (end_ > begin_) {
        used = parser_->put(asio::buffer(in_.data() + begin_, end_ - begin_), ec);
        begin_ += used;
        if (ec == http::error::need_buffer || ec == http::error::need_more) ec = {};
        if (ec) return -1;
      }
      const std::size_t produced = chunk.size() - body.size;
      if (produced > 0 && !sink(std::string_view(chunk.data(), produced))) return 0;
      if (used == 0 && produced == 0 && !parser_->is_done() && !receive(timeout)) return -1;
    }
    return 1;
  }

  std::shared_ptr<Transport::Impl> transport_;
  EventLoop& loop_;  // the connection's for its whole life (the transport keeps it)
  tcp::socket socket_;
  asio::steady_timer timer_;
  unsigned generation_ = 0;
  std::optional<std::chrono::steady_clock::time_point> deadline_;  // of the current wait, if any
  bool timer_pending_ = false;
  std::chrono::steady_clock::time_point timer_due_{};
  int fd_ = -1;
  std::string address_;
  int port_;
  bool loopback_;
  bool first_request_ = true;
  bool header_started_ = false;
  bool header_armed_ = false;  // the header deadline is set for this request
  std::vector<char> in_;
  std::size_t begin_ = 0, end_ = 0;
  std::size_t lingered_ = 0;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  std::optional<FileSend> file_send_;      // the event loop's, while it sends a file body
  std::optional<SocketSend> socket_send_;  // the event loop's, while it relays a body from another connection
  int relay_fd_ = -1;                      // that connection, shut down on stop (under the transport's mutex)
  // The body of the current request: its framing, what of a sized one the handler has not been given yet.
  bool body_chunked_ = false;
  std::uint64_t body_left_ = 0;
  bool prefetching_ = false;       // the event loop waits for the body
  bool body_stalled_ = false;      // that wait passed the I/O time-out: the body is cut
  bool continue_settled_ = false;  // no "100 Continue" is owed: sent by the event loop, or needless
  std::size_t read_ahead_ = 0;     // bytes set aside for a body read ahead beyond the usual bound
  std::optional<ChunkedEnd> chunked_end_;
  std::size_t scanned_ = 0;  // buffered body bytes that `chunked_end_` has seen
  // Worker state of the current request.
  bool expect_continue_ = false;
  bool failed_ = false;
  std::string out_;
};

class Http1Body : public BodySource {
 public:
  explicit Http1Body(Connection& c) : c_(c) {}
  Result<void> read(const std::function<bool(std::string_view)>& sink) override {
    if (consumed_) return error("the body was already read");
    consumed_ = true;
    if (!c_.send_continue_if_expected()) return error("error writing to the connection");
    const int r = c_.read_body(sink, c_.transport_->options.io_timeout);
    if (r < 0) return error("error reading a body from connection");
    return ok();
  }
  std::optional<std::uint64_t> length() const override {
    if (const auto n = c_.parser_->content_length()) return *n;
    if (!c_.parser_->chunked()) return 0;
    return std::nullopt;
  }
  bool consumed() const override { return consumed_; }

 private:
  Connection& c_;
  bool consumed_ = false;
};

HttpRequest Connection::build_request() {
  auto& req = parser_->get();
  HttpRequest request;
  request.method = std::string(req.method_string());
  request.target = std::string(req.target());
  for (const auto& field : req) request.headers.add(std::string(field.name_string()), std::string(field.value()));
  request.peer = PeerAddress{address_, port_};
  return request;
}

// An HTTP/1.1 request asking for h2c, without a body: answered on stream 1 of an HTTP/2 connection.
bool Connection::try_upgrade() {
  auto& req = parser_->get();
  if (req.version() != 11 || !parser_->is_done()) return false;
  if (!header_has_token(std::string(req[http::field::upgrade]), "h2c")) return false;
  if (!header_has_token(std::string(req[http::field::connection]), "http2-settings")) return false;
  const auto settings = base64url_decode(std::string(req["HTTP2-Settings"]));
  if (!settings) return false;
  auto request = std::make_shared<HttpRequest>(build_request());
  parser_.reset();
  auto payload = std::make_shared<std::string>(*settings);
  static const std::string switching =
      "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n";
  asio::async_write(socket_, asio::buffer(switching),
                    [self = shared_from_this(), request, payload](boost::system::error_code ec, std::size_t) {
                      if (ec) return self->abort();
                      self->cancel_timer();  // HTTP/2 keeps its own time
                      std::string rest(self->in_.data() + self->begin_, self->end_ - self->begin_);
                      self->begin_ = self->end_ = 0;
                      if (!start_http2(self->transport_, self->loop_, self->socket_, self, self->address_, self->port_,
                                       self->loopback_, std::move(rest), payload.get(), request.get()))
                        self->abort();
                    });
  return true;
}

void Connection::run_request() {
  auto& req = parser_->get();
  HttpRequest request = build_request();
  request.connection_closed = [this] { return client_gone(); };
  const bool http11 = req.version() >= 11;
  expect_continue_ = http11 && !body_done() && !continue_settled_ &&
                     util::iequals_ascii(std::string(req[http::field::expect]), "100-continue");
  failed_ = false;
  out_.clear();
  request.body = std::make_shared<Http1Body>(*this);

  HttpResponse response;
  try {
    response = transport_->router->handle(request);
  } catch (...) {
    transport_->router->report_crash(std::current_exception());
    response = malformed_request_response();
    response.status = 500;
    response.body.clear();
  }

  // What is left of the body: skip a small rest so the connection can serve the next request; refuse a large
  // one (or one the client waits to be asked for) by closing once the answer is out.
  bool unread = !body_done();
  if (unread && !expect_continue_) {
    if (!body_chunked_ && body_left_ <= DRAIN_MAX) {
      expect_continue_ = false;
      unread = read_body([](std::string_view) { return true; },
                         std::chrono::duration_cast<std::chrono::milliseconds>(DRAIN_DEADLINE)) != 1;
    }
  }
  const bool head = request.method == "HEAD";
  const bool bodied = has_body(response.status);
  bool keep_alive = req.keep_alive() && !unread && !transport_->stopping;
  if (auto c = response.headers.get("connection"); c && util::iequals_ascii(*c, "close")) keep_alive = false;
  const bool streamed = response.stream.has_value();
  std::optional<std::uint64_t> length;
  if (!streamed)
    length = response.body.size();
  else
    length = response.stream->length;
  const bool chunked = bodied && !length && !head && http11;
  if (bodied && !length && !head && !http11) keep_alive = false;  // the end of the body is the connection's

  std::string headline = fmt::format("HTTP/1.1 {} {}\r\n", response.status,
                                     std::string(http::obsolete_reason(http::int_to_status(response.status))));
  for (const auto& [k, v] : response.headers.fields()) {
    if (util::iequals_ascii(k, "content-length") || util::iequals_ascii(k, "transfer-encoding") ||
        util::iequals_ascii(k, "connection"))
      continue;
    headline += k + ": " + v + "\r\n";
  }
  if (bodied && length) headline += fmt::format("Content-Length: {}\r\n", *length);
  if (chunked) headline += "Transfer-Encoding: chunked\r\n";
  if (!keep_alive) headline += "Connection: close\r\n";
  headline += "\r\n";

  // A body that is a span of a regular file goes from the file to the socket on the event loop; the worker is
  // free at once.
  if (bodied && !head && streamed && length && response.stream->file && response.stream->file->file &&
      response.stream->file->length == *length) {
    FileSend send;
    send.span = *response.stream->file;
    send.body = std::move(*response.stream);
    send.head = std::move(headline);
    send.keep_alive = keep_alive;
    send.unread = unread;
    parser_.reset();
    asio::post(loop_.io,
               [self = shared_from_this(), send = std::move(send)]() mutable { self->send_file(std::move(send)); });
    return;
  }

  // A body relayed from another connection goes from that connection to the socket on the event loop.
  std::optional<SocketSpan> relayed;
  if (bodied && !head && streamed && length && response.stream->take_socket) relayed = response.stream->take_socket();
  if (relayed && relayed->socket && *relayed->socket && relayed->prefix.size() + relayed->length == *length) {
    SocketSend send;
    send.head = std::move(headline);
    send.head += relayed->prefix;
    relayed->prefix = std::string();
    send.span = std::move(*relayed);
    send.body = std::move(*response.stream);
    send.keep_alive = keep_alive;
    send.unread = unread;
    parser_.reset();
    asio::post(loop_.io,
               [self = shared_from_this(), send = std::move(send)]() mutable { self->send_socket(std::move(send)); });
    return;
  }

  bool complete = true;
  if (relayed) {
    // Taken but not of the announced size: it cannot be sent whole, nor any more through `write`.
    put_out(headline);
    complete = false;
  } else if (!bodied || head) {
    put_out(headline);
  } else if (!streamed) {
    put_out(headline);
    put_out(response.body);
  } else {
    put_out(headline);
    std::uint64_t written = 0;
    const auto limit = length;
    auto sink = [&](std::string_view piece) {
      if (piece.empty()) return !failed_;
      if (limit) {
        if (written + piece.size() > *limit) return false;  // more than announced: the rest is not sent
        written += piece.size();
        return put_out(piece);
      }
      return put_out(fmt::format("{:x}\r\n", piece.size())) && put_out(piece) && put_out("\r\n");
    };
    try {
      complete = response.stream->write(sink) && !failed_;
    } catch (...) {
      // The answer is cut off where the fault happened; the process goes on.
      transport_->router->report_crash(std::current_exception());
      complete = false;
    }
    if (limit && written != *limit) complete = false;
    if (complete && chunked) put_out("0\r\n\r\n");
  }
  if (!flush() || !complete) keep_alive = false;
  parser_.reset();
  if (!complete) unread = false;
  loop_.hand_back([self = shared_from_this(), keep_alive, unread] { self->request_done(keep_alive, unread); });
}

void Connection::upgrade_to_http2(std::string already_read) {
  cancel_timer();
  first_request_ = false;
  begin_ = end_ = 0;
  parser_.reset();
  if (!start_http2(transport_, loop_, socket_, shared_from_this(), address_, port_, loopback_, std::move(already_read)))
    abort();
}

void start_connection(const std::shared_ptr<Transport::Impl>& transport, EventLoop& loop, tcp::socket socket) {
  boost::system::error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  if (ec) return;
  const bool loopback = is_loopback(remote.address());
  const std::string address = remote.address().to_string();
  if (!transport->admit(address, loopback)) {
    socket.close(ec);
    return;
  }
  auto connection = std::make_shared<Connection>(transport, loop, std::move(socket), address, remote.port(), loopback);
  {
    std::lock_guard lock(transport->mutex);
    transport->live.insert(connection.get());
  }
  connection->start();
}

void shutdown_live_connections(Transport::Impl& transport) {
  std::lock_guard lock(transport.mutex);
  for (Connection* c : transport.live) c->shut_down();
}

}  // namespace tessary::server
