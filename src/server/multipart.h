#pragma once
// Reads a multipart/form-data body as it streams in: text parts are kept in memory, file parts (those with a
// file name) are spooled to private temporary files, so no upload is ever held in memory whole.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "server/http_types.h"
#include "util/result.h"

namespace tessary::server {

struct FormPart {
  std::string name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::string text;             // the content of a part without a file name
  std::filesystem::path spool;  // the content of a file part (removed with the form unless taken)
  std::uint64_t size = 0;
  bool is_file() const { return filename.has_value(); }
  // The content: a part kept in memory as it is, a spooled one read back (small parts only).
  Result<std::string> bytes() const;
  // The part as a text field: a part without a file name is in memory; one sent as a file is read back when it
  // is at most MAX_FILE_FIELD_SIZE bytes. None when it cannot be read.
  std::optional<std::string> field_text() const;
};

// How far a text field sent as a file part is read.
inline constexpr std::uint64_t MAX_FILE_FIELD_SIZE = 64 * 1024;

struct Form {
  std::vector<FormPart> parts;
  Form() = default;
  Form(Form&&) = default;
  Form& operator=(Form&&) = default;
  ~Form();  // removes spool files still in place
  const FormPart* find(std::string_view name) const;
};

struct FormError {
  // `next_part`: the framing or a part's headers could not be read; `read_part`: a part's content could not.
  // `too_large`: a file part went past `max_file_part`. `stopped`: the caller's `store` or `on_stream_data` asked
  // for the reading to stop.
  enum class Kind { next_part, read_part, too_large, stopped } kind;
  std::string text;
  // With `read_part`: the name of the part whose content failed, and whether it was its spool file that failed.
  std::optional<std::string> part{};
  enum class Spool { none, create, write } spool = Spool::none;
};

// Where a part's content goes. `stream`: handed to `on_stream_data` as it arrives, not kept; `stop`: nowhere,
// the reading ends (FormError kind `stopped`).
enum class PartStore { memory, spool, discard, stream, stop };

struct FormOptions {
  std::filesystem::path spool_dir;       // created 0700 when missing
  std::size_t max_text_part = 1u << 20;  // bytes of one part without a file name
  std::size_t max_parts = 100000;
  // Bytes of one part with a file name; the reading stops as soon as a part goes past it.
  std::uint64_t max_file_part = UINT64_MAX;
  // Bytes the form keeps in memory: the contents of parts without a file name and every part's name and file
  // name, all parts together. Keeps a form of many parts as bounded as one of a few.
  std::size_t max_memory = 16u << 20;
  // Decides, once a part's headers are read, where its content goes; unset: parts with a file name are spooled,
  // the others kept in memory. A discarded part keeps only its size.
  std::function<PartStore(const FormPart&)> store{};
  // A part's spool file was made, before any of its content is written (the part's index, the file).
  std::function<void(std::size_t, const std::filesystem::path&)> on_spool_open{};
  // Every block of a spooled part's content, once it is written (the part's index, the bytes).
  std::function<void(std::size_t, std::string_view)> on_spool_data{};
  // Every block of a streamed part's content; false stops the reading (FormError kind `stopped`).
  std::function<bool(std::string_view)> on_stream_data{};
};

// Parses the whole body of `request` (its content type must carry the boundary).
Result<Form, FormError> read_form(const HttpRequest& request, const FormOptions& options);

// An upload's form, file parts spooled to `spool_dir`; a form that cannot be read is refused with 400
// "Read failed: <cause>" (a part's content) or "Bad upload: <cause>" (anything else).
Result<Form, HttpResponse> read_upload_form(const HttpRequest& request, const std::filesystem::path& spool_dir);
// That refusal for a form error.
HttpResponse upload_form_refusal(const FormError& e);

}  // namespace tessary::server
