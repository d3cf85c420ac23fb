/*
 * The tests drive a static file service and the lookup of its folder against real directory trees
 * built in a temporary home. A request is assembled in memory, handed to the service, and its
 * answer is drained into a plain record, so a streamed body and an in-memory body are compared the
 * same way; most tests then run tables of targets, request headers and expected answers. The tree
 * holds files inside the root, files beside it and links between the two, so a leak shows up as
 * foreign text in the body. A second, smaller fixture covers how the environment variable and the
 * folders near the executable decide which root is used. Tests change their tree freely, because
 * the fixture is built anew for each one.
 */
#include "server/web_root.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "temp_home.h"
#include "util/encoding.h"

namespace fs = std::filesystem;
using tessary::server::HttpRequest;
using tessary::server::HttpResponse;
using tessary::server::resolve_web_root;
using tessary::server::StringBody;
using tessary::server::WebRootService;
using tessary::test::TempHome;
using tessary::test::write_file;

namespace {

// The body differs from every other file in the tree, "assets index" included, so a body equal to
// it identifies the index at the top of the root. Its first two bytes, "<!", are also the expected
// answer to a range request on a missing path.
constexpr const char* INDEX = "<!doctype html><div id=\"root\"></div>";
constexpr const char* HTML = "text/html; charset=utf-8";
const std::string INDEX_SIZE = std::to_string(std::strlen(INDEX));
constexpr std::time_t FIXED_MTIME = 1704164645;  // Tue, 02 Jan 2024 03:04:05 GMT
// Has to name the same second as FIXED_MTIME: the service formats the file's time, and the tests
// compare that text with this one.
constexpr const char* FIXED_DATE = "Tue, 02 Jan 2024 03:04:05 GMT";

// A response after its body has been read to the end. The sizes in chunks stand in delivery order,
// and stream_complete stays false for a response that has no stream.
struct Served {
  int status = 0;
  tessary::server::Headers headers;
  std::string body;
  std::vector<std::size_t> chunks;
  bool streamed = false;
  bool stream_complete = false;
};

// Takes the in-memory body first and replaces it with the streamed bytes when there is a stream,
// so tests need not know which of the two the service picked.
Served collect(HttpResponse r) {
  Served s;
  s.status = r.status;
  s.headers = r.headers;
  s.body = r.body;
  if (r.stream) {
    s.streamed = true;
    s.body.clear();
    // Returning true asks for the next chunk; a sink that returns false ends the transfer, which
    // the chunk test uses.
    s.stream_complete = r.stream->write([&](std::string_view chunk) {
      s.chunks.push_back(chunk.size());
      s.body.append(chunk);
      return true;
    });
    // The length announced by the stream must equal the bytes that really arrived. Comparing with
    // an optional makes an unknown length fail as well.
    EXPECT_EQ(r.stream->length, std::optional<std::uint64_t>(s.body.size()));
  }
  return s;
}

// Target and headers go in exactly as written: percent escapes, backslashes and odd blanks must
// reach the service undecoded, since its own parsing is under test.
HttpRequest request(std::string method, std::string target,
                    const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  HttpRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  for (const auto& [k, v] : headers) r.headers.add(k, v);
  r.peer = {"127.0.0.1", 50000};
  r.body = std::make_shared<StringBody>("");
  return r;
}

// Sets access and modification time to a whole second, the finest step an HTTP date can express. A
// failed ASSERT leaves just this helper, not the SetUp that called it, but the test is still
// marked as failed.
void set_mtime(const fs::path& p, std::time_t t) {
  const timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

class WebRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = home.path() / "www";
    write_file(root / "index.html", INDEX);
    write_file(root / "app.js", "console.log(1)");
    write_file(root / "assets" / "style.css", "body{}");
    // Upper-case extension: the type lookup has to ignore letter case to answer image/png.
    write_file(root / "assets" / "LOGO.PNG", "png-bytes");
    write_file(root / "assets" / "index.html", "assets index");
    write_file(root / "noext", "plain bytes");
    write_file(root / "a b.txt", "with a blank");
    // The name is the UTF-8 form that the target /%C3%BC.txt decodes to.
    write_file(root / "\xC3\xBC.txt", "u umlaut");
    write_file(root / "digits.txt", "0123456789");
    // A colon is an ordinary character in a POSIX name, so this file exists. Getting the index for
    // /C:/x.txt therefore shows that the path is refused, not merely absent.
    write_file(root / "C:" / "x.txt", "drive-like");
    fs::create_directories(root / "empty");
    // One directory whose name begins with a backslash, which is no separator here. It gives the
    // redirect test a real folder whose location would be dangerous if the backslash were sent
    // unescaped.
    fs::create_directories(root / "\\evil.com");
    write_file(home.path() / "secret.txt", "SECRET");
    write_file(home.path() / "outside" / "file.txt", "OUTSIDE");
    // Three links that leave the root: an absolute one to a file, a relative one to a file, and
    // one to a directory. The two after them stay inside and have to be followed.
    fs::create_symlink(home.path() / "secret.txt", root / "leak.txt");
    fs::create_symlink("../secret.txt", root / "leak_relative.txt");
    fs::create_symlink(home.path() / "outside", root / "leakdir");
    fs::create_symlink("app.js", root / "inner.js");
    fs::create_directory_symlink("assets", root / "assets_link");
    // Opening a FIFO for reading normally blocks until a writer appears, so a service that opened
    // it like a file would hang the test.
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0644), 0);
    // Has to come after the file is written, because writing sets the modification time to now.
    set_mtime(root / "digits.txt", FIXED_MTIME);
  }

  // Builds a new service for the request, so nothing kept by an earlier instance can hide a change
  // a test has just made to the tree.
  Served get(const std::string& target, const std::vector<std::pair<std::string, std::string>>& headers = {},
             const std::string& method = "GET") const {
    return collect(WebRootService(root).serve(request(method, target, headers)));
  }

  TempHome home;
  fs::path root;
};

// One row of a request table. The body is compared in every row, so an empty string demands an
// empty body, while an empty expect list just means that no header is checked.
struct Case {
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  int status;
  std::string body;
  // Expected header values; nullopt: the header must be absent.
  std::vector<std::pair<std::string, std::optional<std::string>>> expect;
};

// Takes the request step as a function because get belongs to the fixture. The trace adds the
// target to a failure message, which otherwise would not say which row failed.
void check_cases(const std::vector<Case>& cases, const std::function<Served(const Case&)>& run) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const Served s = run(c);
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(s.body, c.body);
    // Looking up a header gives an optional, so one comparison covers both a wanted value and a
    // header that must be absent.
    for (const auto& [name, value] : c.expect) EXPECT_EQ(s.headers.get(name), value) << name;
  }
}

// Beyond plain files, the rows fix how a target becomes a path: the query is cut off before
// decoding, so "x=%2e%2e" in it is harmless to the lookup; "." and doubled slashes are skipped; a
// slash after a file name still finds the file; links that stay inside the root are followed.
TEST_F(WebRootTest, WebRootServesFilesWithTypeLengthAndDate) {
  const std::vector<Case> cases = {
      {"/", {}, 200, INDEX, {{"content-type", HTML}, {"content-length", INDEX_SIZE}, {"accept-ranges", "bytes"}}},
      {"/index.html", {}, 200, INDEX, {{"content-type", HTML}}},
      {"/app.js", {}, 200, "console.log(1)", {{"content-type", "text/javascript; charset=utf-8"}}},
      {"/app.js?v=3&x=%2e%2e", {}, 200, "console.log(1)", {}},
      {"/assets/style.css", {}, 200, "body{}", {{"content-type", "text/css; charset=utf-8"}}},
      {"/assets/LOGO.PNG", {}, 200, "png-bytes", {{"content-type", "image/png"}}},
      {"/noext", {}, 200, "plain bytes", {{"content-type", "application/octet-stream"}}},
      {"/a%20b.txt", {}, 200, "with a blank", {{"content-type", "text/plain; charset=utf-8"}}},
      {"/%C3%BC.txt", {}, 200, "u umlaut", {}},
      {"/digits.txt", {}, 200, "0123456789", {{"last-modified", FIXED_DATE}, {"content-length", "10"}}},
      {"/inner.js", {}, 200, "console.log(1)", {{"content-type", "text/javascript; charset=utf-8"}}},
      {"/assets_link/style.css", {}, 200, "body{}", {}},
      {"/./assets//style.css", {}, 200, "body{}", {}},
      {"/app.js/", {}, 200, "console.log(1)", {}},
  };
  check_cases(cases, [&](const Case& c) { return get(c.target, c.headers); });
}

// Covers a range on the index, a plain file, a redirect, the fallback and a dated file. The header
// lists must match in full, content-length included, although the body of the HEAD answer is
// deliberately left uncompared.
TEST_F(WebRootTest, WebRootHeadAnswersLikeGet) {
  for (const std::string target : {"/", "/app.js", "/assets", "/missing", "/digits.txt"}) {
    SCOPED_TRACE(target);
    const Served g = get(target, {{"range", "bytes=1-2"}});
    const Served h = get(target, {{"range", "bytes=1-2"}}, "HEAD");
    EXPECT_EQ(h.status, g.status);
    EXPECT_EQ(h.headers.fields(), g.headers.fields());
  }
}

// Without the closing slash a browser would resolve relative links in the index against the parent
// folder, hence the redirect. The slash goes in before the query, and the query is passed on still
// encoded: "/assets?x=1&y=%20z" becomes "/assets/?x=1&y=%20z".
TEST_F(WebRootTest, WebRootDirectoriesRedirectOrServeTheirIndex) {
  const std::vector<Case> cases = {
      {"/assets", {}, 307, "", {{"location", "/assets/"}}},
      {"/assets?x=1&y=%20z", {}, 307, "", {{"location", "/assets/?x=1&y=%20z"}}},
      {"//assets", {}, 307, "", {{"location", "/assets/"}}},  // never a scheme-relative "//host/"
      {"/%5Cevil.com", {}, 307, "", {{"location", "/%5Cevil.com/"}}},
      {"/\\evil.com", {}, 307, "", {{"location", "/%5Cevil.com/"}}},  // a browser reads "/\" as "//"
      {"/empty", {}, 307, "", {{"location", "/empty/"}}},
      {"/assets/", {}, 200, "assets index", {{"content-type", HTML}}},
      {"/assets_link/", {}, 200, "assets index", {}},
      {"/empty/", {}, 200, INDEX, {{"content-type", HTML}}},  // no index.html inside: the fallback
  };
  check_cases(cases, [&](const Case& c) { return get(c.target, c.headers); });
}

// A path that leads nowhere gets the top index with status 200, whatever its extension. This
// includes a path that runs through a regular file (/index.html/x) and one that names something
// other than a file or folder (/pipe).
TEST_F(WebRootTest, WebRootUnknownPathsGetTheFallback) {
  for (const std::string target :
       {"/missing", "/api/unknown", "/api/status/", "/some/page", "/assets/missing.js", "/index.html/x", "/pipe"}) {
    SCOPED_TRACE(target);
    const Served s = get(target);
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(s.body, INDEX);
    EXPECT_EQ(s.headers.get("content-type"), HTML);
  }
}

// A refused path must look exactly like a missing one: same status, body and type. A hole would
// show as SECRET, OUTSIDE, drive-like or the script's text, and for /leakdir as a 307 that gives
// the folder away.
TEST_F(WebRootTest, WebRootNeverServesOutsideTheRoot) {
  const std::string secret = (home.path() / "secret.txt").string();
  for (const std::string& target : std::vector<std::string>{
           "/../secret.txt",
           "/%2e%2e/secret.txt",
           "/%2E%2E%2Fsecret.txt",
           "/assets/%2e%2e/%2e%2e/secret.txt",
           "/assets/../app.js",  // ".." is refused even where it would stay inside
           "/assets/%2E%2E/app.js",
           "/..%2fsecret.txt",
           "/assets%2f..%2f..%2fsecret.txt",
           "/assets%5c..%5c..%5csecret.txt",
           "/" + tessary::util::percent_encode(secret),  // absolute once decoded
           "/" + secret,                                 // leading slashes are dropped: looked up in the root
           "/leak.txt",
           "/leak_relative.txt",
           "/leakdir/file.txt",
           "/leakdir/",
           "/leakdir",
           "/C:/x.txt",
           "/%FF%FE",
           "/index.html%00.png",
       }) {
    SCOPED_TRACE(target);
    const Served s = get(target);
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(s.body, INDEX);
    // Decides the NUL row: a C string would end at "/index.html" and give the right body by
    // accident, but a type taken from the whole name would be image/png.
    EXPECT_EQ(s.headers.get("content-type"), HTML);
  }
}

TEST_F(WebRootTest, WebRootHonoursSingleRanges) {
  // The file has 10 bytes, so valid positions are 0 to 9. "-3" means the last three, 10 - 3 = 7,
  // giving 7-9; "-20" and "5-100" are cut to what exists. A number too big for 64 bits counts as
  // very large: as an end it is cut to 9, as a start it is beyond the file and gives 416. A
  // malformed header is ignored with 200, and one bad entry, as in "0-1,x", makes the whole list
  // malformed instead of multipart.
  const std::vector<Case> cases = {
      {"/digits.txt",
       {{"range", "bytes=2-5"}},
       206,
       "2345",
       {{"content-range", "bytes 2-5/10"}, {"content-length", "4"}, {"content-type", "text/plain; charset=utf-8"}}},
      {"/digits.txt", {{"range", "bytes=7-"}}, 206, "789", {{"content-range", "bytes 7-9/10"}}},
      {"/digits.txt", {{"range", "bytes=-3"}}, 206, "789", {{"content-range", "bytes 7-9/10"}}},
      {"/digits.txt", {{"range", "bytes=-20"}}, 206, "0123456789", {{"content-range", "bytes 0-9/10"}}},
      {"/digits.txt", {{"range", "bytes=5-100"}}, 206, "56789", {{"content-range", "bytes 5-9/10"}}},
      {"/digits.txt", {{"range", "bytes=9-9"}}, 206, "9", {{"content-range", "bytes 9-9/10"}}},
      {"/digits.txt", {{"range", "Bytes = 1-1 "}}, 206, "1", {}},
      {"/digits.txt", {{"range", "bytes=0-99999999999999999999999"}}, 206, "0123456789", {}},
      {"/missing", {{"range", "bytes=0-1"}}, 206, "<!", {{"content-range", "bytes 0-1/" + INDEX_SIZE}}},
      // Not satisfiable.
      {"/digits.txt", {{"range", "bytes=10-"}}, 416, "", {{"content-range", "bytes */10"}}},
      {"/digits.txt", {{"range", "bytes=10-20"}}, 416, "", {{"content-range", "bytes */10"}}},
      {"/digits.txt", {{"range", "bytes=-0"}}, 416, "", {{"content-range", "bytes */10"}}},
      {"/digits.txt", {{"range", "bytes=99999999999999999999999-"}}, 416, "", {{"content-range", "bytes */10"}}},
      // Several ranges.
      {"/digits.txt",
       {{"range", "bytes=0-1,4-5"}},
       416,
       "Cannot serve multipart range requests",
       {{"content-range", "bytes */10"}}},
      {"/digits.txt", {{"range", "bytes=0-1, -2"}}, 416, "Cannot serve multipart range requests", {}},
      // Malformed or foreign: ignored, the whole file.
      {"/digits.txt", {{"range", "bytes=5-2"}}, 200, "0123456789", {{"content-range", std::nullopt}}},
      {"/digits.txt", {{"range", "bytes=abc"}}, 200, "0123456789", {}},
      {"/digits.txt", {{"range", "bytes=1"}}, 200, "0123456789", {}},
      {"/digits.txt", {{"range", "bytes=-"}}, 200, "0123456789", {}},
      {"/digits.txt", {{"range", "bytes="}}, 200, "0123456789", {}},
      {"/digits.txt", {{"range", "bytes 0-1"}}, 200, "0123456789", {}},
      {"/digits.txt", {{"range", "items=0-1"}}, 200, "0123456789", {}},
      {"/digits.txt", {{"range", "bytes=0-1,x"}}, 200, "0123456789", {}},
      // if-range: only our exact last-modified keeps the range.
      {"/digits.txt", {{"range", "bytes=0-1"}, {"if-range", FIXED_DATE}}, 206, "01", {}},
      {"/digits.txt", {{"range", "bytes=0-1"}, {"if-range", "Mon, 01 Jan 2024 00:00:00 GMT"}}, 200, "0123456789", {}},
      {"/digits.txt", {{"range", "bytes=0-1"}, {"if-range", "\"some-etag\""}}, 200, "0123456789", {}},
  };
  check_cases(cases, [&](const Case& c) { return get(c.target, c.headers); });
}

// With no bytes there is no valid position, so even a suffix range, which on a longer file would
// be cut to its size, ends in 416. The total in content-range is then 0.
TEST_F(WebRootTest, WebRootEmptyFileHasNoSatisfiableRange) {
  write_file(root / "empty.txt", "");
  EXPECT_EQ(get("/empty.txt").status, 200);
  EXPECT_EQ(get("/empty.txt").headers.get("content-length"), "0");
  for (const std::string range : {"bytes=0-", "bytes=-5"}) {
    const Served s = get("/empty.txt", {{"range", range}});
    EXPECT_EQ(s.status, 416) << range;
    EXPECT_EQ(s.headers.get("content-range"), "bytes */0");
  }
}

TEST_F(WebRootTest, WebRootConditionalRequests) {
  // The file's time is 03:04:05. A date equal to it or later gives 304 for if-modified-since, one
  // second earlier gives the file. For if-unmodified-since the same earlier second gives 412 and
  // the equal one passes. All three HTTP date forms are read, and text that is no date is treated
  // as if the header were absent.
  const std::vector<Case> cases = {
      {"/digits.txt", {{"if-modified-since", FIXED_DATE}}, 304, "", {{"last-modified", FIXED_DATE}}},
      {"/digits.txt", {{"if-modified-since", "Wed, 03 Jan 2024 00:00:00 GMT"}}, 304, "", {}},
      {"/digits.txt", {{"if-modified-since", "Tuesday, 02-Jan-24 03:04:05 GMT"}}, 304, "", {}},
      {"/digits.txt", {{"if-modified-since", "Tue Jan  2 03:04:05 2024"}}, 304, "", {}},
      {"/digits.txt", {{"if-modified-since", "Tue, 02 Jan 2024 03:04:04 GMT"}}, 200, "0123456789", {}},
      {"/digits.txt", {{"if-modified-since", "yesterday"}}, 200, "0123456789", {}},
      {"/digits.txt", {{"if-unmodified-since", "Tue, 02 Jan 2024 03:04:04 GMT"}}, 412, "", {}},
      {"/digits.txt", {{"if-unmodified-since", FIXED_DATE}}, 200, "0123456789", {}},
      {"/digits.txt", {{"if-unmodified-since", "not a date"}}, 200, "0123456789", {}},
      // if-unmodified-since is weighed first, and conditions come before ranges.
      {"/digits.txt",
       {{"if-unmodified-since", "Mon, 01 Jan 2024 00:00:00 GMT"}, {"if-modified-since", FIXED_DATE}},
       412,
       "",
       {}},
      {"/digits.txt", {{"if-modified-since", FIXED_DATE}, {"range", "bytes=0-1"}}, 304, "", {}},
  };
  check_cases(cases, [&](const Case& c) { return get(c.target, c.headers); });
}

TEST_F(WebRootTest, WebRootStreamsInFixedChunks) {
  std::string big(65536 * 2 + 10, '\0');
  // The pattern repeats after 23 bytes, which does not divide 65536 (remainder 9). The second
  // chunk thus starts with 'j' where the first starts with 'a', so a chunk sent twice or in the
  // wrong place changes the body.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  write_file(root / "big.bin", big);

  Served s = get("/big.bin");
  EXPECT_TRUE(s.stream_complete);
  EXPECT_EQ(s.body, big);
  EXPECT_EQ(s.chunks, (std::vector<std::size_t>{65536, 65536, 10}));

  // Both ends count: 65636 - 100 + 1 = 65537 bytes, one more than a chunk holds. Chunks are
  // measured from the start of the range, not from chunk borders in the file.
  s = get("/big.bin", {{"range", "bytes=100-65636"}});
  EXPECT_EQ(s.status, 206);
  EXPECT_EQ(s.body, big.substr(100, 65537));
  EXPECT_EQ(s.chunks, (std::vector<std::size_t>{65536, 1}));

  // A client that goes away stops the reading.
  HttpResponse r = WebRootService(root).serve(request("GET", "/big.bin"));
  ASSERT_TRUE(r.stream);
  int calls = 0;
  // The sink refuses its first chunk, since 1 < 1 is false. The stream must report an incomplete
  // write and not call the sink again.
  EXPECT_FALSE(r.stream->write([&](std::string_view) { return ++calls < 1; }));
  EXPECT_EQ(calls, 1);
}

// The top index is the fallback, so removing it turns each case that relied on it into a 404 with
// no body and no type. Files and folders with an index of their own still answer 200.
TEST_F(WebRootTest, WebRootWithoutFallbackAnswers404) {
  fs::remove(root / "index.html");
  const std::vector<Case> cases = {
      {"/missing", {}, 404, "", {{"content-type", std::nullopt}}},
      {"/%2e%2e/secret.txt", {}, 404, "", {}},
      {"/leak.txt", {}, 404, "", {}},
      {"/", {}, 404, "", {}},
      {"/empty/", {}, 404, "", {}},
      {"/app.js", {}, 200, "console.log(1)", {}},
      {"/assets/", {}, 200, "assets index", {}},
  };
  check_cases(cases, [&](const Case& c) { return get(c.target, c.headers); });
}

// The empty path is tested beside a folder that does not exist, because joining it with a name
// gives a path relative to the working directory.
TEST_F(WebRootTest, WebRootMissingRootAnswers404) {
  for (const fs::path& missing : {home.path() / "nowhere", fs::path()}) {
    for (const std::string target : {"/", "/index.html", "/api/unknown"}) {
      const Served s = collect(WebRootService(missing).serve(request("GET", target)));
      EXPECT_EQ(s.status, 404) << missing << target;
      EXPECT_EQ(s.body, "");
    }
  }
}

// The target exists, so the 405 comes from the method alone.
TEST_F(WebRootTest, WebRootRefusesOtherMethods) {
  const Served s = get("/app.js", {}, "POST");
  EXPECT_EQ(s.status, 405);
  EXPECT_EQ(s.headers.get("allow"), "GET,HEAD");
  EXPECT_EQ(s.body, "");
}

TEST_F(WebRootTest, WebRootOtherReadErrorsAnswer500) {
  // Run out of descriptors: opening the file fails for a reason that is neither absence nor rights.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  int highest = 0;
  // Finds the highest descriptor number in use. The new limit has to lie above it, yet close
  // enough that filling the table takes few steps.
  for (const auto& e : fs::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(e.path().filename().string()));
  rlimit low = old;
  // Just the soft limit is lowered, so an unprivileged process may raise it again afterwards.
  // Numbers up to highest + 7 stay available.
  low.rlim_cur = static_cast<rlim_t>(highest + 8);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Everything but the call is made and destroyed outside the starved stretch: the sanitizers' own checks
  // may need a descriptor.
  const WebRootService service(root);
  const HttpRequest req = request("GET", "/app.js");
  HttpResponse response;
  const int base = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  std::vector<int> held;
  int fd = base;
  // Duplicates one descriptor until the system refuses, which leaves none for the service. The
  // base itself is in the list, so the loop below closes it too.
  while (fd >= 0) {
    held.push_back(fd);
    fd = ::dup(base);
  }
  // Saved at once, because the call to serve may overwrite errno.
  const int dup_errno = errno;
  response = service.serve(req);
  // The descriptors are released and the limit restored before any check on the outcome, so a
  // failing check cannot leave the process starved for later tests.
  for (const int fd : held) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  // Proves that the table really was full. Had dup stopped for another reason, the 500 below would
  // say nothing about running out of descriptors.
  ASSERT_EQ(dup_errno, EMFILE);
  EXPECT_EQ(response.status, 500);
}

TEST_F(WebRootTest, WebRootUnreadableFilesGetTheFallback) {
  write_file(root / "locked.txt", "locked");
  write_file(root / "locked_dir" / "inside.txt", "inside");
  // Leaves rights to the owner alone, which shuts out the unprivileged user of the root case. Root
  // itself passes permission bits, so the child has to give up its identity to see a refusal.
  fs::permissions(root / "locked.txt", fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(root / "locked_dir", fs::perms::owner_all);
  // The whole tree must be reachable by the unprivileged user the check runs as.
  fs::permissions(home.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  // As root, the check runs in a child that drops to "nobody"; otherwise the owner's own rights are taken away.
  const bool as_root = ::geteuid() == 0;
  if (!as_root) {
    fs::permissions(root / "locked.txt", fs::perms::none);
    fs::permissions(root / "locked_dir", fs::perms::none);
  }
  // The statement runs in a child process, so the change of user cannot touch the other tests.
  // Groups are dropped before the user, since after setuid the right to change them is gone. Exit
  // code 2 means the drop failed, 1 a wrong answer, 0 success. _Exit runs no destructors, so the
  // child does not tear down the fixture the parent still needs.
  EXPECT_EXIT(
      {
        if (as_root && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(2);
        const WebRootService service(root);
        bool ok = true;
        for (const char* target : {"/locked.txt", "/locked_dir/inside.txt", "/locked_dir/"}) {
          const Served s = collect(service.serve(request("GET", target)));
          // Results are folded into one flag because the exit code is what the parent checks.
          ok = ok && s.status == 200 && s.body == INDEX;
        }
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // A folder without rights cannot be listed, which would stop a recursive delete of the tree. The
  // locked file needs no such step: deleting it depends on the rights of its parent folder.
  fs::permissions(root / "locked_dir", fs::perms::owner_all);
}

class WebRootResolveTest : public ::testing::Test {
 protected:
  TempHome home;
};

TEST_F(WebRootResolveTest, WebRootEnvironmentValueWinsUnchanged) {
  const fs::path exe = home.path() / "bin";
  // A usable candidate is in place, so the checks below show the variable beating it, even with a
  // folder that does not exist.
  write_file(exe / "dist" / "index.html", "x");
  for (const std::string value : {"/no/such/folder", "relative/dist", "./web"}) {
    home.set_env("TESSARY_WEBROOT", value);
    EXPECT_EQ(resolve_web_root(exe), fs::path(value));
    EXPECT_EQ(resolve_web_root(), fs::path(value));
  }
  // Not valid text, or empty: as if unset.
  for (const std::string value : {"\xFF\xFE", ""}) {
    home.set_env("TESSARY_WEBROOT", value);
    // Falling through to the candidate, not to the value or to an error, is what shows that the
    // variable was ignored.
    EXPECT_EQ(resolve_web_root(exe), exe / "dist");
  }
}

// Candidates are created from the weakest to the strongest, and each new one must take over from
// the one before. From the strongest down the order is dist beside the executable, resources/dist
// there, then ../Resources/dist, ../lib/Tessary/dist, and at last the relative "../dist".
TEST_F(WebRootResolveTest, WebRootCandidatesNearTheExecutable) {
  const fs::path app = home.path() / "app";
  const fs::path exe = app / "bin";
  fs::create_directories(exe);
  EXPECT_EQ(resolve_web_root(exe), fs::path("../dist"));
  EXPECT_EQ(resolve_web_root(fs::path()), fs::path("../dist"));

  write_file(app / "lib" / "Tessary" / "dist" / "index.html", "x");
  // Paths compare element by element, so the ".." has to appear in the result just as it was
  // joined; a normalized path would name the same folder and still fail.
  EXPECT_EQ(resolve_web_root(exe), exe / ".." / "lib" / "Tessary" / "dist");
  write_file(app / "Resources" / "dist" / "index.html", "x");
  EXPECT_EQ(resolve_web_root(exe), exe / ".." / "Resources" / "dist");
  write_file(exe / "resources" / "dist" / "index.html", "x");
  EXPECT_EQ(resolve_web_root(exe), exe / "resources" / "dist");

  // A dist folder without a regular index.html does not count; a link to one does.
  fs::create_directories(exe / "dist" / "index.html");
  EXPECT_EQ(resolve_web_root(exe), exe / "resources" / "dist");
  fs::remove(exe / "dist" / "index.html");
  fs::create_symlink(exe / "resources" / "dist" / "index.html", exe / "dist" / "index.html");
  EXPECT_EQ(resolve_web_root(exe), exe / "dist");
}

// Depends on where the test binary lies: a dist folder with an index.html beside it would be found
// first and make this fail.
TEST_F(WebRootResolveTest, WebRootDefaultsToParentDist) {
  // The test binary's folder holds no web UI, so with the variable unset the default applies.
  EXPECT_EQ(resolve_web_root(), fs::path("../dist"));
}

}  // namespace
