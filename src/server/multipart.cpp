/*
 * Parses a multipart/form-data body chunk by chunk and answers with a form or a typed error. The
 * request body's reader pushes chunks into a state machine that buffers only what it cannot yet
 * decide on, moving from delimiter to headers to content and back until the closing delimiter.
 * Once a part's headers are complete, its destination is chosen, and later content goes to memory,
 * a spool file, a callback or nowhere. The form under construction owns the spool files, so
 * dropping it on an error removes them too.
 */
#include "server/multipart.h"

#include "server/error_response.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "server/extract.h"
#include "util/encoding.h"
#include "util/json_store.h"
#include "util/text.h"

namespace fs = std::filesystem;

namespace tessary::server {

namespace {

constexpr std::size_t MAX_HEADER_BLOCK = 16 * 1024;

// The value of one parameter of a Content-Disposition header, quoted or not; `filename*` (RFC 5987) wins.
std::optional<std::string> disposition_param(std::string_view header, std::string_view key) {
  std::optional<std::string> plain;
  std::size_t pos = header.find(';');
  while (pos != std::string_view::npos && pos < header.size()) {
    ++pos;
    while (pos < header.size() && (header[pos] == ' ' || header[pos] == '\t')) ++pos;
    const auto eq = header.find('=', pos);
    if (eq == std::string_view::npos) break;
    const std::string name = util::ascii_lower(util::trim_unicode(header.substr(pos, eq - pos)));
    std::size_t v = eq + 1;
    std::string value;
    if (v < header.size() && header[v] == '"') {
      ++v;
      while (v < header.size() && header[v] != '"') {
        // A backslash makes the next character literal, so "a\"b" gives a"b and an escaped quote
        // does not end the value.
        if (header[v] == '\\' && v + 1 < header.size()) ++v;
        value += header[v++];
      }
      // The search resumes at the closing quote, so a ';' inside the quotes is part of the value.
      pos = header.find(';', v);
    } else {
      const auto end = header.find(';', v);
      value = std::string(util::trim_unicode(header.substr(v, end == std::string_view::npos ? end : end - v)));
      pos = end;
    }
    if (name == std::string(key) + "*") {
      // charset'language'percent-encoded
      const auto q1 = value.find('\'');
      // For UTF-8''a%20b the quotes stand at 5 and 6, and the text after the second decodes to "a
      // b". Another charset, or a missing quote, leaves the plain parameter in force.
      const auto q2 = q1 == std::string::npos ? std::string::npos : value.find('\'', q1 + 1);
      if (q2 != std::string::npos && util::iequals_ascii(value.substr(0, q1), "utf-8"))
        return util::percent_decode(value.substr(q2 + 1));
    } else if (name == key && !plain) {
      plain = value;
    }
  }
  return plain;
}

// Incremental parser for one body. It holds `options` by reference, so the options must outlive
// it. After feed returns false, error_ is set and no more bytes may be fed.
class Parser {
 public:
  Parser(std::string boundary, const FormOptions& options)
      : delimiter_("\r\n--" + std::move(boundary)), options_(options) {
    buffer_ = "\r\n";  // so the first delimiter looks like every other one
  }

  // Feeds bytes; false on a framing error (stored in `error_`).
  bool feed(std::string_view chunk) {
    // Each state either consumes bytes and loops on, or returns true to wait for more, so the
    // result does not depend on where chunks are cut.
    buffer_.append(chunk);
    while (true) {
      switch (state_) {
        case State::preamble: {
          const auto at = find_delimiter();
          if (at == std::string::npos) {
            keep_tail();
            return true;
          }
          buffer_.erase(0, at + delimiter_.size());
          state_ = State::after_delimiter;
          break;
        }
        case State::after_delimiter: {
          // Two bytes are needed to tell the closing "--" from a delimiter that opens another
          // part.
          if (buffer_.size() < 2) return true;
          if (buffer_.compare(0, 2, "--") == 0) {
            state_ = State::done;
            buffer_.clear();
            return true;
          }
          // Transport padding, then CRLF.
          const auto crlf = buffer_.find("\r\n");
          if (crlf == std::string::npos) {
            if (buffer_.size() > 256) return fail("malformed multipart delimiter");
            return true;
          }
          // Only blanks may stand between the boundary and its CRLF; the first other character
          // must be that CRLF itself.
          if (buffer_.find_first_not_of(" \t", 0) != crlf) return fail("malformed multipart delimiter");
          buffer_.erase(0, crlf + 2);
          state_ = State::headers;
          break;
        }
        case State::headers: {
          const auto end = buffer_.find("\r\n\r\n");
          if (end == std::string::npos) {
            if (buffer_.size() > MAX_HEADER_BLOCK) return fail("multipart part headers too large");
            return true;
          }
          if (!begin_part(buffer_.substr(0, end))) return false;
          buffer_.erase(0, end + 4);
          state_ = State::content;
          break;
        }
        case State::content: {
          const auto at = find_delimiter();
          if (at == std::string::npos) {
            // The last bytes may be the start of a delimiter cut by the chunk end, so a
            // delimiter's length is held back. With boundary "abc" the delimiter has 7 bytes: of
            // 100 buffered bytes 93 are written and 7 wait.
            const std::size_t safe = buffer_.size() > delimiter_.size() ? buffer_.size() - delimiter_.size() : 0;
            if (safe > 0) {
              if (!write_content(std::string_view(buffer_).substr(0, safe))) return false;
              buffer_.erase(0, safe);
            }
            return true;
          }
          // The CRLF before the boundary belongs to the delimiter, so it never reaches the
          // content. An empty part matches at 0 and writes nothing.
          if (!write_content(std::string_view(buffer_).substr(0, at))) return false;
          if (!end_part()) return false;
          buffer_.erase(0, at + delimiter_.size());
          state_ = State::after_delimiter;
          break;
        }
        case State::done:
          buffer_.clear();  // the epilogue is ignored
          return true;
      }
    }
  }

  bool finished() const { return state_ == State::done; }
  // The error of a body that broke off: inside a part's content it is that part's failure.
  FormError broken_stream(std::string text) const {
    FormError e{finished() ? FormError::Kind::next_part : FormError::Kind::read_part, std::move(text)};
    if (state_ == State::content && !form_.parts.empty()) e.part = form_.parts.back().name;
    return e;
  }
  Form take() { return std::move(form_); }
  std::optional<FormError> error_;

 private:
  enum class State { preamble, after_delimiter, headers, content, done };

  // memmem rather than std::string::find: the latter stops at every '\r' of the content, which in binary
  // data is every 256th byte or so.
  std::size_t find_delimiter() const {
    const void* at = ::memmem(buffer_.data(), buffer_.size(), delimiter_.data(), delimiter_.size());
    return at == nullptr ? std::string::npos : static_cast<std::size_t>(static_cast<const char*>(at) - buffer_.data());
  }

  // Drops preamble bytes but keeps a delimiter's length, in case one is split between two chunks.
  void keep_tail() {
    if (buffer_.size() > delimiter_.size()) buffer_.erase(0, buffer_.size() - delimiter_.size());
  }

  // Records the error and returns false, so callers can return it directly. For `read_part` the
  // last part in the form is named, which is why begin_part adds the part before opening its spool
  // file.
  bool fail(std::string text, FormError::Kind kind = FormError::Kind::next_part,
            FormError::Spool spool = FormError::Spool::none) {
    error_ = FormError{kind, std::move(text), {}, spool};
    if (kind == FormError::Kind::read_part && !form_.parts.empty()) error_->part = form_.parts.back().name;
    return false;
  }

  bool begin_part(std::string_view block) {
    if (form_.parts.size() >= options_.max_parts) return fail("too many multipart parts");
    FormPart part;
    bool disposition = false;
    std::size_t pos = 0;
    while (pos <= block.size()) {
      const auto end = block.find("\r\n", pos);
      const std::string_view line = block.substr(pos, end == std::string_view::npos ? end : end - pos);
      // Without a further CRLF this is the last line, and pos goes past the block's size to end
      // the loop.
      pos = end == std::string_view::npos ? block.size() + 1 : end + 2;
      if (line.empty()) continue;
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) return fail("malformed multipart part header");
      const auto name = util::trim_unicode(line.substr(0, colon));
      const auto value = util::trim_unicode(line.substr(colon + 1));
      if (util::iequals_ascii(name, "content-disposition")) {
        disposition = true;
        part.name = disposition_param(value, "name").value_or("");
        part.filename = disposition_param(value, "filename");
      } else if (util::iequals_ascii(name, "content-type")) {
        part.content_type = std::string(value);
      }
    }
    if (!disposition) return fail("multipart part without Content-Disposition");
    // Names count against the memory limit whatever the part's destination, so many parts with
    // empty content are bounded as well.
    memory_ += part.name.size() + part.filename.value_or("").size();
    if (memory_ > options_.max_memory) return fail("multipart form too large");
    store_ = options_.store ? options_.store(part) : part.is_file() ? PartStore::spool : PartStore::memory;
    if (store_ == PartStore::stop) return fail("stopped", FormError::Kind::stopped);
    form_.parts.push_back(std::move(part));
    if (store_ == PartStore::spool) {
      util::ensure_private_dir(options_.spool_dir);
      // mkstemp replaces the X's in place, hence the mutable string. The path is stored in the
      // part only after success, so a failed creation leaves nothing for ~Form to remove.
      std::string tmpl = (options_.spool_dir / ".upload-XXXXXX").string();
      const int fd = ::mkstemp(tmpl.data());
      if (fd < 0)
        return fail(std::string("spool file: ") + std::strerror(errno), FormError::Kind::read_part,
                    FormError::Spool::create);
      ::fchmod(fd, 0600);
      spool_fd_ = fd;
      form_.parts.back().spool = tmpl;
      if (options_.on_spool_open) options_.on_spool_open(form_.parts.size() - 1, form_.parts.back().spool);
    }
    return true;
  }

  bool write_content(std::string_view data) {
    if (data.empty()) return true;
    FormPart& part = form_.parts.back();
    // Counted before the destination is looked at, so discarded and streamed parts have a size
    // too.
    part.size += data.size();
    if (store_ == PartStore::discard) return true;
    if (store_ == PartStore::stream) {
      // A `store` that answers `stream` requires on_stream_data to be set; calling an empty
      // std::function throws.
      if (!options_.on_stream_data(data)) return fail("stopped", FormError::Kind::stopped);
      return true;
    }
    if (store_ == PartStore::memory) {
      if (part.text.size() + data.size() > options_.max_text_part)
        return fail("multipart field too large", FormError::Kind::read_part);
      memory_ += data.size();
      if (memory_ > options_.max_memory) return fail("multipart form too large", FormError::Kind::read_part);
      part.text.append(data);
      return true;
    }
    // Tested before writing, so the block that crosses the limit does not reach the file.
    if (part.size > options_.max_file_part) return fail("file too large", FormError::Kind::too_large);
    std::size_t done = 0;
    while (done < data.size()) {
      // write may take only part of the block or be interrupted by a signal, so the loop continues
      // from `done`. A result of 0 counts as a failure, as retrying it could loop forever.
      const ssize_t n = ::write(spool_fd_, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(std::string("spool file: ") + std::strerror(errno), FormError::Kind::read_part,
                    FormError::Spool::write);
      }
      if (n == 0) return fail("spool file: nothing written", FormError::Kind::read_part, FormError::Spool::write);
      done += static_cast<std::size_t>(n);
    }
    if (options_.on_spool_data) options_.on_spool_data(form_.parts.size() - 1, data);
    return true;
  }

  bool end_part() {
    if (spool_fd_ >= 0) {
      // close can report a delayed write error, so its result counts. The descriptor is reset
      // before the check to keep ~Parser from closing it again.
      const bool ok = ::close(spool_fd_) == 0;
      spool_fd_ = -1;
      if (!ok)
        return fail(std::string("spool file: ") + std::strerror(errno), FormError::Kind::read_part,
                    FormError::Spool::write);
    }
    return true;
  }

 public:
  // Closes the file of a part that was cut short; form_ is destroyed afterwards and removes the
  // file itself.
  ~Parser() {
    if (spool_fd_ >= 0) ::close(spool_fd_);
  }

 private:
  std::string delimiter_;
  const FormOptions& options_;
  std::string buffer_;
  State state_ = State::preamble;
  Form form_;
  int spool_fd_ = -1;
  PartStore store_ = PartStore::memory;
  std::size_t memory_ = 0;
};

}  // namespace

// Clearing a part's `spool` path is how a caller keeps the file. Moving the form empties the
// source's vector, so files are not removed by the moved-from object. The error_code overload
// keeps the destructor from throwing.
Form::~Form() {
  for (const auto& p : parts) {
    if (p.spool.empty()) continue;
    std::error_code ec;
    fs::remove(p.spool, ec);
  }
}

// The first of several parts with the same name is returned; the pointer is valid only while
// `parts` is unchanged.
const FormPart* Form::find(std::string_view name) const {
  for (const auto& p : parts)
    if (p.name == name) return &p;
  return nullptr;
}

Result<std::string> FormPart::bytes() const {
  if (spool.empty()) return text;
  std::ifstream in(spool, std::ios::binary);
  if (!in) return error("cannot read the spooled part");
  std::ostringstream out;
  // An empty file makes this insertion set failbit on `out`, yet str() still returns the empty
  // text.
  out << in.rdbuf();
  return out.str();
}

std::optional<std::string> FormPart::field_text() const {
  if (spool.empty()) return text;
  // The limit is inclusive: 65536 bytes are read back, 65537 give none.
  if (size > MAX_FILE_FIELD_SIZE) return std::nullopt;
  auto read = bytes();
  if (!read) return std::nullopt;
  return std::move(read.value());
}

Result<Form, FormError> read_form(const HttpRequest& request, const FormOptions& options) {
  const auto boundary = multipart_boundary(request.headers.get("content-type"));
  if (!boundary) return FormError{FormError::Kind::next_part, "invalid `boundary` for `multipart/form-data` request"};
  Parser parser(*boundary, options);
  bool failed = false;
  auto read = request.body->read([&](std::string_view chunk) {
    if (!parser.feed(chunk)) failed = true;
    return !failed;
  });
  // The parser's own error comes first, because refusing a chunk is also what ended the read.
  if (failed) return *parser.error_;
  if (!read) {
    return parser.broken_stream(read.error());
  }
  // The body ended without a read error but before the closing delimiter, so the parts collected
  // so far are dropped.
  if (!parser.finished()) return FormError{FormError::Kind::next_part, "incomplete multipart stream"};
  return parser.take();
}

Result<Form, HttpResponse> read_upload_form(const HttpRequest& request, const std::filesystem::path& spool_dir) {
  // Other options keep their defaults, so parts with a file name are spooled and text parts stay
  // in memory within the default limits.
  FormOptions options;
  options.spool_dir = spool_dir;
  auto form = read_form(request, options);
  if (form) return std::move(*form);
  return upload_form_refusal(form.error());
}

HttpResponse upload_form_refusal(const FormError& e) {
  // The same limit can give either wording: "multipart form too large" is "Bad upload" when names
  // exceed it and "Read failed" when content does.
  if (e.kind == FormError::Kind::read_part) return error_response(400, "Read failed: " + e.text);
  return error_response(400, "Bad upload: " + e.text);
}

}  // namespace tessary::server
