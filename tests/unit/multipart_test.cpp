#include <gtest/gtest.h>

#include <map>

#include "server/multipart.h"
#include "temp_home.h"

namespace fs = std::filesystem;
using namespace tessary;
using server::FormError;

namespace {

// Hands the body over in pieces of `step` bytes, as a slow connection would.
class ChunkedBody : public server::BodySource {
 public:
  ChunkedBody(std::string data, std::size_t step, bool fail_at_end = false)
      : data_(std::move(data)), step_(step), fail_(fail_at_end) {}
  Result<void> read(const std::function<bool(std::string_view)>& sink) override {
    consumed_ = true;
    for (std::size_t i = 0; i < data_.size(); i += step_)
      if (!sink(std::string_view(data_).substr(i, step_))) return ok();
    if (fail_) return error("connection reset");
    return ok();
  }
  bool consumed() const override { return consumed_; }

 private:
  std::string data_;
  std::size_t step_;
  bool fail_;
  bool consumed_ = false;
};

class MultipartTest : public ::testing::Test {
 protected:
  test::TempHome home;
  server::FormOptions options{home.path() / "spool"};

  Result<server::Form, FormError> parse(const std::string& body, std::size_t step,
                                        const std::string& type = "multipart/form-data; boundary=XyZ",
                                        bool fail = false) {
    server::HttpRequest r;
    r.method = "POST";
    r.headers.add("Content-Type", type);
    r.body = std::make_shared<ChunkedBody>(body, step, fail);
    return server::read_form(r, options);
  }
};

const std::string BODY =
    "preamble\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"sender_name\"\r\n\r\n"
    "Office PC\r\n"
    "--XyZ  \r\n"
    "Content-Disposition: form-data; name=\"file\"; filename=\"a \\\"b\\\".txt\"\r\n"
    "Content-Type: text/plain\r\n\r\n"
    "line one\r\n--Xy\r\nx--XyZ\r\nend"
    "\r\n--XyZ\r\n"
    "Content-Disposition: form-data; name=\"files[]\"; filename=\"x\"; filename*=UTF-8''d%C3%A9j%C3%A0.txt\r\n\r\n"
    "\r\n--XyZ--\r\nepilogue";

TEST_F(MultipartTest, PartsSurviveAnyChunking) {
  for (std::size_t step : {1u, 2u, 3u, 7u, 64u, 4096u}) {
    SCOPED_TRACE(step);
    auto result = parse(BODY, step);
    ASSERT_TRUE(result) << result.error().text;
    auto& form = (*result);
    ASSERT_EQ(form.parts.size(), 3u);
    EXPECT_EQ(form.parts[0].name, "sender_name");
    EXPECT_FALSE(form.parts[0].is_file());
    EXPECT_EQ(form.parts[0].text, "Office PC");
    EXPECT_EQ(form.parts[1].filename, "a \"b\".txt");
    EXPECT_EQ(form.parts[1].content_type, "text/plain");
    const std::string content = "line one\r\n--Xy\r\nx--XyZ\r\nend";
    EXPECT_EQ(*form.parts[1].bytes(), content);
    EXPECT_EQ(form.parts[1].size, content.size());
    EXPECT_EQ(form.parts[2].filename, "d\u00e9j\u00e0.txt");
    EXPECT_EQ(*form.parts[2].bytes(), "");
    EXPECT_EQ(fs::status(form.parts[1].spool).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  // Spooled parts disappear with the form.
  EXPECT_TRUE(fs::is_empty(options.spool_dir));
}

TEST_F(MultipartTest, Errors) {
  struct Case {
    std::string body;
    FormError::Kind kind;
    std::string text;
  };
  const std::string part = "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue";
  const std::vector<Case> cases = {
      {part, FormError::Kind::next_part, "incomplete multipart stream"},
      {"", FormError::Kind::next_part, "incomplete multipart stream"},
      {"--XyZ\r\nContent-Type: text/plain\r\n\r\nx\r\n--XyZ--", FormError::Kind::next_part,
       "multipart part without Content-Disposition"},
      {"--XyZ\r\nbroken header\r\n\r\nx\r\n--XyZ--", FormError::Kind::next_part, "malformed multipart part header"},
      {"--XyZ\r\nX: " + std::string(20000, 'h') + "\r\n\r\n", FormError::Kind::next_part,
       "multipart part headers too large"},
      {"--XyZjunk\r\n", FormError::Kind::next_part, "malformed multipart delimiter"},
      {"--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n" + std::string(2 << 20, 'x') + "\r\n--XyZ--",
       FormError::Kind::read_part, "multipart field too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = parse(c.body, 5);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, c.kind);
    EXPECT_EQ(result.error().text, c.text);
  }
  auto cut = parse("--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f\"\r\n\r\nabc", 2,
                   "multipart/form-data; boundary=XyZ", true);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, FormError::Kind::read_part);
  EXPECT_EQ(cut.error().text, "connection reset");
  EXPECT_TRUE(!fs::exists(options.spool_dir) || fs::is_empty(options.spool_dir));
}

// A form is whole only with its closing delimiter: one cut anywhere before it, however it arrives, is refused,
// also when its last part is empty and the cut falls inside the delimiter that would end it.
TEST_F(MultipartTest, AFormCutBeforeItsClosingDelimiterIsRefused) {
  const std::string whole =
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"first.txt\"\r\n\r\n1"
      "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"second.txt\"\r\n\r\n"
      "\r\n--XyZ--\r\n";
  const std::size_t closed = whole.size() - 2;  // through "--XyZ--"
  for (std::size_t step : {1u, 3u, 4096u})
    for (std::size_t n = 0; n < whole.size(); ++n) {
      const auto result = parse(whole.substr(0, n), step);
      EXPECT_EQ(bool(result), n >= closed) << "cut after " << n << " bytes, pieces of " << step;
    }
}

TEST_F(MultipartTest, FileCapStopsTheReadingAtTheFirstByteOver) {
  options.max_file_part = 10;
  const std::string head = "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f\"\r\n\r\n";
  for (std::size_t step : {1u, 4u, 4096u}) {
    SCOPED_TRACE(step);
    // Exactly at the cap passes; one byte more is refused, and so is a body that never ends.
    EXPECT_TRUE(parse(head + std::string(10, 'x') + "\r\n--XyZ--", step));
    for (const std::string& rest : {std::string(11, 'x') + "\r\n--XyZ--", std::string(100, 'x')}) {
      auto over = parse(head + rest, step);
      ASSERT_FALSE(over);
      EXPECT_EQ(over.error().kind, FormError::Kind::too_large);
    }
  }
  // Parts without a file name keep their own limit.
  EXPECT_TRUE(
      parse("--XyZ\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\n" + std::string(20, 'x') + "\r\n--XyZ--", 3));
  EXPECT_TRUE(!fs::exists(options.spool_dir) || fs::is_empty(options.spool_dir));
}

TEST_F(MultipartTest, QuotedBoundaryParameter) {
  auto result = parse("--a:b\r\nContent-Disposition: form-data; name=x\r\n\r\n1\r\n--a:b--", 3,
                      "Multipart/Form-Data; charset=utf-8; boundary=\"a:b\"");
  ASSERT_TRUE(result);
  EXPECT_EQ((*result).find("x")->text, "1");
}

}  // namespace

// Where each part's content goes can be chosen by the reader: a field kept in memory, a part without a file name
// spooled (and seen block by block), another dropped with only its size kept; a break names its part.
TEST_F(MultipartTest, TheReaderChoosesWhereEachPartGoes) {
  options.store = [](const server::FormPart& part) {
    if (part.name == "sender_name") return server::PartStore::memory;
    return part.name == "file" ? server::PartStore::discard : server::PartStore::spool;
  };
  std::map<std::size_t, std::string> seen;
  options.on_spool_data = [&](std::size_t index, std::string_view data) { seen[index].append(data); };
  for (std::size_t step : {1u, 7u, 4096u}) {
    SCOPED_TRACE(step);
    seen.clear();
    auto result = parse(BODY, step);
    ASSERT_TRUE(result) << result.error().text;
    auto& form = *result;
    ASSERT_EQ(form.parts.size(), 3u);
    EXPECT_EQ(form.parts[0].text, "Office PC");
    EXPECT_TRUE(form.parts[1].spool.empty());
    EXPECT_TRUE(form.parts[1].text.empty());
    EXPECT_EQ(form.parts[1].size, std::string("line one\r\n--Xy\r\nx--XyZ\r\nend").size());
    EXPECT_FALSE(form.parts[2].spool.empty());
    EXPECT_TRUE(seen.empty());  // the spooled part is empty; the dropped one is never handed over
  }
  const std::string plain = "--XyZ\r\nContent-Disposition: form-data; name=\"blob\"\r\n\r\n0123456789\r\n--XyZ--\r\n";
  auto spooled = parse(plain, 3);
  ASSERT_TRUE(spooled);
  EXPECT_EQ(*spooled->parts[0].bytes(), "0123456789");
  EXPECT_EQ(seen[0], "0123456789");

  auto broken = parse(plain.substr(0, 60), 5, "multipart/form-data; boundary=XyZ", true);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, FormError::Kind::read_part);
  EXPECT_EQ(broken.error().part, "blob");
  EXPECT_EQ(broken.error().spool, FormError::Spool::none);
  options.spool_dir = "/proc/no-such-place";
  auto uncreatable = parse(plain, 5);
  ASSERT_FALSE(uncreatable);
  EXPECT_EQ(uncreatable.error().spool, FormError::Spool::create);
  EXPECT_EQ(uncreatable.error().part, "blob");
}

// A spooled part's file is named to the reader before its content, and every block handed over is already in it:
// the reader can read the part back while it arrives.
TEST_F(MultipartTest, SpoolFilesAreNamedFirstAndHoldEveryBlockHandedOver) {
  std::map<std::size_t, fs::path> files;
  std::map<std::size_t, std::string> seen;
  bool in_file = true;
  options.on_spool_open = [&](std::size_t index, const fs::path& file) {
    EXPECT_TRUE(fs::is_regular_file(file));
    EXPECT_EQ(fs::file_size(file), 0u);
    files[index] = file;
  };
  options.on_spool_data = [&](std::size_t index, std::string_view data) {
    seen[index].append(data);
    in_file = in_file && files.contains(index) && test::read_file(files[index]) == seen[index];
  };
  for (std::size_t step : {1u, 7u, 4096u}) {
    SCOPED_TRACE(step);
    files.clear();
    seen.clear();
    auto result = parse(BODY, step);
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_TRUE(in_file);
    ASSERT_EQ(files.size(), 2u);  // the two file parts, the second one empty
    EXPECT_EQ(files[1], result->parts[1].spool);
    EXPECT_EQ(files[2], result->parts[2].spool);
    EXPECT_EQ(seen[1], "line one\r\n--Xy\r\nx--XyZ\r\nend");
  }
}

// A streamed part goes to the reader piece by piece as it arrives and is not kept; the reader can stop the
// reading in the middle of a part or at a part's start.
TEST_F(MultipartTest, StreamedPartsArriveInPiecesAndTheReaderCanStop) {
  std::string streamed;
  std::size_t pieces = 0, stop_after = SIZE_MAX;
  bool stop_at_file = false;
  options.store = [&](const server::FormPart& part) {
    if (part.name != "file") return server::PartStore::memory;
    return stop_at_file ? server::PartStore::stop : server::PartStore::stream;
  };
  options.on_stream_data = [&](std::string_view data) {
    streamed.append(data);
    return ++pieces < stop_after;
  };
  const std::string content = "line one\r\n--Xy\r\nx--XyZ\r\nend";
  for (std::size_t step : {1u, 7u, 4096u}) {
    SCOPED_TRACE(step);
    streamed.clear();
    pieces = 0;
    auto result = parse(BODY, step);
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(streamed, content);
    EXPECT_TRUE(result->parts[1].spool.empty() && result->parts[1].text.empty());
    EXPECT_EQ(result->parts[1].size, content.size());
    EXPECT_EQ(result->parts[0].text, "Office PC");
  }
  stop_after = 2;
  pieces = 0;
  streamed.clear();
  auto stopped = parse(BODY, 3);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, FormError::Kind::stopped);
  EXPECT_LT(streamed.size(), content.size());
  stop_at_file = true;
  stopped = parse(BODY, 3);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, FormError::Kind::stopped);
}
