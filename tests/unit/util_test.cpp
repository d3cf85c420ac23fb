/*
 * Pins down the small helpers for text, encodings, identifiers, JSON files and interruptible
 * sleeping. Most tests feed literal inputs and compare exact results, with emphasis on malformed
 * input and on boundaries. The file tests work in a temporary home and follow one path through
 * being absent, readable, corrupt and unreadable, so the order of their steps matters.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <thread>

#include "remote/relay_support.h"
#include "temp_home.h"
#include "util/encoding.h"
#include "util/json_store.h"
#include "util/text.h"

namespace fs = std::filesystem;
using namespace tessary;

namespace {

TEST(Text, TrimUnicodeWhiteSpace) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  a b  ", "a b"},
      {"\t\n\r\v\fa", "a"},
      {"\u00a0\u2003a\u3000\u2029", "a"},
      {"\u200ba\u200b", "\u200ba\u200b"},  // zero-width space is not White_Space
      {"   ", ""},
      {"", ""},
      {"é ", "é"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(util::trim_unicode(in), out) << in;
}

TEST(Text, CountAndTruncate) {
  // The four characters take 1, 2, 3 and 4 bytes, so counting bytes would give 10.
  EXPECT_EQ(util::count_chars("a\u00e9\u20ac\U0001F600"), 4u);
  EXPECT_EQ(util::truncate_chars("a\u00e9\u20ac\U0001F600", 3), "a\u00e9\u20ac");
  EXPECT_EQ(util::truncate_chars("abc", 5), "abc");
  EXPECT_TRUE(util::is_valid_utf8("\u00e9\U0001F600\uFFFD"));
  // In order: a byte that UTF-8 does not use, an overlong form of zero, a surrogate, a cut-off
  // sequence, and a value above U+10FFFF.
  for (const std::string bad : {"\xFF", "\xC0\x80", "\xED\xA0\x80", "\xE2\x82", "\xF4\x90\x80\x80"})
    EXPECT_FALSE(util::is_valid_utf8(bad));
  EXPECT_EQ(util::to_valid_utf8("a\xFFz"), "a\uFFFDz");
}

// The base64 text of a file that arrives in pieces of any size is the text of the whole file.
TEST(Encoding, Base64OfPiecesIsTheBase64OfTheWhole) {
  std::string bytes;
  // Since 37 is odd, the products run through all 256 byte values before they repeat.
  for (int i = 0; i < 1000; ++i) bytes += static_cast<char>(i * 37 + 11);
  // Base64 works on groups of three bytes. These sizes leave 0, 1 or 2 bytes over, both at the end
  // and between pieces, where padding must not appear.
  for (const std::size_t whole : {0u, 1u, 2u, 3u, 4u, 5u, 1000u})
    for (const std::size_t step : {1u, 2u, 3u, 4u, 5u, 64u, 1000u}) {
      SCOPED_TRACE(std::to_string(whole) + " in pieces of " + std::to_string(step));
      const std::string_view all = std::string_view(bytes).substr(0, whole);
      remote::Base64Pieces pieces;
      std::string text;
      for (std::size_t at = 0; at < all.size(); at += step) text += pieces.add(all.substr(at, step));
      text += pieces.end();
      EXPECT_EQ(text, util::base64_encode(all));
    }
}

TEST(Encoding, Base64Variants) {
  EXPECT_EQ(util::base64_encode("\xfb\xff", util::Base64::standard), "+/8=");
  EXPECT_EQ(util::base64_encode("\xfb\xff", util::Base64::url_unpadded), "-_8");
  EXPECT_EQ(util::base64_decode("-_8", util::Base64::url_unpadded), "\xfb\xff");
  // Each variant accepts only its own alphabet and padding, and a space inside the text is refused
  // too.
  EXPECT_EQ(util::base64_decode("+/8=", util::Base64::url_unpadded), std::nullopt);
  EXPECT_EQ(util::base64_decode("+/8", util::Base64::standard), std::nullopt);
  EXPECT_EQ(util::base64_decode("+/ 8=", util::Base64::standard), std::nullopt);
  // Empty input decodes to an empty string, which is not the same as the failure value.
  EXPECT_EQ(util::base64_decode("", util::Base64::standard), "");
}

TEST(Encoding, Percent) {
  // Incomplete or invalid escapes are kept as they are instead of failing the whole text.
  EXPECT_EQ(util::percent_decode("a%20b%2Fc%zz%4"), "a b/c%zz%4");
  EXPECT_EQ(util::percent_decode("a+b"), "a+b");
  // A plus sign turns into a space only where it was written as one; the plus that comes out of
  // %2B stays.
  EXPECT_EQ(util::form_decode("a+b%2B"), "a b+");
  EXPECT_EQ(util::percent_encode("a b/é~"), "a%20b%2F%C3%A9~");
  EXPECT_EQ(util::percent_encode_path("/a b/c%/"), "/a%20b/c%25/");
}

TEST(Encoding, PercentSegment) {
  // A segment that is just one or two dots is escaped because it would mean the current or the
  // parent directory; three dots are an ordinary name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"dev-1_x.y~", "dev-1_x.y~"},
      {"host:8080@a!$&'()*+,;=", "host:8080@a!$&'()*+,;="},
      {"a/b?c#d%e", "a%2Fb%3Fc%23d%25e"},
      {"sp ace\\\r\n", "sp%20ace%5C%0D%0A"},
      {"é", "%C3%A9"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(util::percent_encode_segment(in), out) << in;
  // The literal is split because "\x01b" would be read as one longer hex escape.
  EXPECT_EQ(util::percent_escape("a\x01"
                                 "b\x7F",
                                 [](unsigned char b) { return b < 0x20 || b == 0x7F; }),
            "a%01b%7F");
}

TEST(Encoding, UuidV4) {
  auto well_formed = [](const std::string& id) {
    // Position 14 holds the version and position 19 the variant. The size is tested first, so the
    // indexing stays in range.
    if (id.size() != 36 || id[14] != '4' || std::string("89ab").find(id[19]) == std::string::npos) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash != (id[i] == '-')) return false;
      if (!dash && std::string("0123456789abcdef").find(id[i]) == std::string::npos) return false;
    }
    return true;
  };
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const auto id = util::uuid_v4();
    EXPECT_TRUE(well_formed(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(JsonStore, AtomicWriteKeepsModesAndLeavesNoTemporaries) {
  test::TempHome home;
  const fs::path file = home.path() / "a" / "b" / "state.json";
  // The parent directories do not exist yet, so the first write has to create them; the second
  // replaces an existing file.
  ASSERT_TRUE(util::write_file_atomic(file, "{}"));
  ASSERT_TRUE(util::write_file_atomic(file, "{\"x\": 1}"));
  EXPECT_EQ(test::read_file(file), "{\"x\": 1}");
  // Only the owner may read or write the file, and only the owner may enter its directory.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(file.parent_path())) ++entries;
  // A temporary file left over from either write would be counted here.
  EXPECT_EQ(entries, 1);
}

TEST(JsonStore, ReadStates) {
  test::TempHome home;
  const fs::path file = home.path() / "s.json";
  EXPECT_EQ(util::read_json_file(file).state, util::FileState::missing);
  test::write_file(file, " {\"b\":1,\"a\":[]} \n");
  auto read = util::read_json_file(file);
  ASSERT_EQ(read.state, util::FileState::ok);
  // Keys come out sorted and indented by two spaces, whatever the order and spacing in the file.
  EXPECT_EQ(util::dump_document(read.value), "{\n  \"a\": [],\n  \"b\": 1\n}");
  // A complete document followed by more text is corrupt, not a document with a tail to ignore.
  test::write_file(file, "{\"a\":1}{");
  EXPECT_EQ(util::read_json_file(file).state, util::FileState::corrupt);
  util::set_aside(file);
  // The path has to be free again, because a directory is created under the same name next.
  EXPECT_FALSE(fs::exists(file));

  // Bytes that could not be read are not a corrupt file; a parent that is a file means no such file.
  fs::create_directory(file);
  const auto failed = util::read_json_file(file);
  EXPECT_EQ(failed.state, util::FileState::unreadable);
  EXPECT_EQ(failed.error, "Is a directory");
  test::write_file(home.path() / "plain", "x");
  EXPECT_EQ(util::read_json_file(home.path() / "plain" / "s.json").state, util::FileState::missing);
}

}  // namespace

#include "util/stoppable.h"

namespace {
TEST(Stoppable, SleepEndsEarlyOnStopAndReportsIt) {
  std::stop_source source;
  EXPECT_TRUE(tessary::util::sleep_for(source.get_token(), std::chrono::milliseconds(1)));
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    source.request_stop();
  });
  // The stopper fires about 20 milliseconds into this hour, so false must come back long before
  // the time is up.
  EXPECT_FALSE(tessary::util::sleep_for(source.get_token(), std::chrono::hours(1)));
  // The stop has already been requested, so this sleep must end without waiting for a new signal.
  EXPECT_FALSE(tessary::util::sleep_for(source.get_token(), std::chrono::hours(1)));
}
}  // namespace
