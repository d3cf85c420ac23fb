// Received-backup storage: names and places, the merge into an archive (first delivery and later ones), the
// extraction into a folder, pruning, and what hostile or broken deltas cannot do.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <thread>
#include <tuple>

#include "backup/received.h"
#include "config/data_folders.h"
#include "temp_home.h"
#include "zip_build.h"
#include "zip_readback.h"

namespace fs = std::filesystem;
using namespace tessary;
using backup::DigestMap;
using backup::KeepSet;
using test::ZipBuildEntry;

namespace {

// Every file below `root` (links as their target text), by relative path.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = fs::relative(it->path(), root).string();
    if (it->is_symlink())
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file())
      out[rel] = test::read_file(it->path());
    else
      out[rel] = "<dir>";
  }
  return out;
}

std::vector<std::string> names_in(const fs::path& archive) {
  const auto back = test::read_back_zip(archive);
  EXPECT_TRUE(back.ok) << back.error;
  std::vector<std::string> out;
  for (const auto& e : back.entries) out.push_back(e.name);
  return out;
}

std::map<std::string, std::string> contents_of(const fs::path& archive) {
  const auto back = test::read_back_zip(archive);
  EXPECT_TRUE(back.ok) << back.error;
  std::map<std::string, std::string> out;
  for (const auto& e : back.entries) out[e.name] = e.data;
  return out;
}

// An entry as stored: compressed bytes, method, CRC, sizes, time and attributes.
struct RawEntry {
  std::string compressed;
  int method = 0;
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
  std::time_t mtime = 0;
  std::uint32_t attributes = 0;
  bool operator==(const RawEntry&) const = default;
};

std::map<std::string, RawEntry> raw_entries(const fs::path& archive) {
  std::map<std::string, RawEntry> out;
  int code = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &code);
  EXPECT_NE(za, nullptr);
  if (za == nullptr) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    RawEntry e;
    e.method = st.comp_method;
    e.crc = st.crc;
    e.size = st.size;
    e.mtime = st.mtime;
    zip_uint8_t opsys = 0;
    zip_file_get_external_attributes(za, static_cast<zip_uint64_t>(i), 0, &opsys, &e.attributes);
    zip_file_t* zf = zip_fopen_index(za, static_cast<zip_uint64_t>(i), ZIP_FL_COMPRESSED);
    char buffer[4096];
    for (zip_int64_t n; (n = zip_fread(zf, buffer, sizeof buffer)) > 0;)
      e.compressed.append(buffer, static_cast<std::size_t>(n));
    zip_fclose(zf);
    out[st.name] = e;
  }
  zip_discard(za);
  return out;
}

std::size_t temp_file_count() {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(config::data_dir() / "tmp", ec); it != fs::directory_iterator(); ++it) ++n;
  return n;
}

class BackupReceived : public ::testing::Test {
 protected:
  test::TempHome home;
  fs::path base = fs::canonical(home.path());
  fs::path archive = backup::received_archive_path("laptop", "Docs");
  fs::path folder = backup::received_folder_path("laptop", "Docs");
  int deltas = 0;

  // A delta in the temporary folder, as the receive endpoint stages it.
  fs::path delta(const std::vector<ZipBuildEntry>& entries) {
    const fs::path path = config::data_dir() / "tmp" / ("delta-" + std::to_string(deltas++) + ".zip");
    fs::create_directories(path.parent_path());
    EXPECT_TRUE(test::build_zip(path, entries));
    return path;
  }
  static DigestMap digests_of(const std::vector<ZipBuildEntry>& entries) {
    DigestMap out;
    for (const auto& e : entries) out[e.name] = test::sha256_hex(e.data);
    return out;
  }
  backup::ApplyCount apply(const std::vector<ZipBuildEntry>& entries, bool archive_form,
                           std::optional<KeepSet> keep = std::nullopt, std::optional<DigestMap> digests = {}) {
    const fs::path d = delta(entries);
    auto r = backup::apply_backup_delta(archive_form ? archive : folder, d, digests.value_or(digests_of(entries)),
                                        archive_form, keep);
    fs::remove(d);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text);
    return r ? *r : backup::ApplyCount{};
  }
};

}  // namespace

TEST(BackupReceivedNames, NamesPlacesAndRelativePaths) {
  test::TempHome home;
  const nlohmann::json text = "laptop", dots = "...", empty = "", number = 7;
  EXPECT_EQ(backup::backup_name_or_default(&text, "device"), "laptop");
  EXPECT_EQ(backup::backup_name_or_default(&dots, "device"), "device");
  EXPECT_EQ(backup::backup_name_or_default(&empty, "device"), "device");
  EXPECT_EQ(backup::backup_name_or_default(&number, "folder"), "folder");
  EXPECT_EQ(backup::backup_name_or_default(nullptr, "folder"), "folder");
  EXPECT_EQ(backup::backup_name_or_default(std::optional<std::string>(".."), "device"), "device");
  EXPECT_EQ(backup::backup_name_or_default(std::optional<std::string>(".a"), "device"), ".a");

  const fs::path root = config::data_dir() / "Backups";
  EXPECT_EQ(backup::received_archive_path("my pc", "a/b"), root / "my_pc" / "a_b.zip");
  EXPECT_EQ(backup::received_folder_path("my pc", "a/b"), root / "my_pc" / "a_b");

  EXPECT_EQ(backup::keep_set_from_json(nlohmann::json::parse(R"(["a\\b.txt", 3, "c", null])")),
            (KeepSet{"a/b.txt", "c"}));
  EXPECT_TRUE(backup::keep_set_from_json(nlohmann::json::array()).empty());

  const std::vector<std::pair<std::string, bool>> rels = {
      {"a.txt", true},
      {"Sub/a.txt", true},
      {"x..y.txt", true},
      {".hidden", true},
      {"", false},
      {"../x", false},
      {"a/../../x", false},
      {"a/./b", false},
      {"/etc/x", false},
      {"//evil/x", false},
      {"C:/Windows/x.dll", false},
      {"c:x", false},
      {"a//b", false},
      {"a/", false},
      {std::string("a\0b", 3), false},
      {"..", false},
  };
  for (const auto& [rel, valid] : rels) EXPECT_EQ(backup::valid_backup_rel(rel), valid) << rel;
}

TEST_F(BackupReceived, FirstDeliveryBecomesTheArchiveByteForByte) {
  const std::vector<ZipBuildEntry> entries = {{"a.txt", "alpha"}, {"Sub/b.bin", std::string(5000, 'b')}, {"c", "c"}};
  const fs::path d = delta(entries);
  const std::string bytes = test::read_file(d);
  auto r = backup::merge_delta_into_archive(archive, d, digests_of(entries));
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(r->applied, 3u);
  EXPECT_EQ(test::read_file(archive), bytes);
  EXPECT_FALSE(fs::exists(d));
}

TEST_F(BackupReceived, FirstDeliveryWithABadDigestIsBuiltFromTheOthers) {
  const std::vector<ZipBuildEntry> entries = {{"a.txt", "alpha"}, {"b.txt", "beta"}, {"c.txt", "gamma"}};
  DigestMap digests = digests_of(entries);
  digests["b.txt"] = test::sha256_hex("something else");
  const auto count = apply(entries, true, std::nullopt, digests);
  EXPECT_EQ(count.applied, 2u);
  EXPECT_EQ(count.skipped, 1u);
  EXPECT_EQ(names_in(archive), (std::vector<std::string>{"a.txt", "c.txt"}));

  // An upper-case digest never matches; with every digest failing the archive is not rewritten.
  const auto before = test::read_file(archive);
  digests = {{"a.txt", test::sha256_hex("new")}, {"d.txt", "X"}};
  for (auto& [k, v] : digests) v = v == "X" ? v : std::string(v.size(), 'A');
  EXPECT_EQ(apply({{"a.txt", "new"}, {"d.txt", "d"}}, true, std::nullopt, digests).applied, 0u);
  EXPECT_EQ(test::read_file(archive), before);
}

TEST_F(BackupReceived, LaterDeliveryCarriesOldEntriesOverUnchangedAndAppendsTheNewOnes) {
  apply({{"a.txt", std::string(3000, 'a')}, {"b.txt", "old b"}, {"c.jpg", "jpeg bytes", false}, {"d.txt", "d"}}, true);
  const auto before = raw_entries(archive);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // new entries get a later time than the old
  const auto count = apply({{"b.txt", "new b"}, {"e.txt", "e"}}, true);
  EXPECT_EQ(count.applied, 2u);
  EXPECT_EQ(names_in(archive), (std::vector<std::string>{"a.txt", "c.jpg", "d.txt", "b.txt", "e.txt"}));
  const auto after = raw_entries(archive);
  for (const char* carried : {"a.txt", "c.jpg", "d.txt"}) EXPECT_EQ(after.at(carried), before.at(carried)) << carried;
  EXPECT_EQ(contents_of(archive)["b.txt"], "new b");
  // Added entries: deflated unless already compressed, mode 0644.
  const auto back = test::read_back_zip(archive);
  for (const auto& e : back.entries)
    if (e.name == "e.txt") EXPECT_EQ(e.mode, 0100644u);
  EXPECT_EQ(temp_file_count(), 0u);  // staging files are gone
}

TEST_F(BackupReceived, RepeatedNamesKeepTheLastEntryOnly) {
  // libzip writes no repeated names; a same-length name is patched into one afterwards.
  const fs::path d = delta({{"a.txt", "first"}, {"b.txt", "second"}, {"c.txt", "third"}});
  ASSERT_EQ(test::patch_bytes(d, "b.txt", "a.txt"), 2);
  for (const bool archive_form : {true, false}) {
    SCOPED_TRACE(archive_form);
    const fs::path copy = config::data_dir() / "tmp" / "dup.zip";
    fs::copy_file(d, copy, fs::copy_options::overwrite_existing);
    auto r = backup::apply_backup_delta(archive_form ? archive : folder, copy, {}, archive_form, std::nullopt);
    fs::remove(copy);
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(r->applied, 2u);
    EXPECT_EQ(r->skipped, 1u);
    if (archive_form) {
      EXPECT_EQ(names_in(archive), (std::vector<std::string>{"a.txt", "c.txt"}));
      EXPECT_EQ(contents_of(archive)["a.txt"], "second");
    } else {
      EXPECT_EQ(test::read_file(folder / "a.txt"), "second");
    }
  }
}

// Names that lead elsewhere, in both forms: nothing outside the backup changes, and the good entry still lands.
TEST_F(BackupReceived, HostileNamesNeverWriteOutsideTheBackup) {
  const fs::path outside = base / "outside";
  fs::create_directories(outside);
  test::write_file(outside / "x", "untouched");
  test::write_file(outside / "x.dll", "untouched dll");

  fs::create_directories(folder);
  fs::create_symlink(outside, folder / "link");  // a folder of the backup that is really a link elsewhere
  const std::vector<ZipBuildEntry> entries = {
      {"../x", "evil"},   {"a/../../x", "evil"},        {"/etc/x", "evil"}, {"\\\\evil\\x", "evil"},
      {"link/x", "evil"}, {"C:/Windows/x.dll", "evil"}, {"ok.txt", "good"}, {"deep/ok.txt", "good"},
  };
  const auto before = snapshot(base);
  const auto in_folder = apply(entries, false);
  EXPECT_EQ(in_folder.applied, 2u);
  EXPECT_EQ(in_folder.skipped, 6u);
  auto after = snapshot(base);
  const std::string rel = fs::relative(folder, base).string();
  EXPECT_EQ(after.erase(rel + "/ok.txt"), 1u);
  EXPECT_EQ(after.erase(rel + "/deep/ok.txt"), 1u);
  EXPECT_EQ(after.erase(rel + "/deep"), 1u);
  for (auto it = after.begin(); it != after.end();)
    it = it->first.starts_with("home/.tessary/") && !it->first.starts_with("home/.tessary/Backups") ? after.erase(it)
                                                                                                    : std::next(it);
  auto expected = before;
  for (auto it = expected.begin(); it != expected.end();)
    it = it->first.starts_with("home/.tessary/") && !it->first.starts_with("home/.tessary/Backups") ? expected.erase(it)
                                                                                                    : std::next(it);
  EXPECT_EQ(after, expected);

  // In an archive the link is only a name; every other hostile name stays out.
  const auto in_archive = apply(entries, true);
  EXPECT_EQ(names_in(archive), (std::vector<std::string>{"link/x", "ok.txt", "deep/ok.txt"}));
  EXPECT_EQ(in_archive.skipped, 5u);
  EXPECT_EQ(test::read_file(outside / "x"), "untouched");

  // An archive path that is a link to a file elsewhere is refused, and the file there stays as it was.
  const fs::path other = backup::received_archive_path("laptop", "Other");
  fs::create_symlink(outside / "x", other);
  const fs::path d = delta({{"a.txt", "a"}});
  auto r = backup::apply_backup_delta(other, d, {}, true, std::nullopt);
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(test::read_file(outside / "x"), "untouched");
  EXPECT_TRUE(fs::is_symlink(other));
}

TEST_F(BackupReceived, BrokenEntriesFailTheApplyAndLeaveNoFile) {
  // A stored entry whose bytes were changed after the fact: the CRC no longer matches.
  const fs::path crc = delta({{"a.txt", "original content", false}});
  ASSERT_EQ(test::patch_bytes(crc, "original content", "tampered content"), 1);
  // A deflated entry that inflates beyond its declared size (the size fields patched down).
  const std::string big(100000, 'z');
  const fs::path bomb = delta({{"b.txt", big}});
  const std::string declared("\xa0\x86\x01\x00", 4), smaller("\x10\x00\x00\x00", 4);
  ASSERT_GE(test::patch_bytes(bomb, declared, smaller), 2);

  for (const fs::path& d : {crc, bomb}) {
    for (const bool archive_form : {true, false}) {
      SCOPED_TRACE(d.filename().string() + (archive_form ? " archive" : " folder"));
      auto r = backup::apply_backup_delta(archive_form ? archive : folder, d, {}, archive_form, std::nullopt);
      EXPECT_FALSE(r.has_value());
      EXPECT_FALSE(fs::exists(archive));
      EXPECT_TRUE(snapshot(folder).empty());
    }
  }
  EXPECT_EQ(temp_file_count(), 2u);  // the two deltas themselves, no staging file
}

TEST_F(BackupReceived, AnUnreadableArchiveIsNeverReplaced) {
  fs::create_directories(archive.parent_path());
  test::write_file(archive, "not a zip, but maybe someone's data");
  const fs::path d = delta({{"a.txt", "a"}});
  auto r = backup::apply_backup_delta(archive, d, {}, true, KeepSet{});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text.find("existing archive cannot be read"), std::string::npos) << r.error().text;
  EXPECT_EQ(test::read_file(archive), "not a zip, but maybe someone's data");
  auto staged = backup::upsert_archive_entries(archive, {{"a.txt", d}});
  EXPECT_FALSE(staged.has_value());
  EXPECT_EQ(test::read_file(archive), "not a zip, but maybe someone's data");
}

TEST_F(BackupReceived, FolderFormReplacesFilesThroughAPartFileAndKeepsOldOnes) {
  apply({{"Sub/a.txt", "v1"}, {"keep.txt", "k"}}, false);
  const auto count = apply({{"Sub/a.txt", "v2"}, {"empty/", ""}}, false);
  EXPECT_EQ(count.applied, 1u);
  EXPECT_EQ(snapshot(folder),
            (std::map<std::string, std::string>{{"Sub", "<dir>"}, {"Sub/a.txt", "v2"}, {"keep.txt", "k"}}));
  // A delta without file entries still makes the folder, count 0.
  const fs::path other = backup::received_folder_path("laptop", "Other");
  const fs::path d = delta({});
  auto r = backup::apply_backup_delta(other, d, {}, false, std::nullopt);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->applied, 0u);
  EXPECT_TRUE(fs::is_directory(other));
}

TEST_F(BackupReceived, PruneWithAnEmptyKeepSetRemovesEveryFileOfTheBackup) {
  apply({{"a.txt", "a"}, {"Sub/b.txt", "b"}}, true);
  apply({{"c.txt", "c"}}, true, KeepSet{});
  const auto back = test::read_back_zip(archive);
  EXPECT_TRUE(back.ok) << back.error;
  EXPECT_TRUE(back.entries.empty());

  apply({{"a.txt", "a"}, {"Sub/b.txt", "b"}}, false);
  apply({{"c.txt", "c"}}, false, KeepSet{});
  EXPECT_EQ(snapshot(folder), (std::map<std::string, std::string>{{"Sub", "<dir>"}}));  // folders stay

  // A keep set that lists one of two: only the other goes.
  apply({{"Sub/a.txt", "a"}, {"Sub/b.txt", "b"}}, true);
  EXPECT_EQ(backup::prune_archive(archive, KeepSet{"Sub/a.txt"}).value(), 1u);
  EXPECT_EQ(names_in(archive), (std::vector<std::string>{"Sub/a.txt"}));
}

TEST_F(BackupReceived, PruneLeavesAloneWhatDeliveriesDidNotMake) {
  // A folder and an archive that were there before any delivery, at the very paths a delivery uses.
  fs::create_directories(folder);
  test::write_file(folder / "mine.txt", "the user's own");
  fs::create_symlink(base, folder / "up");
  fs::create_directories(archive.parent_path());
  ASSERT_TRUE(test::build_zip(archive, {{"theirs.txt", "an unrelated archive"}}));

  EXPECT_EQ(apply({{"new.txt", "n"}}, false, KeepSet{}).applied, 1u);
  EXPECT_EQ(test::read_file(folder / "mine.txt"), "the user's own");
  EXPECT_TRUE(fs::exists(folder / "new.txt"));
  EXPECT_EQ(backup::prune_directory(folder, KeepSet{}).value(), 0u);

  apply({{"new.txt", "n"}}, true, KeepSet{});
  EXPECT_EQ(backup::prune_archive(archive, KeepSet{}).value(), 0u);
  EXPECT_EQ(names_in(archive), (std::vector<std::string>{"theirs.txt", "new.txt"}));

  // A folder a delivery made is pruned; a link to a folder in it is neither entered nor removed.
  const fs::path made = backup::received_folder_path("laptop", "Made");
  const fs::path d = delta({{"a.txt", "a"}});
  ASSERT_TRUE(backup::apply_backup_delta(made, d, {}, false, std::nullopt).has_value());
  fs::create_symlink(base, made / "up");
  EXPECT_EQ(backup::prune_directory(made, KeepSet{}).value(), 1u);
  EXPECT_TRUE(fs::is_symlink(made / "up"));
  EXPECT_EQ(test::read_file(folder / "mine.txt"), "the user's own");
}

TEST_F(BackupReceived, ConcurrentAppliesToOneArchiveKeepEveryEntry) {
  apply({{"base.txt", "base"}}, true);
  std::vector<std::thread> threads;
  std::vector<fs::path> paths;
  for (int i = 0; i < 8; ++i) paths.push_back(delta({{"f" + std::to_string(i) + ".txt", std::string(20000 + i, 'x')}}));
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      auto r = backup::apply_backup_delta(archive, paths[i], {}, true, std::nullopt);
      if (!r || r->applied != 1) ++failures;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto names = names_in(archive);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"base.txt", "f0.txt", "f1.txt", "f2.txt", "f3.txt", "f4.txt", "f5.txt",
                                             "f6.txt", "f7.txt"}));
  const auto back = test::read_back_zip(archive);
  for (const auto& e : back.entries)
    if (e.name != "base.txt") EXPECT_EQ(e.data.size(), 20000u + (e.name[1] - '0'));
}

// The process is killed at points all through a rewrite of a large archive: the archive is always the old one.
TEST_F(BackupReceived, KilledDuringARewriteLeavesThePreviousArchive) {
  std::mt19937 random(7);
  std::string noise(24u << 20, '\0');
  for (auto& c : noise) c = static_cast<char>(random());
  apply({{"big.bin", noise, false}}, true);
  const std::string before = test::read_file(archive);
  const fs::path d = delta({{"more.bin", noise.substr(0, 8u << 20), false}});

  int killed = 0;
  for (int delay_ms : {0, 5, 20, 60, 150}) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto r = backup::upsert_archive_entries(archive, {{"more.bin", d}});
      ::_exit(r ? 0 : 1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFEXITED(status)) break;  // finished before the kill: later delays would too
    ++killed;
    EXPECT_EQ(test::read_file(archive), before) << "killed after " << delay_ms << " ms";
  }
  EXPECT_GT(killed, 1);
  // The next rewrite starts afresh over whatever the killed one left.
  auto r = backup::upsert_archive_entries(archive, {{"more.bin", d}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(names_in(archive), (std::vector<std::string>{"big.bin", "more.bin"}));
}

TEST_F(BackupReceived, LooseFilesAndListing) {
  fs::create_directories(config::data_dir() / "tmp");
  const fs::path one = config::data_dir() / "tmp" / "one", two = config::data_dir() / "tmp" / "two";
  test::write_file(one, "1");
  test::write_file(two, "2");
  EXPECT_EQ(backup::upsert_archive_entries(archive, {}).value(), 0u);
  EXPECT_FALSE(fs::exists(archive));
  EXPECT_EQ(backup::upsert_archive_entries(archive, {{"a/x.txt", one}, {"a/x.txt", two}}).value(), 1u);
  EXPECT_EQ(contents_of(archive), (std::map<std::string, std::string>{{"a/x.txt", "2"}}));

  EXPECT_EQ(backup::store_files_in_folder(folder, {{"a/x.txt", one}, {"../y", two}}), 1u);
  fs::create_symlink(one, folder / "link");
  test::write_file(folder / "b" / "c" / "d.txt", "dd");
  auto listed = backup::list_backup_folder(folder);
  std::map<std::string, std::uint64_t> sizes;
  for (const auto& f : listed) sizes[f.rel] = f.size;
  EXPECT_EQ(sizes, (std::map<std::string, std::uint64_t>{{"a/x.txt", 1}, {"b/c/d.txt", 2}}));
  EXPECT_TRUE(backup::list_backup_folder(archive).empty());
}

namespace {

// The soft descriptor limit lowered to `spare` above the descriptors open now, until restore() or, should an
// assertion end the test early, the end of the scope.
class TightDescriptorLimit {
 public:
  explicit TightDescriptorLimit(std::size_t spare) {
    std::size_t open_now = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++open_now;
    if (::getrlimit(RLIMIT_NOFILE, &before_) != 0) return;
    rlimit tight = before_;
    tight.rlim_cur = open_now + spare;
    lowered_ = ::setrlimit(RLIMIT_NOFILE, &tight) == 0;
  }
  ~TightDescriptorLimit() { restore(); }
  TightDescriptorLimit(const TightDescriptorLimit&) = delete;
  TightDescriptorLimit& operator=(const TightDescriptorLimit&) = delete;

  bool lowered() const { return lowered_; }
  // Whether the limit is back as it was.
  bool restore() {
    if (lowered_) lowered_ = ::setrlimit(RLIMIT_NOFILE, &before_) != 0;
    return !lowered_;
  }

 private:
  rlimit before_{};
  bool lowered_ = false;
};

}  // namespace

TEST_F(BackupReceived, ListingManySubfoldersNeedsFewDescriptors) {
  // More subfolders side by side than descriptors left: each is opened in its turn, never all at once.
  for (int i = 0; i < 200; ++i) test::write_file(folder / ("sub" + std::to_string(i)) / "deep" / "f.txt", "x");
  TightDescriptorLimit limit(24);
  ASSERT_TRUE(limit.lowered());
  std::size_t files = 0;
  backup::for_each_backup_file(folder, [&](std::string_view rel, std::uint64_t size) {
    files += rel.ends_with("/deep/f.txt") && size == 1 ? 1 : 0;
  });
  ASSERT_TRUE(limit.restore());
  EXPECT_EQ(files, 200u);
}

TEST_F(BackupReceived, LargeFirstDeliveryIsCheckedWholeInRunsSideBySide) {
  // Enough content for several runs of the check; each file carries a marker that can be damaged in place.
  std::mt19937 random(11);
  std::vector<ZipBuildEntry> entries;
  for (int i = 0; i < 24; ++i) {
    std::string data(1u << 20, '\0');
    for (auto& c : data) c = static_cast<char>(random());
    const std::string marker = fmt::format("<<marker {:02}>>", i);
    data.replace(data.size() / 2, marker.size(), marker);
    entries.push_back({fmt::format("big/f{:02}.bin", i), data, false});
  }
  ASSERT_GT(24u << 20, 2 * backup::VERIFY_RUN_BYTES);
  int target = 0;
  auto next_archive = [&] { return backup::received_archive_path("laptop", "Runs" + std::to_string(target++)); };

  // Every entry passes: the delta becomes the archive as it is.
  {
    const fs::path d = delta(entries), to = next_archive();
    const std::string bytes = test::read_file(d);
    auto r = backup::merge_delta_into_archive(to, d, digests_of(entries));
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(r->applied, 24u);
    EXPECT_EQ(test::read_file(to), bytes);
  }
  // One digest that differs, in the first, a middle or the last run: the archive is built from the others.
  for (const int bad : {0, 11, 23}) {
    DigestMap digests = digests_of(entries);
    const std::string name = entries[static_cast<std::size_t>(bad)].name;
    digests[name] = test::sha256_hex("other");
    const fs::path d = delta(entries), to = next_archive();
    auto r = backup::merge_delta_into_archive(to, d, digests);
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(r->applied, 23u) << bad;
    EXPECT_EQ(r->skipped, 1u) << bad;
    const auto names = names_in(to);
    EXPECT_EQ(names.size(), 23u);
    EXPECT_EQ(std::find(names.begin(), names.end(), name), names.end()) << bad;
  }
  // Bytes damaged in one entry of a later run (its CRC no longer holds): nothing is stored.
  {
    const fs::path d = delta(entries), to = next_archive();
    ASSERT_EQ(test::patch_bytes(d, "<<marker 17>>", "<<marker 71>>"), 1);
    auto r = backup::merge_delta_into_archive(to, d, digests_of(entries));
    EXPECT_FALSE(r.has_value());
    EXPECT_FALSE(fs::exists(to));
  }
}

TEST_F(BackupReceived, PruneNeedsFewDescriptorsHoweverWideOrDeep) {
  ASSERT_EQ(apply({{"keep.txt", "k"}}, false).applied, 1u);
  KeepSet keep{"keep.txt"};
  std::size_t doomed = 0;
  auto add = [&](const std::string& dir) {
    test::write_file(folder / dir / "kept.txt", "k");
    test::write_file(folder / dir / "gone.txt", "g");
    keep.insert(dir + "/kept.txt");
    ++doomed;
  };
  // More folders side by side than descriptors left, and a chain far deeper than the folders the walk keeps
  // open, with folders side by side at its bottom.
  for (int i = 0; i < 200; ++i) add("wide" + std::to_string(i));
  std::string deep = "deep";
  for (std::size_t i = 0; i < 3 * backup::PRUNE_HELD_FOLDERS; ++i) {
    deep += "/d" + std::to_string(i);
    if (i % 5 == 0) add(deep);
  }
  add(deep + "/x");
  add(deep + "/y");

  TightDescriptorLimit limit(24);
  ASSERT_TRUE(limit.lowered());
  const auto removed = backup::prune_directory(folder, keep);
  ASSERT_TRUE(limit.restore());

  ASSERT_TRUE(removed.has_value()) << removed.error();
  EXPECT_EQ(*removed, doomed);
  std::size_t kept = 0, gone = 0;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    kept += e.path().filename() == "kept.txt" ? 1 : 0;
    gone += e.path().filename() == "gone.txt" ? 1 : 0;
  }
  EXPECT_EQ(kept, doomed);
  EXPECT_EQ(gone, 0u);
  EXPECT_TRUE(fs::exists(folder / "keep.txt"));
}

// A file that became a folder at the source, or a folder that became a file, replaces what the backup held there,
// in whichever direction and however deep the folder's content went.
TEST_F(BackupReceived, FolderFormTurnsAFileIntoAFolderAndBack) {
  using Files = std::map<std::string, std::string>;
  struct Step {
    std::vector<ZipBuildEntry> delivery;
    Files expected;
  };
  const std::vector<Step> steps = {
      {{{"x", "a file"}, {"keep.txt", "k"}}, {{"x", "a file"}, {"keep.txt", "k"}}},
      {{{"x/y.txt", "now a folder"}, {"x/deep/z.txt", "z"}},
       {{"x", "<dir>"}, {"x/y.txt", "now a folder"}, {"x/deep", "<dir>"}, {"x/deep/z.txt", "z"}, {"keep.txt", "k"}}},
      {{{"x", "a file again"}}, {{"x", "a file again"}, {"keep.txt", "k"}}},
      {{{"x/y.txt", "and back"}}, {{"x", "<dir>"}, {"x/y.txt", "and back"}, {"keep.txt", "k"}}},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const auto count = apply(steps[i].delivery, false);
    EXPECT_EQ(count.applied, steps[i].delivery.size());
    EXPECT_EQ(snapshot(folder), steps[i].expected);
  }
  // A link in the way stays what it was: the entry below it is refused.
  const fs::path outside = base / "outside";
  fs::create_directories(outside);
  fs::create_symlink(outside, folder / "lnk");
  const auto count = apply({{"lnk/a.txt", "evil"}, {"ok.txt", "ok"}}, false);
  EXPECT_EQ(count.applied, 1u);
  EXPECT_TRUE(fs::is_symlink(folder / "lnk"));
  EXPECT_TRUE(fs::is_empty(outside));
}

// The archive form follows the same turns: a file that became a folder (or back) leaves no entry of the old
// kind in the way, so that the archive unpacks as the source stood, with pruning off as well. Both writers: our
// own, and libzip's for an archive of another shape (a comment).
TEST_F(BackupReceived, ArchiveFormTurnsAFileIntoAFolderAndBack) {
  using Files = std::map<std::string, std::string>;
  struct Step {
    std::vector<ZipBuildEntry> delivery;
    Files expected;
  };
  const std::vector<Step> steps = {
      {{{"x", "a file"}, {"keep.txt", "k"}, {"xy", "beside"}}, {{"x", "a file"}, {"keep.txt", "k"}, {"xy", "beside"}}},
      {{{"x/y.txt", "now a folder"}, {"x/deep/z.txt", "z"}},
       {{"x/y.txt", "now a folder"}, {"x/deep/z.txt", "z"}, {"keep.txt", "k"}, {"xy", "beside"}}},
      {{{"x", "a file again"}}, {{"x", "a file again"}, {"keep.txt", "k"}, {"xy", "beside"}}},
      {{{"x/y.txt", "and back"}}, {{"x/y.txt", "and back"}, {"keep.txt", "k"}, {"xy", "beside"}}},
  };
  for (const bool commented : {false, true}) {
    SCOPED_TRACE(commented ? "libzip's writer" : "our writer");
    fs::remove(archive);
    for (std::size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE(i);
      if (commented && fs::exists(archive)) {
        std::string bytes = test::read_file(archive);
        bytes[bytes.size() - 2] = 1;
        test::write_file(archive, bytes + "c");
      }
      const auto count = apply(steps[i].delivery, true);
      EXPECT_EQ(count.applied, steps[i].delivery.size());
      EXPECT_EQ(contents_of(archive), steps[i].expected);
    }
  }
}

// Any name a file system allows (up to 255 bytes) is stored, in the top folder and below, beside files of
// ordinary names; no part file is left behind.
TEST_F(BackupReceived, FolderFormStoresTheLongestNamesAFileSystemAllows) {
  const std::string n234(230, 'a'), n255(251, 'b');
  const std::vector<ZipBuildEntry> entries = {
      {n234 + ".txt", "234"}, {n255 + ".txt", "255"}, {"Sub/" + n255 + ".txt", "deep 255"}, {"short.txt", "s"}};
  const auto count = apply(entries, false);
  EXPECT_EQ(count.applied, 4u);
  EXPECT_EQ(snapshot(folder), (std::map<std::string, std::string>{{n234 + ".txt", "234"},
                                                                  {n255 + ".txt", "255"},
                                                                  {"Sub", "<dir>"},
                                                                  {"Sub/" + n255 + ".txt", "deep 255"},
                                                                  {"short.txt", "s"}}));
  // And again over what is there now.
  EXPECT_EQ(apply({{n255 + ".txt", "255 v2"}}, false).applied, 1u);
  EXPECT_EQ(test::read_file(folder / (n255 + ".txt")), "255 v2");
  EXPECT_EQ(snapshot(folder).size(), 5u);
}

namespace {

// Whether every block of the file has its place on disk (none waits for delayed allocation, which only a flush
// or the kernel's writeback later gives it); none when the file system cannot say.
std::optional<bool> blocks_on_disk(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  constexpr std::uint32_t MAX_EXTENTS = 64;
  alignas(struct fiemap) unsigned char buffer[sizeof(struct fiemap) + MAX_EXTENTS * sizeof(struct fiemap_extent)] = {};
  auto* map = reinterpret_cast<struct fiemap*>(buffer);
  map->fm_length = FIEMAP_MAX_OFFSET;
  map->fm_extent_count = MAX_EXTENTS;
  const int rc = ::ioctl(fd, FS_IOC_FIEMAP, map);
  ::close(fd);
  if (rc != 0) return std::nullopt;
  if (map->fm_mapped_extents == 0) return false;
  for (std::uint32_t i = 0; i < map->fm_mapped_extents && i < MAX_EXTENTS; ++i)
    if ((map->fm_extents[i].fe_flags & (FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_UNKNOWN)) != 0) return false;
  return true;
}

}  // namespace

// A stored file is on disk before it takes its name, so a power loss never leaves an empty or missing file
// behind a delivery the sender was told had arrived.
TEST_F(BackupReceived, FolderFormFlushesEachFileBeforeItTakesItsPlace) {
  std::mt19937 random(5);
  std::string noise(1u << 20, '\0');
  for (auto& c : noise) c = static_cast<char>(random());
  fs::create_directories(folder);
  test::write_file(folder / "probe", noise);
  const auto unflushed = blocks_on_disk(folder / "probe");
  if (!unflushed || *unflushed) GTEST_SKIP() << "this file system does not show unflushed blocks";

  apply({{"a.bin", noise, false}, {"Sub/b.bin", noise}}, false);
  EXPECT_EQ(blocks_on_disk(folder / "a.bin"), true);
  EXPECT_EQ(blocks_on_disk(folder / "Sub" / "b.bin"), true);
  // Loose files stored in the folder form, too.
  const fs::path loose = config::data_dir() / "tmp" / "loose";
  test::write_file(loose, noise);
  EXPECT_EQ(backup::store_files_in_folder(folder, {{"c.bin", loose}}), 1u);
  EXPECT_EQ(blocks_on_disk(folder / "c.bin"), true);
}

// Entries whose attributes make them a symbolic link or a FIFO are never stored, in either form and on either
// path of the archive form; what would go through such a link is an ordinary entry of its own.
TEST_F(BackupReceived, EntriesThatAreNeitherFilesNorFoldersAreNeverStored) {
  const std::vector<ZipBuildEntry> entries = {
      {"lnk", "/etc", false, 0120777}, {"lnk/passwd", "evil"}, {"fifo", "", false, 010644}, {"ok.txt", "good"}};
  for (const bool first : {true, false}) {
    SCOPED_TRACE(first ? "first delivery" : "later delivery");
    fs::remove(archive);
    if (!first) apply({{"old.txt", "old"}}, true);
    const auto count = apply(entries, true);
    EXPECT_EQ(count.applied, 2u);
    EXPECT_EQ(count.skipped, 2u);
    const auto raw = raw_entries(archive);
    std::vector<std::string> names;
    for (const auto& [name, e] : raw) {
      names.push_back(name);
      EXPECT_EQ((e.attributes >> 16) & S_IFMT, static_cast<std::uint32_t>(S_IFREG)) << name;
    }
    std::vector<std::string> expected = {"lnk/passwd", "ok.txt"};
    if (!first) expected.push_back("old.txt");  // by name
    EXPECT_EQ(names, expected);
  }
  const auto count = apply(entries, false);
  EXPECT_EQ(count.applied, 2u);
  EXPECT_EQ(count.skipped, 2u);
  EXPECT_EQ(snapshot(folder),
            (std::map<std::string, std::string>{{"lnk", "<dir>"}, {"lnk/passwd", "evil"}, {"ok.txt", "good"}}));
}

namespace {

// Runs `body` in a child process whose data folder (temporary files and Backups) is a small file system of its
// own; what the child wrote to its pipe, or none when no such file system can be had here.
std::optional<std::string> on_small_file_system(const fs::path& data_dir, const char* options,
                                                const std::function<std::string()>& body) {
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    ::close(out[0]);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", data_dir.c_str(), "tmpfs", 0, options) != 0)
      ::_exit(77);
    const std::string said = body();
    (void)!::write(out[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string said;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return said;
}

}  // namespace

// A delta that declares more than the disk holds is refused before anything is written, with the old backup as
// it was; an entry of the archive form costs the disk what the sender sent, not what it inflates to.
TEST_F(BackupReceived, DeclaredSizesBeyondTheFreeSpaceAreRefusedBeforeAnythingIsWritten) {
  // 64 MiB of zeros deflate to about 64 KiB: room for the archive, not for the file.
  const fs::path bomb = base / "bomb.zip";
  ASSERT_TRUE(test::build_zip(bomb, {{"zeros.bin", std::string(64u << 20, '\0')}}));
  const fs::path many = base / "many.zip";
  std::vector<ZipBuildEntry> empty_files;
  for (int i = 0; i < 400; ++i) empty_files.push_back({fmt::format("e{:03}", i), ""});
  ASSERT_TRUE(test::build_zip(many, empty_files));
  fs::create_directories(config::data_dir());

  const auto said = on_small_file_system(config::data_dir(), "size=8m,nr_inodes=200", [&] {
    std::string out;
    const fs::path tmp = config::data_dir() / "tmp";
    fs::create_directories(tmp);
    const fs::path small = tmp / "small";
    test::write_file(small, "old");
    if (!backup::upsert_archive_entries(archive, {{"old.txt", small}})) return std::string("no first archive");
    const std::string before = test::read_file(archive);
    auto report = [&](const char* what, const backup::ApplyResult& r) {
      out += fmt::format("{}: {}\n", what, r ? fmt::format("applied {}", r->applied) : r.error().text);
    };
    for (const auto& [what, from, archive_form] :
         {std::tuple{"archive", bomb, true}, std::tuple{"folder", bomb, false}, std::tuple{"files", many, false}}) {
      const fs::path d = tmp / "delta";
      fs::copy_file(from, d, fs::copy_options::overwrite_existing);
      report(what, backup::apply_backup_delta(archive_form ? archive : folder, d, {}, archive_form, std::nullopt));
      fs::remove(d);
    }
    std::error_code ec;
    std::size_t left = 0;
    for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator(); ++it) ++left;
    out += fmt::format("left in folder: {}\n", left);
    out += fmt::format("temporary files: {}\n", temp_file_count());
    const auto sizes = raw_entries(archive);
    out += fmt::format("archive: {}\n", sizes.contains("zeros.bin") ? sizes.at("zeros.bin").size : 0);
    return out;
  });
  if (!said) GTEST_SKIP() << "no file system of its own can be mounted here";
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < said->size();) {
    const std::size_t end = said->find('\n', at);
    lines.push_back(said->substr(at, end - at));
    at = end == std::string::npos ? said->size() : end + 1;
  }
  ASSERT_EQ(lines.size(), 6u) << *said;
  EXPECT_EQ(lines[0], "archive: applied 1");
  EXPECT_TRUE(lines[1].starts_with("folder: not enough free space: 67108864 bytes needed, ")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("files: not enough free space: 400 files needed, room for ")) << lines[2];
  EXPECT_EQ(lines[3], "left in folder: 0");
  EXPECT_EQ(lines[4], "temporary files: 1");  // only the file staged for the first archive
  EXPECT_EQ(lines[5], "archive: 67108864");
}

namespace {

// Where the directory of an archive without zip64 records or comment begins: the bytes before it are the
// entries.
std::uint64_t directory_offset(const std::string& bytes) {
  if (bytes.size() < 22) return 0;
  const auto* end = reinterpret_cast<const unsigned char*>(bytes.data() + bytes.size() - 22);
  return end[16] | (end[17] << 8) | (end[18] << 16) | (static_cast<std::uint64_t>(end[19]) << 24);
}

// What unzip says of the archive: its check of every entry (CRCs included), how many entries it lists and how
// many of them are regular files.
std::string unzip_says(const fs::path& archive) {
  return test::command_output("unzip -tqq '" + archive.string() + "' && zipinfo -1 '" + archive.string() +
                              "' | wc -l && zipinfo '" + archive.string() + "' | grep -c '^-'");
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(random());
  return s;
}

}  // namespace

// An update adds the delivered entries (or loose files) after the archive's old bytes, which stay as they were, and
// writes a new directory; every reader (libzip, Python's zipfile, unzip) reads each result whole, names in UTF-8
// included.
TEST_F(BackupReceived, UpdatesAppendAfterTheOldBytesAndReadBackInEveryReader) {
  using Files = std::map<std::string, std::string>;
  struct Step {
    const char* what;
    std::vector<ZipBuildEntry> delivery;
    std::optional<KeepSet> keep;
    Files expected;
    bool appends;  // the old archive's entries are the new one's first bytes
  };
  const std::string big = random_bytes(200000, 1);
  const std::vector<Step> steps = {
      {"first delivery",
       {{"a.txt", "alpha"}, {"Sub/b.bin", big, false}, {"c.txt", std::string(3000, 'c')}},
       std::nullopt,
       {{"a.txt", "alpha"}, {"Sub/b.bin", big}, {"c.txt", std::string(3000, 'c')}},
       false},
      {"replace and add",
       {{"a.txt", "alpha 2"}, {"Süd/ö.txt", "umlaut"}, {"d.jpg", "jpeg", false}},
       std::nullopt,
       {{"a.txt", "alpha 2"},
        {"Sub/b.bin", big},
        {"c.txt", std::string(3000, 'c')},
        {"Süd/ö.txt", "umlaut"},
        {"d.jpg", "jpeg"}},
       true},
      {"replace with a keep set",
       {{"c.txt", "c 2"}},
       KeepSet{"a.txt", "Sub/b.bin", "c.txt", "Süd/ö.txt"},
       {{"a.txt", "alpha 2"}, {"Sub/b.bin", big}, {"c.txt", "c 2"}, {"Süd/ö.txt", "umlaut"}},
       true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const std::string before = fs::exists(archive) ? test::read_file(archive) : "";
    const auto count = apply(step.delivery, true, step.keep);
    EXPECT_EQ(count.applied, step.delivery.size());
    EXPECT_EQ(contents_of(archive), step.expected);
    const auto raw = raw_entries(archive);
    EXPECT_EQ(raw.size(), step.expected.size());
    for (const auto& [name, e] : raw) {
      EXPECT_EQ(e.size, step.expected.at(name).size()) << name;
      EXPECT_EQ((e.attributes >> 16) & S_IFMT, static_cast<std::uint32_t>(S_IFREG)) << name;
    }
    EXPECT_EQ(unzip_says(archive), fmt::format("{}\n{}\n", step.expected.size(), step.expected.size()));
    // Added entries: mode 0644 of their own.
    for (const auto& e : test::read_back_zip(archive).entries) {
      if (step.appends && std::any_of(step.delivery.begin(), step.delivery.end(),
                                      [&](const ZipBuildEntry& d) { return d.name == e.name; })) {
        EXPECT_EQ(e.mode, 0100644u) << e.name;
      }
    }
    if (step.appends) {
      const std::string after = test::read_file(archive);
      const std::uint64_t entries = directory_offset(before);
      ASSERT_GT(entries, 0u);
      EXPECT_EQ(after.compare(0, entries, before, 0, entries), 0) << "the old entries were rewritten";
    }
  }
  // Loose files are compressed as they are added (Deflate, or stored when already compressed), after the old
  // bytes too.
  const fs::path tmp = config::data_dir() / "tmp";
  test::write_file(tmp / "one", std::string(50000, 'x') + "end");
  test::write_file(tmp / "two", "already compressed");
  const std::string before = test::read_file(archive);
  ASSERT_EQ(backup::upsert_archive_entries(archive, {{"ä/one.txt", tmp / "one"}, {"two.jpg", tmp / "two"}}).value(),
            2u);
  const auto files = contents_of(archive);
  EXPECT_EQ(files.size(), 6u);
  EXPECT_EQ(files.at("ä/one.txt"), std::string(50000, 'x') + "end");
  EXPECT_EQ(files.at("two.jpg"), "already compressed");
  const auto raw = raw_entries(archive);
  EXPECT_EQ(raw.at("ä/one.txt").method, ZIP_CM_DEFLATE);
  EXPECT_LT(raw.at("ä/one.txt").compressed.size(), 1000u);
  EXPECT_EQ(raw.at("two.jpg").method, ZIP_CM_STORE);
  EXPECT_EQ(unzip_says(archive), "6\n6\n");
  EXPECT_EQ(test::read_file(archive).compare(0, directory_offset(before), before, 0, directory_offset(before)), 0);
  EXPECT_FALSE(fs::exists(fs::path(archive).replace_extension("ziptmp")));
}

// Replacing a large entry again and again leaves dead bytes behind it; once they outweigh the live ones the
// archive is written compactly, so it never grows beyond about twice what it holds. Pruning compacts too.
TEST_F(BackupReceived, RepeatedReplacementKeepsTheArchiveWithinTwiceItsLiveSize) {
  const std::vector<ZipBuildEntry> small = {{"a.txt", "alpha"}, {"Sub/b.txt", std::string(2000, 'b')}};
  apply(small, true);
  std::uintmax_t largest = 0;
  for (unsigned round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    const std::string big = random_bytes(1u << 20, round);
    apply({{"big.bin", big, false}}, true);
    const auto size = fs::file_size(archive);
    largest = std::max(largest, size);
    EXPECT_LT(size, 2 * (big.size() + 8192)) << "the archive grows with every replacement";
    const auto raw = raw_entries(archive);
    ASSERT_EQ(raw.size(), 3u);
    ASSERT_TRUE(raw.contains("big.bin"));
    EXPECT_TRUE(raw.at("big.bin").compressed == big);
    EXPECT_EQ(unzip_says(archive), "3\n3\n");
  }
  EXPECT_GT(largest, 3u << 19) << "no replacement was appended";

  EXPECT_EQ(backup::prune_archive(archive, KeepSet{"a.txt", "Sub/b.txt"}).value(), 1u);
  EXPECT_LT(fs::file_size(archive), 8192u);
  EXPECT_EQ(contents_of(archive),
            (std::map<std::string, std::string>{{"a.txt", "alpha"}, {"Sub/b.txt", std::string(2000, 'b')}}));
  EXPECT_EQ(unzip_says(archive), "2\n2\n");
}

// More entries than the classic end record counts: zip64 end records, through an update that appends and one
// that compacts; libzip, Python's zipfile and unzip read all of them.
TEST_F(BackupReceived, ArchivesOfSeventyThousandEntriesTakeZip64EndRecords) {
  std::vector<ZipBuildEntry> many;
  for (int i = 0; i < 70000; ++i) many.push_back({fmt::format("f/{:05}", i), std::to_string(i), false});
  const std::string first = random_bytes(4u << 20, 7), second = random_bytes(4u << 20, 8);
  many.push_back({"big.bin", first, false});
  apply(many, true);

  auto check = [&](const std::string& big) {
    const auto back = test::read_back_zip(archive);
    ASSERT_TRUE(back.ok) << back.error;
    ASSERT_EQ(back.entries.size(), 70002u);
    std::map<std::string, std::string> some;
    for (const auto& e : back.entries)
      if (e.name == "f/00000" || e.name == "f/69999" || e.name == "a.txt" || e.name == "big.bin")
        some[e.name] = e.name == "big.bin" ? e.sha256 : e.data;
    EXPECT_EQ(some, (std::map<std::string, std::string>{
                        {"f/00000", "0"}, {"f/69999", "69999"}, {"a.txt", "a"}, {"big.bin", test::sha256_hex(big)}}));
    int code = 0;
    zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &code);
    ASSERT_NE(za, nullptr) << code;
    EXPECT_EQ(zip_get_num_entries(za, 0), 70002);
    zip_discard(za);
    EXPECT_EQ(
        test::command_output("unzip -tqq '" + archive.string() + "' && zipinfo -1 '" + archive.string() + "' | wc -l"),
        "70002\n");
  };
  apply({{"a.txt", "a"}}, true);
  {
    SCOPED_TRACE("appended");
    check(first);
  }
  // Each replacement of the large entry leaves its old bytes behind; the second outweighs the live ones.
  apply({{"big.bin", second, false}}, true);
  const auto grown = fs::file_size(archive);
  apply({{"big.bin", first, false}}, true);
  EXPECT_LT(fs::file_size(archive) + (3u << 20), grown) << "not compacted";
  {
    SCOPED_TRACE("compacted");
    check(first);
  }
}

// An archive our writer does not take (its directory is not right before its end record) still takes an update,
// through libzip; one it takes (with an archive comment) gets its update appended.
TEST_F(BackupReceived, ArchivesOfOtherShapesStillTakeUpdates) {
  struct Shape {
    const char* what;
    std::function<std::string(std::string)> change;
  };
  const std::vector<Shape> shapes = {
      {"bytes between the directory and its end record",
       [](std::string b) { return b.insert(b.rfind(std::string("PK\x05\x06", 4)), std::string(16, '\0')); }},
      {"an archive comment",
       [](std::string b) {
         b[b.size() - 2] = 7;
         return b + "comment";
       }},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.what);
    fs::remove(archive);
    apply({{"a.txt", "alpha"}, {"b.txt", "beta"}}, true);
    test::write_file(archive, shape.change(test::read_file(archive)));
    ASSERT_EQ(raw_entries(archive).size(), 2u);
    const auto count = apply({{"a.txt", "alpha 2"}, {"c.txt", "gamma"}}, true, KeepSet{"a.txt", "c.txt"});
    EXPECT_EQ(count.applied, 2u);
    EXPECT_EQ(contents_of(archive), (std::map<std::string, std::string>{{"a.txt", "alpha 2"}, {"c.txt", "gamma"}}));
    EXPECT_EQ(unzip_says(archive), "2\n2\n");
  }
}
