// Archives read by their directory in pieces and updated by our own writer: which archives the reader takes, and
// entries whose CRC and sizes follow their data in a descriptor, added and compacted.

#include "util/zip_patch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "temp_home.h"
#include "util/unique_fd.h"
#include "zip_build.h"
#include "zip_readback.h"

namespace fs = std::filesystem;
using namespace tessary;

namespace {

// Builds ZIP archives byte by byte and runs them through the directory reader and the update
// writer, comparing what comes out as lists of names or as maps from name to data. The first test
// damages one good archive in a different way per case and checks what the reader says of it. The
// second feeds archives with trailing descriptors through update(), each output serving as input
// or as a reference for a later check, so its steps depend on their order. Numbers go out low byte
// first, as ZIP fields require, so the value 3 in two bytes is 03 00.
std::string le(std::uint64_t v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}

// Stored entries, each with a data descriptor after its data: the local header has neither CRC nor sizes.
std::string with_descriptors(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string out, directory;
  for (const auto& [name, data] : files) {
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    // Taken before the local header is appended, since the directory must point at that header.
    // With "a.txt" holding "alpha" first (30 + 5 + 5 + 16 bytes), the second entry's offset is 56.
    const std::size_t offset = out.size();
    // Flag value 8 sets bit 3, which tells a reader that the CRC and sizes come after the data.
    out += le(0x04034b50, 4) + le(10, 2) + le(8, 2) + le(0, 2) + le(0, 4) + le(0, 4) + le(0, 4) + le(0, 4) +
           le(name.size(), 2) + le(0, 2) + name + data;
    out += le(0x08074b50, 4) + le(crc, 4) + le(data.size(), 4) + le(data.size(), 4);
    // The directory record carries the real CRC and sizes, so a reader that goes by the directory
    // can find where the data ends without scanning for the descriptor.
    directory += le(0x02014b50, 4) + le(0x031e, 2) + le(10, 2) + le(8, 2) + le(0, 2) + le(0, 4) + le(crc, 4) +
                 le(data.size(), 4) + le(data.size(), 4) + le(name.size(), 2) + le(0, 2) + le(0, 2) + le(0, 2) +
                 le(0, 2) + le(0100644u << 16, 4) + le(offset, 4) + name;
  }
  return out + directory + le(0x06054b50, 4) + le(0, 4) + le(files.size(), 2) + le(files.size(), 2) +
         le(directory.size(), 4) + le(out.size(), 4) + le(0, 2);
}

// The names the reader gives, or "unsupported" and why.
std::string listing(const fs::path& file) {
  util::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  auto directory = util::ZipDirectory::open(fd.get());
  // The prefix keeps the two kinds of failure apart: a case expecting "unsupported" fails if the
  // reader answers with a plain error.
  if (!directory) return (directory.error().unsupported ? "unsupported: " : "error: ") + directory.error().text;
  std::string names;
  util::ZipRecord r;
  while (true) {
    auto more = directory->next(r);
    // A failure partway drops the names gathered so far, so a partial list can't pass for a good
    // one.
    if (!more) return (more.error().unsupported ? "unsupported: " : "error: ") + more.error().text;
    if (!*more) return names;
    names += (names.empty() ? "" : ",") + r.name;
  }
}

// The delta's entries added to `old` (none: a new archive), old entries of their names dropped.
util::ZipPatchResult<util::ZipUpdateOutcome> update(const fs::path& old, const fs::path& delta, const fs::path& out) {
  // An empty path gives -1 instead of a descriptor, which stands for having no old archive.
  util::UniqueFd old_fd(old.empty() ? -1 : ::open(old.c_str(), O_RDONLY | O_CLOEXEC));
  util::UniqueFd from(::open(delta.c_str(), O_RDONLY | O_CLOEXEC));
  util::UniqueFd to(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  util::ZipUpdate u;
  u.old_fd = old_fd.get();
  u.from_fd = from.get();
  auto listed = util::ZipDirectory::open(from.get());
  if (!listed) return listed.error();
  util::ZipRecord r;
  std::vector<std::string> names;
  while (true) {
    auto more = listed->next(r);
    if (!more) return more.error();
    if (!*more) break;
    names.push_back(r.name);
    // The record is copied because r is filled again on the next pass.
    u.additions.push_back({r.name, r});
  }
  // Old entries whose name is also in the delta are refused, so the delta's version replaces them
  // instead of standing beside them.
  u.keep = [names](const util::ZipRecord& rec) {
    return std::find(names.begin(), names.end(), rec.name) == names.end();
  };
  return util::write_updated_zip(to.get(), u);
}

std::map<std::string, std::string> contents(const fs::path& archive) {
  const auto back = test::read_back_zip(archive);
  EXPECT_TRUE(back.ok) << back.error;
  std::map<std::string, std::string> out;
  // A later entry of the same name overwrites an earlier one, so the map alone doesn't show
  // duplicates.
  for (const auto& e : back.entries) out[e.name] = e.data;
  return out;
}

}  // namespace

TEST(ZipPatch, WhichArchivesTheReaderTakes) {
  test::TempHome home;
  const fs::path plain = home.path() / "plain.zip";
  ASSERT_TRUE(test::build_zip(plain, {{"a.txt", "alpha"}, {"b.txt", "beta", false}}));
  const std::string bytes = test::read_file(plain);
  // Searched from the back because the end record closes the archive; the cases below patch fields
  // at fixed distances from it and from the first directory record.
  const std::size_t end = bytes.rfind(std::string("PK\x05\x06", 4));
  const std::size_t directory = bytes.find(std::string("PK\x01\x02", 4));
  ASSERT_NE(end, std::string::npos);
  struct Case {
    const char* what;
    std::function<std::string(std::string)> change;
    std::string expected;  // the names, or the start of "unsupported: ..."
  };
  // Each change works on its own copy of the good bytes. Offsets follow the ZIP layout: end + 4 is
  // the disk number, end + 8 the two entry counts, directory + 8 the entry's flags, whose bit 0
  // means encrypted. The last two bytes hold the comment length, so "note" needs 4 there. Cutting
  // 10 bytes leaves 12 of the 22-byte end record.
  const std::vector<Case> cases = {
      {"as written", [](std::string b) { return b; }, "a.txt,b.txt"},
      {"with a comment", [](std::string b) { return b.replace(b.size() - 2, 2, le(4, 2)) + "note"; }, "a.txt,b.txt"},
      {"bytes put before it", [](std::string b) { return "STUB" + b; }, "unsupported"},
      {"bytes between its directory and end record", [&](std::string b) { return b.insert(end, std::string(8, '\0')); },
       "unsupported"},
      {"on a second disk", [&](std::string b) { return b.replace(end + 4, 2, le(1, 2)); }, "unsupported"},
      {"an encrypted entry", [&](std::string b) { return b.replace(directory + 8, 2, le(1, 2)); }, "unsupported"},
      {"more entries counted than recorded", [&](std::string b) { return b.replace(end + 8, 4, le(3, 2) + le(3, 2)); },
       "unsupported"},
      {"cut short", [](std::string b) { return b.substr(0, b.size() - 10); }, "unsupported"},
      {"not an archive", [](std::string) { return std::string("just some text, long enough to be looked at"); },
       "unsupported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = home.path() / "case.zip";
    test::write_file(file, c.change(bytes));
    const std::string got = listing(file);
    // Only the start is compared, since the reader's reason follows "unsupported".
    EXPECT_TRUE(got.starts_with(c.expected)) << got;
  }
}

TEST(ZipPatch, EntriesWithTrailingDescriptorsAreAddedAndCompacted) {
  test::TempHome home;
  const fs::path old = home.path() / "old.zip", delta = home.path() / "delta.zip", more = home.path() / "more.zip";
  test::write_file(old, with_descriptors({{"a.txt", "alpha"}, {"big", std::string(100000, 'x')}}));
  test::write_file(delta, with_descriptors({{"big", "small now"}}));
  test::write_file(more, with_descriptors({{"c.txt", "gamma"}}));
  ASSERT_EQ(contents(old).size(), 2u);

  // The replaced entry leaves most of the old bytes dead: written compactly.
  const fs::path compacted = home.path() / "compacted.zip";
  auto first = update(old, delta, compacted);
  ASSERT_TRUE(first.has_value()) << first.error().text;
  EXPECT_TRUE(first->compacted);
  // Only a.txt survives from the old archive, as the delta names "big" again.
  EXPECT_EQ(first->kept, 1u);
  EXPECT_EQ(contents(compacted), (std::map<std::string, std::string>{{"a.txt", "alpha"}, {"big", "small now"}}));
  // The old "big" alone held 100000 bytes, so this bound shows its data was not carried over. Laid
  // out as in with_descriptors, the two small entries would take 236 bytes.
  EXPECT_LT(fs::file_size(compacted), 400u);

  // Nothing dead: appended after the old bytes.
  const fs::path appended = home.path() / "appended.zip";
  auto second = update(compacted, more, appended);
  ASSERT_TRUE(second.has_value()) << second.error().text;
  EXPECT_FALSE(second->compacted);
  EXPECT_EQ(contents(appended),
            (std::map<std::string, std::string>{{"a.txt", "alpha"}, {"big", "small now"}, {"c.txt", "gamma"}}));
  // A second opinion from the unzip tool, which checks the CRCs itself; echo runs only if it
  // succeeds, and -qq keeps its own messages out of the output.
  EXPECT_EQ(test::command_output("unzip -tqq '" + appended.string() + "' && echo tested"), "tested\n");
  // A new archive from the additions alone.
  const fs::path fresh = home.path() / "fresh.zip";
  // Here the old archive serves as the delta, so both its entries, the large one included, are
  // copied as additions.
  ASSERT_TRUE(update({}, old, fresh).has_value());
  EXPECT_EQ(contents(fresh), contents(old));
}
