// The check of a delta while it arrives: archives of either writer followed however the bytes come, what it
// finds wrong in what it checked, the archives it gives no verdict on (they are judged after arrival), and a
// delivery that stops with checks still running.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "backup/arrival_check.h"
#include "backup/received.h"
#include "config/data_folders.h"
#include "temp_home.h"
#include "util/zip_write.h"
#include "zip_build.h"
#include "zip_readback.h"

namespace fs = std::filesystem;
using namespace tessary;
using backup::ArrivalVerdict;
using backup::ArrivingDeltaCheck;
using backup::DigestMap;
using test::ZipBuildEntry;
using Kind = ArrivalVerdict::Kind;

namespace {

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

std::string text_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out;
  while (out.size() < n) out += fmt::format("line {} of a file that deflates\n", rng() % 1000);
  out.resize(n);
  return out;
}

std::string text_repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

class ArrivalCheck : public ::testing::Test {
 protected:
  test::TempHome home;
  fs::path dir = fs::path(home.path()) / "deltas";
  int made = 0;

  void SetUp() override { fs::create_directories(dir); }

  fs::path libzip_archive(const std::vector<ZipBuildEntry>& entries) {
    const fs::path path = dir / fmt::format("lib{}.zip", made++);
    EXPECT_TRUE(test::build_zip(path, entries));
    return path;
  }

  // An archive of our own writer over files on disk (a large one is compressed in pieces).
  fs::path own_archive(const std::vector<ZipBuildEntry>& entries) {
    const fs::path source = dir / fmt::format("src{}", made);
    std::vector<util::ZipWriteEntry> list;
    for (const auto& e : entries) {
      test::write_file(source / e.name, e.data);
      list.push_back({e.name, (source / e.name).string(), e.data.size(), e.deflate});
    }
    const fs::path path = dir / fmt::format("own{}.zip", made++);
    EXPECT_FALSE(util::write_zip(path, list, {.time = 0, .sha256 = true}));
    return path;
  }

  static DigestMap digests_of(const std::vector<ZipBuildEntry>& entries) {
    DigestMap out;
    for (const auto& e : entries)
      if (!e.name.ends_with('/')) out[e.name] = test::sha256_hex(e.data);
    return out;
  }

  // The bytes arrive `step` at a time, each block written to the spool file before it is handed over, as the
  // form reader does; `upto` bytes of them, or all.
  ArrivalVerdict arrive(const std::string& bytes, std::size_t step, const DigestMap& digests,
                        std::size_t upto = std::string::npos) {
    const fs::path spool = dir / fmt::format("spool{}", made++);
    test::write_file(spool, "");
    ArrivingDeltaCheck check;
    check.open(spool);
    const std::size_t end = std::min(upto, bytes.size());
    {
      std::FILE* out = std::fopen(spool.c_str(), "wb");
      for (std::size_t at = 0; at < end; at += step) {
        const std::size_t n = std::min(step, end - at);
        std::fwrite(bytes.data() + at, 1, n, out);
        std::fflush(out);
        check.feed(std::string_view(bytes).substr(at, n));
      }
      std::fclose(out);
    }
    return check.finish(digests);
  }
};

}  // namespace

TEST_F(ArrivalCheck, FollowsArchivesOfEitherWriterHoweverTheBytesCome) {
  const std::vector<ZipBuildEntry> small = {{"a.txt", "alpha"},
                                            {"Sub/", ""},
                                            {"Sub/b.bin", std::string(5000, 'b')},
                                            {"empty.txt", ""},
                                            {"c.jpg", random_bytes(3000, 1), false},
                                            {"Ünïcode/名前.txt", "names in UTF-8"}};
  for (const std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    SCOPED_TRACE(step);
    const auto verdict = arrive(test::read_file(libzip_archive(small)), step, digests_of(small));
    EXPECT_EQ(verdict.kind, Kind::passed);
    EXPECT_EQ(verdict.files, 5u);
  }
  // Enough content for several runs; files of many pieces (their headers patched once their sizes were known).
  std::vector<ZipBuildEntry> large;
  for (unsigned i = 0; i < 6; ++i) {
    large.push_back({fmt::format("big/r{}.bin", i), random_bytes((3u << 20) + i * 1000, i), i % 2 == 0});
    large.push_back({fmt::format("big/t{}.txt", i), text_bytes((2u << 20) + i, i), true});
    large.push_back({fmt::format("small/s{}.txt", i), text_bytes(100 + i, i), true});
  }
  ASSERT_GT(30u << 20, 3 * backup::ARRIVAL_RUN_BYTES);
  const std::string own = test::read_file(own_archive(large)), lib = test::read_file(libzip_archive(large));
  for (const std::size_t step : {std::size_t{4093}, std::size_t{65536}, std::size_t{1} << 22}) {
    SCOPED_TRACE(step);
    for (const std::string* bytes : {&own, &lib}) {
      const auto verdict = arrive(*bytes, step, digests_of(large));
      EXPECT_EQ(verdict.kind, Kind::passed);
      EXPECT_EQ(verdict.files, large.size());
    }
  }
  // Local headers whose sizes are in a ZIP64 extra field (another writer's, which puts them there for any file).
  const fs::path zip64 = dir / "zip64.zip";
  const std::string made = test::command_output(
      "python3 -c 'import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], \"w\", zipfile.ZIP_DEFLATED) as z:\n"
      " [z.open(n, \"w\", force_zip64=True).write(d) for n, d in ((\"a.txt\", b\"zip64 \" * 999), (\"b\", b\"\"))]' '" +
      zip64.string() + "' 2>&1");
  ASSERT_EQ(made, "");
  const auto wide = arrive(test::read_file(zip64), 5, {{"a.txt", test::sha256_hex(text_repeat("zip64 ", 999))}});
  EXPECT_EQ(wide.kind, Kind::passed);
  EXPECT_EQ(wide.files, 2u);
  // Digests the sender did not send check nothing; an empty archive passes with no files.
  EXPECT_EQ(arrive(own, 65536, {}).kind, Kind::passed);
  const auto empty = arrive(test::read_file(libzip_archive({})), 5, {});
  EXPECT_EQ(empty.kind, Kind::passed);
  EXPECT_EQ(empty.files, 0u);
}

// What the check read and found wrong: the delta is then never taken as it is.
TEST_F(ArrivalCheck, FindsWhatIsWrongWithTheEntriesItChecked) {
  std::vector<ZipBuildEntry> entries;
  for (unsigned i = 0; i < 12; ++i) {
    std::string data = random_bytes(1u << 20, i);
    data.replace(data.size() / 2, 13, fmt::format("<<marker {:02}>>", i));
    entries.push_back({fmt::format("f{:02}.bin", i), data, i % 3 != 0});
  }
  const std::string bytes = test::read_file(own_archive(entries));
  ASSERT_EQ(arrive(bytes, 65536, digests_of(entries)).kind, Kind::passed);

  for (const std::size_t bad : {0u, 5u, 11u}) {
    SCOPED_TRACE(bad);
    DigestMap digests = digests_of(entries);
    digests[entries[bad].name] = test::sha256_hex("something else");
    EXPECT_EQ(arrive(bytes, 65536, digests).kind, Kind::failed);
    // Damaged bytes in a stored entry (its CRC no longer holds) or in a deflated one's stored stretch.
    const fs::path damaged = own_archive(entries);
    const std::string marker = fmt::format("<<marker {:02}>>", bad);
    ASSERT_EQ(test::patch_bytes(damaged, marker, "<<MARKER XX>>"), 1);
    EXPECT_EQ(arrive(test::read_file(damaged), 65536, digests_of(entries)).kind, Kind::failed);
  }
  // Names a backup may not hold, and a name given twice.
  const std::vector<std::vector<ZipBuildEntry>> refused = {
      {{"a.txt", "a"}, {"../c", "evil"}},
      {{"a.txt", "a"}, {"x/./b.txt", "dot"}},
      // Entries whose attributes make them a link or a FIFO for whoever unpacks the archive.
      {{"a.txt", "a"}, {"lnk", "/etc", false, 0120777}},
      {{"a.txt", "a"}, {"fifo", "", false, 010644}},
  };
  for (const auto& list : refused) {
    SCOPED_TRACE(list.back().name);
    EXPECT_EQ(arrive(test::read_file(libzip_archive(list)), 3, {}).kind, Kind::failed);
  }
  const fs::path twice = libzip_archive({{"a.txt", "a"}, {"b.txt", "b"}, {"x.txt", "again"}});
  ASSERT_EQ(test::patch_bytes(twice, "x.txt", "a.txt"), 2);
  EXPECT_EQ(arrive(test::read_file(twice), 3, {}).kind, Kind::failed);
}

// What cannot be followed from the stream, or a central directory that does not describe the entries checked:
// no verdict, so the delta is judged whole after arrival.
TEST_F(ArrivalCheck, GivesNoVerdictOnWhatItCannotFollow) {
  const std::vector<ZipBuildEntry> entries = {{"a.txt", "alpha"}, {"b.txt", text_bytes(20000, 3)}, {"c.txt", "c"}};
  const std::string bytes = test::read_file(libzip_archive(entries));
  const DigestMap digests = digests_of(entries);
  ASSERT_EQ(arrive(bytes, 100, digests).kind, Kind::passed);

  auto with = [&](std::size_t at, std::string_view patch) {
    std::string out = bytes;
    out.replace(at, patch.size(), patch);
    return out;
  };
  const std::size_t central = bytes.rfind(std::string("PK\x01\x02", 4));
  const std::size_t end = bytes.rfind(std::string("PK\x05\x06", 4));
  ASSERT_NE(central, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"cut inside an entry", bytes.substr(0, bytes.size() / 2)},
      {"cut before the end record", bytes.substr(0, end)},
      {"something before the first entry", "MZ" + bytes},
      {"bytes after the end record", bytes + "x"},
      // Bit 3 of the first entry's flags: sizes in a data descriptor after the data.
      {"a data descriptor", with(6, std::string("\x08\x00", 2))},
      {"another method", with(8, std::string("\x0c\x00", 2))},
      // The last central record says another CRC, size or place than the local header.
      {"a central CRC", with(central + 16, "XXXX")},
      {"a central size", with(central + 24, std::string("\xff\x00\x00\x00", 4))},
      {"a central offset", with(central + 42, std::string("\x00\x00\x00\x00", 4))},
      {"a central name", with(central + 46, "z")},
      {"a count of records", with(end + 10, std::string("\x02\x00", 2))},
  };
  for (const auto& [label, data] : cases) {
    SCOPED_TRACE(label);
    EXPECT_EQ(arrive(data, 64, digests).kind, Kind::unknown);
  }
  // Nothing arrived, or no file to read back from.
  EXPECT_EQ(arrive("", 1, digests).kind, Kind::unknown);
  ArrivingDeltaCheck never_opened;
  never_opened.feed(bytes);
  EXPECT_EQ(never_opened.finish(digests).kind, Kind::unknown);
  ArrivingDeltaCheck unreadable;
  unreadable.open(dir / "no such spool");
  unreadable.feed(bytes);
  EXPECT_EQ(unreadable.finish(digests).kind, Kind::unknown);
}

// A delivery that breaks off (or a second delta part) drops the checks of the first: those not begun never run,
// those running end; nothing waits on a task the pool has not started.
TEST_F(ArrivalCheck, ADeliveryThatStopsDropsItsChecks) {
  std::vector<ZipBuildEntry> entries;
  for (unsigned i = 0; i < 40; ++i) entries.push_back({fmt::format("f{:02}.bin", i), random_bytes(1u << 20, i), true});
  const std::string bytes = test::read_file(own_archive(entries));
  for (const std::size_t upto : {bytes.size() / 4, bytes.size() - 100}) {
    const fs::path spool = dir / fmt::format("cut{}", upto);
    test::write_file(spool, bytes.substr(0, upto));
    {
      ArrivingDeltaCheck check;
      check.open(spool);
      check.feed(std::string_view(bytes).substr(0, upto));
      fs::remove(spool);  // the form removes its spool file; checks still running read on through their descriptor
    }
    ArrivingDeltaCheck replaced;
    test::write_file(spool, bytes.substr(0, upto));
    replaced.open(spool);
    replaced.feed(std::string_view(bytes).substr(0, upto));
    test::write_file(spool, bytes);
    replaced.open(spool);
    replaced.feed(bytes);
    EXPECT_EQ(replaced.finish(digests_of(entries)).kind, Kind::passed);
  }
}
