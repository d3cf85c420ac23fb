// Archives compressed in pieces on the shared pool: what independent readers make of them (unzip -t, Python's
// zipfile with every CRC checked), the order of their entries, files that change size between listing and
// reading, stopped builds, and the thread count of concurrent builds.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "backup/delta.h"
#include "backup/run_state.h"
#include "config/data_folders.h"
#include "files/zip_folder.h"
#include "temp_home.h"
#include "util/rooted_folder.h"
#include "util/sha256.h"
#include "util/work_pool.h"
#include "util/zip_write.h"
#include "zip_readback.h"

namespace fs = std::filesystem;
using namespace tessary;

namespace {

std::string run(const std::string& command) { return test::command_output(command); }

// Both independent readers test every entry's CRC and sizes.
void expect_checks_out(const fs::path& archive) {
  const std::string tested = run("unzip -tqq '" + archive.string() + "' 2>&1; echo status $?");
  EXPECT_EQ(tested, "status 0\n") << tested.substr(0, 2000);
  const std::string python = run("python3 -c 'import sys, zipfile; print(zipfile.ZipFile(sys.argv[1]).testzip())' '" +
                                 archive.string() + "' 2>&1");
  EXPECT_EQ(python, "None\n") << python.substr(0, 2000);
}

std::string digest_of(const std::string& bytes) {
  util::Sha256 sha;
  sha.update(bytes.data(), bytes.size());
  return sha.hex();
}

// Text that deflates well with some random bytes in it, so pieces refer back across their boundaries.
std::string mixed_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out;
  while (out.size() < n) {
    out += "line " + std::to_string(rng() % 1000) + " of the multi-piece file\n";
    if (rng() % 8 == 0)
      for (int i = 0; i < 40; ++i) out += static_cast<char>(rng());
  }
  out.resize(n);
  return out;
}

std::vector<std::string> walk_order(const fs::path& dir, const std::string& prefix = "") {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = prefix + e.path().filename().string();
    if (e.is_directory()) {
      out.push_back(name + "/");
      for (auto& inner : walk_order(e.path(), name + "/")) out.push_back(std::move(inner));
    } else {
      out.push_back(name);
    }
  }
  return out;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

class ZipParallel : public ::testing::Test {
 protected:
  test::TempHome home;
  fs::path tree = home.path() / "tree";
  std::map<std::string, std::string> files;  // relative path -> bytes

  void put(const std::string& rel, std::string bytes) {
    test::write_file(tree / rel, bytes);
    files[rel] = std::move(bytes);
  }

  struct WrittenBack {
    test::ZipReadback read;
    std::vector<std::size_t> told;               // the entries after_entry was called for, in order
    std::map<std::size_t, std::string> digests;  // and the digest it was given for each
  };
  // Writes `entries` to the archive `name` with their digests asked for, checks it with both readers and reads
  // it back.
  void write_and_read_back(const std::string& name, const std::vector<util::ZipWriteEntry>& entries, WrittenBack& out) {
    util::ZipWriteOptions options;
    options.sha256 = true;
    options.after_entry = [&](std::size_t i, std::string digest) {
      out.told.push_back(i);
      out.digests[i] = std::move(digest);
    };
    const fs::path archive = home.path() / name;
    const auto failure = util::write_zip(archive, entries, options);
    ASSERT_FALSE(failure) << failure->text;
    expect_checks_out(archive);
    out.read = test::read_back_zip(archive);
    ASSERT_TRUE(out.read.ok) << out.read.error;
  }

  // Empty files, a file of several pieces and one of exactly two, many small files, names in UTF-8, files whose
  // extension keeps them stored in a delta.
  void make_mixed_tree() {
    const std::size_t piece = util::ZIP_PIECE_BYTES;
    put("empty.txt", "");
    put("deep/er/empty.md", "");
    put("big/several-pieces.log", mixed_bytes(3 * piece + 123, 1));
    put("big/two-whole-pieces.txt", mixed_bytes(2 * piece, 2));
    std::mt19937 rng(3);
    std::string random(piece + 77, '\0');
    for (char& c : random) c = static_cast<char>(rng());
    put("photos/IMG_0001.JPG", random);
    put("photos/clip.mp4", random.substr(0, 5000));
    put("caf\u00e9/\u00e9t\u00e9 \u65e5\u672c.txt", "\u00e9t\u00e9\n");
    for (int i = 0; i < 300; ++i)
      put("many/f" + std::to_string(i) + ".txt", std::string(static_cast<std::size_t>(i * 7 % 900), 'a' + i % 26));
  }
};

TEST_F(ZipParallel, FolderArchiveOfAMixedTreeChecksOutInWalkOrder) {
  make_mixed_tree();
  const fs::path archive = home.path() / "tree.zip";
  ASSERT_TRUE(files::zip_folder(tree, archive));
  expect_checks_out(archive);

  const auto z = test::read_back_zip(archive);
  ASSERT_TRUE(z.ok) << z.error;
  std::vector<std::string> names;
  for (const auto& e : z.entries) names.push_back(e.name);
  EXPECT_EQ(names, walk_order(tree));
  for (const auto& e : z.entries) {
    SCOPED_TRACE(e.name);
    if (e.name.ends_with('/')) {
      EXPECT_EQ(e.mode, 040755u);
      continue;
    }
    EXPECT_EQ(e.method, 8);
    EXPECT_EQ(e.mode, 0100644u);
    EXPECT_FALSE(e.zip64);
    EXPECT_EQ(e.data, files.at(e.name));
  }
}

TEST_F(ZipParallel, DeltaOfAMixedTreeChecksOutWithItsDigestsAndStoredChoice) {
  make_mixed_tree();
  const std::string job = "zip-parallel-delta";
  const auto scan = backup::scan_source_folder(tree).files;
  const auto changed = backup::compute_changed_files(scan, {});
  ASSERT_EQ(changed.size(), files.size());
  const auto delta = backup::build_delta_zip(tree, changed, job);
  ASSERT_TRUE(delta.ok()) << delta.error();
  expect_checks_out(delta->path);
  EXPECT_EQ(backup::job_progress(job)->detail, fmt::format("{} / {} files", files.size(), files.size()));
  backup::clear_job_progress(job);

  const auto z = test::read_back_zip(delta->path);
  ASSERT_TRUE(z.ok) << z.error;
  ASSERT_EQ(z.entries.size(), changed.size());
  for (std::size_t i = 0; i < changed.size(); ++i) {
    const auto& e = z.entries[i];
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.name, changed[i]);
    const bool stored = e.name.ends_with(".JPG") || e.name.ends_with(".mp4");
    EXPECT_EQ(e.method, stored ? 0 : 8);
    EXPECT_EQ(e.data, files.at(e.name));
    EXPECT_EQ(delta->hashes.at(e.name), digest_of(files.at(e.name)));
  }
  fs::remove(delta->path);
}

// The listing and the file disagree when the file changed since: the archive holds what was read, whole and
// consistent, however many pieces that takes.
TEST_F(ZipParallel, FilesThatGrewOrShrankSinceListingAreWrittenAsRead) {
  const std::size_t piece = util::ZIP_PIECE_BYTES;
  struct Row {
    std::string name;
    std::uint64_t listed;
    std::size_t actual;
    bool deflate;
  };
  const std::vector<Row> rows = {
      {"grew-into-pieces.txt", 10, 2 * piece + 5, true}, {"grew-stored.bin", 0, piece + 1, false},
      {"shrank-to-little.txt", 3 * piece, 5, true},      {"shrank-to-nothing.txt", 2 * piece + 9, 0, true},
      {"shrank-a-piece.bin", 2 * piece, piece, false},   {"as-listed.txt", piece - 1, piece - 1, true},
  };
  std::vector<util::ZipWriteEntry> entries;
  for (const auto& row : rows) {
    put(row.name, mixed_bytes(row.actual, static_cast<unsigned>(row.actual)));
    entries.push_back({row.name, (tree / row.name).string(), row.listed, row.deflate});
  }
  WrittenBack back;
  ASSERT_NO_FATAL_FAILURE(write_and_read_back("changed.zip", entries, back));
  const auto& z = back.read;
  ASSERT_EQ(z.entries.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(z.entries[i].name, rows[i].name);
    EXPECT_EQ(z.entries[i].data, files.at(rows[i].name));
    EXPECT_EQ(back.digests.at(i), digest_of(files.at(rows[i].name)));
  }
}

// Small files and folders go to the pool in runs: runs of nothing but empty files and folders, files that just
// fit in a piece or just do not, stored and deflated side by side, files listed as small that turned out to
// take one or more pieces in the middle of a run, followed by more small files, and runs whose files all grew.
TEST_F(ZipParallel, RunsOfSmallFilesAndFilesThatOutgrewTheirListingChecksOut) {
  const std::size_t piece = util::ZIP_PIECE_BYTES;
  struct Row {
    std::string name;  // ends in '/' for a folder
    std::size_t actual;
    std::int64_t listed;  // -1: as actual
    bool deflate;
  };
  std::vector<Row> rows;
  for (int i = 0; i < 600; ++i)
    rows.push_back(i % 50 == 0 ? Row{"e/d" + std::to_string(i) + "/", 0, 0, false}
                               : Row{"e/" + std::to_string(i) + ".txt", 0, -1, i % 3 != 0});
  rows.push_back({"edge/one-short-of-a-piece.txt", piece - 1, -1, true});
  rows.push_back({"edge/exactly-a-piece.txt", piece, -1, true});
  rows.push_back({"edge/exactly-a-piece.bin", piece, -1, false});
  rows.push_back({"edge/one-past-a-piece.txt", piece + 1, -1, true});
  for (int i = 0; i < 40; ++i)  // listed bytes well past one run's worth
    rows.push_back({"mixed/" + std::to_string(i), static_cast<std::size_t>(997 * i % 30'000), -1, i % 2 == 0});
  rows.push_back({"grew/to-a-piece.txt", piece, 10, true});
  rows.push_back({"grew/after-1.txt", 300, -1, true});
  rows.push_back({"grew/to-a-piece.bin", piece, 0, false});
  rows.push_back({"grew/after-2.bin", 300, -1, false});
  rows.push_back({"grew/to-pieces.txt", 2 * piece + 3, 100, true});
  rows.push_back({"grew/to-pieces.bin", 2 * piece + 3, 100, false});
  rows.push_back({"grew/after-3.txt", 5, -1, true});
  for (int i = 0; i < 12; ++i)  // together far more than a run is meant to hold
    rows.push_back({"grew/a-lot-" + std::to_string(i), 100'000 + static_cast<std::size_t>(i), 1, i % 2 == 0});
  rows.push_back({"grew/folder/", 0, 0, false});

  std::vector<util::ZipWriteEntry> entries;
  for (const auto& row : rows) {
    if (row.name.ends_with('/')) {
      entries.push_back({row.name, "", 0, false, true});
      continue;
    }
    put(row.name, mixed_bytes(row.actual, static_cast<unsigned>(row.actual + row.name.size())));
    const auto listed = row.listed < 0 ? row.actual : static_cast<std::size_t>(row.listed);
    entries.push_back({row.name, (tree / row.name).string(), listed, row.deflate});
  }
  WrittenBack back;
  ASSERT_NO_FATAL_FAILURE(write_and_read_back("runs.zip", entries, back));
  const auto& z = back.read;
  ASSERT_EQ(z.entries.size(), rows.size());
  std::vector<std::size_t> files_in_order;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& e = z.entries[i];
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(e.name, rows[i].name);
    if (rows[i].name.ends_with('/')) {
      EXPECT_EQ(e.mode, 040755u);
      EXPECT_EQ(e.method, 0);
      continue;
    }
    files_in_order.push_back(i);
    EXPECT_EQ(e.mode, 0100644u);
    EXPECT_EQ(e.method, rows[i].deflate ? 8 : 0);
    EXPECT_FALSE(e.zip64);
    EXPECT_EQ(e.sha256, digest_of(files.at(rows[i].name)));
    EXPECT_EQ(back.digests[i], e.sha256);
  }
  EXPECT_EQ(back.told, files_in_order);  // once per file, in archive order
}

// Stretches that do not compress go into stored blocks of the Deflate stream; everything else is still searched,
// also bytes that look random one by one but repeat, and a change from one to the other mid-file. Whatever the
// mix, every entry is Deflate, checks out, and is at most a little larger than level 6 makes the file in one go.
TEST_F(ZipParallel, StretchesThatDoNotCompressAreStoredInsideTheDeflateStream) {
  std::mt19937 rng(5);
  auto random = [&](std::size_t n) {
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(rng());
    return out;
  };
  std::string repeated;
  const std::string block = random(1000);
  while (repeated.size() < 600'000) repeated += block;
  const std::size_t piece = util::ZIP_PIECE_BYTES;
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"random-small.bin", random(70'000)},
      {"random-pieces.bin", random(3 * piece + 5000)},
      {"repeating-random.bin", repeated},
      {"text-then-random.log", mixed_bytes(300'000, 9) + random(300'000)},
      {"random-then-text.log", random(70'000) + mixed_bytes(500'000, 10)},
      {"islands.log", random(40'000) + mixed_bytes(20'000, 12) + random(40'000) + mixed_bytes(30'000, 13)},
      {"text.log", mixed_bytes(600'000, 11)},
  };
  std::vector<util::ZipWriteEntry> entries;
  for (const auto& [name, bytes] : rows) {
    put(name, bytes);
    entries.push_back({name, (tree / name).string(), bytes.size(), true});
  }
  const fs::path archive = home.path() / "stretches.zip";
  const auto failure = util::write_zip(archive, entries, {});
  ASSERT_FALSE(failure) << failure->text;
  expect_checks_out(archive);
  // Name, method, compressed size, and the size zlib's level 6 makes of the whole file.
  const std::string sizes =
      run("cd '" + tree.string() +
          "' && python3 -c 'import sys, zipfile, zlib\n"
          "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
          "    z = zlib.compressobj(6, zlib.DEFLATED, -15)\n"
          "    d = open(i.filename, \"rb\").read()\n"
          "    print(i.filename, i.compress_type, i.compress_size, len(z.compress(d) + z.flush()))' '" +
          archive.string() + "'");
  std::istringstream lines(sizes);
  for (const auto& [expected_name, bytes] : rows) {
    SCOPED_TRACE(expected_name);
    std::string name;
    int method = 0;
    std::size_t compressed = 0, level6 = 0;
    ASSERT_TRUE(lines >> name >> method >> compressed >> level6) << sizes;
    EXPECT_EQ(name, expected_name);
    EXPECT_EQ(method, 8);
    EXPECT_LE(compressed, level6 + level6 / 100 + 64) << sizes;
  }
  const auto z = test::read_back_zip(archive);
  ASSERT_TRUE(z.ok) << z.error;
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(z.entries[i].sha256, digest_of(rows[i].second));
}

// A file that is gone, or is no longer a regular file, when its run comes to it fails the archive and names its
// entry; a folder in a file's place is an error of its own. Through a folder and with paths of their own.
TEST_F(ZipParallel, AFileGoneInTheMiddleOfARunNamesItsEntry) {
  for (int i = 0; i < 100; ++i) put("run/" + std::to_string(i) + ".txt", std::string(static_cast<std::size_t>(i), 'x'));
  fs::create_directories(tree / "run" / "a-folder");
  ASSERT_EQ(::mkfifo((tree / "run" / "a-pipe").c_str(), 0644), 0);
  auto root = util::RootedFolder::open(tree);
  ASSERT_TRUE(root);
  struct Row {
    std::string in_place_of_57;
    std::string text;
    bool vanished;
  };
  const std::vector<Row> rows = {{"missing", "No such file or directory (os error 2)", true},
                                 {"a-pipe", "", true},
                                 {"a-folder", "Is a directory (os error 21)", false}};
  for (const bool rooted : {true, false}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(row.in_place_of_57 + (rooted ? " rooted" : " by path"));
      std::vector<util::ZipEngineEntry> entries;
      for (int i = 0; i < 100; ++i) {
        const std::string rel = "run/" + (i == 57 ? row.in_place_of_57 : std::to_string(i) + ".txt");
        entries.push_back(
            {"n" + std::to_string(i), rooted ? rel : (tree / rel).string(), static_cast<std::uint64_t>(i), i % 2 == 0});
      }
      util::ZipEngineOptions options;
      if (rooted) options.root = &*root;
      std::size_t last_told = 0;
      options.after_entry = [&](std::size_t i, std::string) { last_told = i; };
      const fs::path out = home.path() / "gone.zip";
      util::UniqueFd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      ASSERT_TRUE(fd);
      const auto failure = util::write_zip_entries(fd.get(), entries, options);
      ASSERT_TRUE(failure);
      EXPECT_EQ(last_told, 56u);
      if (!row.text.empty() && (rooted || row.in_place_of_57 != "a-folder")) {
        EXPECT_EQ(failure->text, row.text);
      }
      const bool vanished = row.vanished || (!rooted && row.in_place_of_57 == "a-folder");
      EXPECT_EQ(failure->vanished, vanished ? std::optional<std::size_t>(57) : std::nullopt);
    }
  }
}

// Past 65,534 entries the end record is ZIP64 too.
TEST_F(ZipParallel, SeventyThousandEntriesChecksOut) {
  put("one.txt", "one small file listed many times");
  std::vector<util::ZipWriteEntry> entries;
  for (int i = 0; i < 70'000; ++i)
    entries.push_back({"n/" + std::to_string(i) + ".txt", (tree / "one.txt").string(), 32, i % 2 == 0});
  const fs::path archive = home.path() / "many.zip";
  const auto failure = util::write_zip(archive, entries, {});
  ASSERT_FALSE(failure) << failure->text;
  expect_checks_out(archive);
  const std::string count =
      run("python3 -c 'import sys, zipfile; print(len(zipfile.ZipFile(sys.argv[1]).infolist()))' '" + archive.string() +
          "'");
  EXPECT_EQ(count, "70000\n");
}

// A build stopped part of the way, by a client that left or by a refusal before a file, leaves no archive and
// nothing else where it was written.
TEST_F(ZipParallel, BuildsStoppedMidWayLeaveNothingBehind) {
  make_mixed_tree();
  const fs::path out = home.path() / "out";
  fs::create_directories(out);

  for (const int asked_before_leaving : {1, 3, 6}) {
    SCOPED_TRACE(asked_before_leaving);
    std::atomic<int> asked = 0;
    files::ZipFolderOptions options;
    options.cancelled = [&] { return ++asked > asked_before_leaving; };
    const auto stopped = files::zip_folder(tree, out / "folder.zip", options);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), files::ZIP_CANCELLED);
    EXPECT_TRUE(names_in(out).empty());
  }

  std::vector<util::ZipWriteEntry> entries;
  for (const auto& [rel, bytes] : files) entries.push_back({rel, (tree / rel).string(), bytes.size(), true});
  util::ZipWriteOptions options;
  options.before_entry = [](std::size_t i) -> std::optional<std::string> {
    if (i == 200) return std::string("cancelled");
    return std::nullopt;
  };
  const auto failure = util::write_zip(out / "delta.zip", entries, options);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->text, "cancelled");
  EXPECT_TRUE(names_in(out).empty());
}

int thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return 0;
}

// Four archives at once share the one pool: no build brings threads of its own.
TEST_F(ZipParallel, ConcurrentBuildsShareOnePool) {
  make_mixed_tree();
  const int pool = static_cast<int>(util::WorkPool::shared().size());
  EXPECT_GE(pool, 1);
  EXPECT_LE(pool, static_cast<int>(util::WORK_POOL_MAX_THREADS));
  const int before = thread_count();
  std::atomic<int> most = 0;
  std::vector<std::thread> builds;
  std::atomic<int> built = 0;
  for (int i = 0; i < 4; ++i)
    builds.emplace_back([&, i] {
      files::ZipFolderOptions options;
      options.cancelled = [&] {
        most = std::max(most.load(), thread_count());
        return false;
      };
      if (files::zip_folder(tree, home.path() / ("c" + std::to_string(i) + ".zip"), options)) ++built;
    });
  for (auto& t : builds) t.join();
  EXPECT_EQ(built, 4);
  EXPECT_LE(most.load(), before + 4);
  for (int i = 0; i < 4; ++i) expect_checks_out(home.path() / ("c" + std::to_string(i) + ".zip"));
}

}  // namespace
