// The multipart reader. The input's first line is the content type, the rest the body, handed over in pieces of
// a size the input also picks. Whatever it holds, reading never fails loudly, the form stays within its memory
// bounds, and no spool file outlives the form.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "server/multipart.h"

using namespace tessary;
namespace fs = std::filesystem;

namespace {

class PieceBody : public server::BodySource {
 public:
  PieceBody(std::string_view data, std::size_t step) : data_(data), step_(step) {}
  Result<void> read(const std::function<bool(std::string_view)>& sink) override {
    consumed_ = true;
    for (std::size_t i = 0; i < data_.size(); i += step_)
      if (!sink(data_.substr(i, step_))) return ok();
    return ok();
  }
  bool consumed() const override { return consumed_; }

 private:
  std::string_view data_;
  std::size_t step_;
  bool consumed_ = false;
};

const fs::path& spool_dir() {
  static const fs::path dir = fs::temp_directory_path() / ("multipart-fuzz-" + std::to_string(::getpid()));
  return dir;
}

bool spool_empty() {
  std::error_code ec;
  return !fs::exists(spool_dir(), ec) || fs::is_empty(spool_dir(), ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 64;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto newline = rest.find('\n');
  if (newline == std::string_view::npos) return 0;
  server::HttpRequest request;
  request.method = "POST";
  request.headers.add("Content-Type", std::string(rest.substr(0, newline)));
  request.body = std::make_shared<PieceBody>(rest.substr(newline + 1), step);

  server::FormOptions options{spool_dir()};
  options.max_text_part = 256;
  options.max_parts = 16;
  options.max_memory = 1024;
  {
    auto result = server::read_form(request, options);
    if (!result) {
      if (result.error().text.empty()) std::abort();
    } else {
      const auto& form = *result;
      if (form.parts.size() > options.max_parts) std::abort();
      std::size_t memory = 0;
      for (const auto& part : form.parts) {
        if (!part.is_file() && part.text.size() > options.max_text_part) std::abort();
        memory += part.name.size() + part.filename.value_or("").size() + part.text.size();
        if (part.is_file() && (!fs::exists(part.spool) || fs::file_size(part.spool) != part.size)) std::abort();
      }
      if (memory > options.max_memory) std::abort();
    }
  }
  if (!spool_empty()) std::abort();
  return 0;
}
