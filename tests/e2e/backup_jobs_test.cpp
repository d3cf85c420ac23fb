// Backup jobs between real nodes in their own namespaces: the sender's runner asks the destination where the
// backup lands, sends what changed and remembers it only when the destination took all of it. Deletions are
// pruned when the job asks, a cancel stops the run at the next destination, the progress moves while an upload
// is under way, a delivery damaged on the way is reported, a destination killed mid-delivery catches up, and the
// folder form follows a file turned into a folder and names of any length.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>

#include "many_files.h"
#include "peer_lab.h"
#include "tcp_relay.h"
#include "temp_home.h"
#include "util/sha256.h"
#include "zip_readback.h"

namespace fs = std::filesystem;
using namespace tessary;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr const char* EMAIL = "ann@example.com";
constexpr auto SYNC_WAIT = test::PeerLab::SYNC_WAIT;
// A run of a few files and a 24 MiB one: seconds on an idle machine; with three nodes under the sanitizers on a
// machine whose every core is shared three ways it has taken over 90 s.
constexpr auto RUN_WAIT = 180s;
// The sender's links are held to this while an upload must stay under way long enough to be watched.
constexpr unsigned SLOW_LINK_KBIT = 32000;
constexpr std::size_t BIG_FILE = 24u << 20;  // about 6 s on the slow link

std::string sha256_hex(const std::string& bytes) {
  util::Sha256 digest;
  digest.update(bytes.data(), bytes.size());
  return digest.hex();
}

// Bytes that do not compress; ".zip" files are stored as they are, so the archive is built at once.
std::string noise(std::size_t size, std::uint64_t seed) {
  std::string out(size, '\0');
  std::uint64_t x = seed | 1;
  for (char& c : out) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

using Digests = std::map<std::string, std::string>;  // relative path -> SHA-256

Digests folder_digests(const fs::path& root) {
  Digests out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file())
      out[e.path().lexically_relative(root).generic_string()] = sha256_hex(test::read_file(e.path()));
  return out;
}

// What a destination holds of a backup: an archive's entries or a folder's files.
Digests copy_digests(const fs::path& copy) {
  if (fs::is_directory(copy)) return folder_digests(copy);
  Digests out;
  const auto back = test::read_back_zip(copy);
  EXPECT_TRUE(back.ok) << back.error;
  for (const auto& e : back.entries) out[e.name] = e.sha256;
  return out;
}

class BackupJobsBetweenNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!test::PeerLab::available(&why)) GTEST_SKIP() << "network namespaces unavailable, test not run: " << why;
    lab = std::make_unique<test::PeerLab>();
    a = &lab->add_node({.email = EMAIL});
    b = &lab->add_node({.email = EMAIL});
    ASSERT_TRUE(a_lists(*b)) << "A never listed B";
    source = a->home / "Documents";
  }

  bool a_lists(const test::PeerNode& node) { return lab->wait_until_listed(*a, node, SYNC_WAIT); }

  // A third node that serves on its loopback only; others reach it through a relay on its VPN address, which
  // the test can tell to change bytes on their way in.
  test::PeerNode& relayed_node() {
    auto& c = lab->add_node({.email = EMAIL, .env = {{"TESSARY_BIND", "127.0.0.1"}}});
    relay = std::make_unique<test::TcpRelay>(c.host.name, c.host.vpn_ip, test::PeerLab::NODE_PORT, "127.0.0.1",
                                             test::PeerLab::NODE_PORT);
    EXPECT_TRUE(a_lists(c)) << "A never listed C";
    return c;
  }

  // A weekday other than today's: a job never run whose slot of today has passed is due at once, and the node's
  // scheduler could then start it before the test does.
  static int not_today() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    const int today = (local.tm_wday + 6) % 7;  // as the schedule counts: 0 = Monday
    return (today + 3) % 7;
  }

  json job_body(const std::string& name, const std::vector<std::string>& destinations, bool compress = true,
                bool prune = false) const {
    return {{"name", name},
            {"source_path", source.string()},
            {"destinations", destinations},
            {"schedule", {{"kind", "weekly"}, {"time", "03:00"}, {"weekday", not_today()}}},
            {"compress", compress},
            {"prune_deleted", prune}};
  }

  std::string create_job(const std::string& name, const std::vector<std::string>& destinations, bool compress = true,
                         bool prune = false) {
    const auto created =
        lab->local_call(*a, "POST", "/api/backups/jobs", job_body(name, destinations, compress, prune).dump());
    EXPECT_EQ(created.status, 200) << created.body;
    return created.json()["job"].value("id", "");
  }

  json job_view(const std::string& id) {
    const auto reply = lab->local_call(*a, "GET", "/api/backups/jobs");
    for (const auto& job : reply.json().value("jobs", json::array()))
      if (job.value("id", "") == id) return job;
    return nullptr;
  }

  std::size_t runs_recorded(const std::string& id) { return job_view(id).value("history", json::array()).size(); }

  void start(const std::string& id) {
    const auto started = lab->local_call(*a, "POST", "/api/backups/jobs/" + id + "/run", "{}");
    EXPECT_EQ(started.json().value("status", ""), "started") << started.body;
  }

  // Waits for the run after the first `before` ones to be recorded; its result text.
  std::string wait_for_run(const std::string& id, std::size_t before, std::chrono::seconds limit = RUN_WAIT) {
    json view;
    EXPECT_TRUE(test::PeerLab::eventually(
        [&] {
          view = job_view(id);
          return view.is_object() && !view.value("running", true) && view["history"].size() > before;
        },
        limit));
    return view.is_object() && view["last_result"].is_string() ? view["last_result"].get<std::string>() : "";
  }

  // Starts a run of the job and waits for it to end; its result text.
  std::string run(const std::string& id) {
    const auto before = runs_recorded(id);
    start(id);
    return wait_for_run(id, before);
  }

  // Waits until the job's progress shows its upload under way (some bytes counted); the progress then.
  json wait_for_sending(const std::string& id) {
    json progress;
    EXPECT_TRUE(test::PeerLab::eventually(
        [&] {
          progress = job_view(id).value("progress", json());
          return progress.is_object() && progress.value("phase", "") == "Sending" && progress.value("pct", 0.0) > 0;
        },
        RUN_WAIT));
    return progress;
  }

  // Where the destination keeps the job's backup, as its where reply told the sender.
  fs::path copy_on(const std::string& id, const test::PeerNode& dest) {
    const json view = job_view(id);
    if (!view.is_object() || !view["dest_paths"].contains(dest.device_id)) return {};
    return view["dest_paths"][dest.device_id].get<std::string>();
  }

  std::unique_ptr<test::PeerLab> lab;
  test::PeerNode* a = nullptr;
  test::PeerNode* b = nullptr;
  std::unique_ptr<test::TcpRelay> relay;
  fs::path source;
};

}  // namespace

TEST_F(BackupJobsBetweenNodes, SendsChangesAndRemembersOnlyWhatArrived) {
  test::write_file(source / "a.txt", "alpha");
  test::write_file(source / "sub" / "b.txt", "beta");
  test::write_file(source / "c.bin", std::string(100000, 'c'));
  const std::string id = create_job("Docs", {b->device_id});

  EXPECT_EQ(run(id), b->device_id + ": sent 3 file(s)");
  const fs::path archive = copy_on(id, *b);
  EXPECT_TRUE(archive.string().starts_with(b->data_dir().string())) << archive;
  EXPECT_EQ(test::read_back_zip(archive).entries.size(), 3u);

  EXPECT_EQ(run(id), b->device_id + ": up to date");
  test::write_file(source / "a.txt", "alpha, changed");
  EXPECT_EQ(run(id), b->device_id + ": sent 1 file(s)");

  // A destination that refuses: nothing is remembered, so the next run offers the same change again.
  test::write_file(source / "sub" / "b.txt", "beta, changed");
  ASSERT_EQ(lab->local_call(*b, "POST", "/api/settings", json{{"accept_backups", false}}.dump()).status, 200);
  EXPECT_EQ(run(id), b->device_id + ": destination not accepting backups");
  ASSERT_EQ(lab->local_call(*b, "POST", "/api/settings", json{{"accept_backups", true}}.dump()).status, 200);
  EXPECT_EQ(run(id), b->device_id + ": sent 1 file(s)");
  EXPECT_EQ(copy_digests(archive), folder_digests(source));
}

// A deletion alone sends nothing; the next delivery's keep list makes the destination drop the file, in either
// form, and only when the job asks for it.
TEST_F(BackupJobsBetweenNodes, PrunesADeletedFileOnlyWhenTheJobAsks) {
  struct Case {
    const char* name;
    bool compress;
    bool prune;
  };
  for (const Case& c : {Case{"Archive", true, true}, Case{"Folder", false, true}, Case{"Kept", false, false}}) {
    SCOPED_TRACE(c.name);
    source = a->home / c.name;
    test::write_file(source / "a.txt", "alpha");
    test::write_file(source / "gone.txt", "soon deleted");
    test::write_file(source / "sub" / "b.txt", "beta");
    const std::string id = create_job(c.name, {b->device_id}, c.compress, c.prune);
    EXPECT_EQ(run(id), b->device_id + ": sent 3 file(s)");
    const fs::path copy = copy_on(id, *b);
    ASSERT_FALSE(copy.empty());
    EXPECT_EQ(fs::is_directory(copy), !c.compress) << copy;

    const Digests before = folder_digests(source);
    fs::remove(source / "gone.txt");
    EXPECT_EQ(run(id), b->device_id + ": up to date");
    EXPECT_EQ(copy_digests(copy), before);  // nothing went to the destination

    test::write_file(source / "a.txt", "alpha, changed");
    EXPECT_EQ(run(id), b->device_id + ": sent 1 file(s)");
    Digests expected = folder_digests(source);
    if (!c.prune) expected["gone.txt"] = before.at("gone.txt");
    EXPECT_EQ(copy_digests(copy), expected);
  }
}

// While the upload to the first destination is under way its progress climbs, also after a cancel: that upload
// finishes and is reported, while the second destination is not served and its state not saved, so the next
// run sends it everything.
TEST_F(BackupJobsBetweenNodes, ProgressMovesDuringAnUploadAndACancelStopsTheRest) {
  auto& c = relayed_node();
  test::write_file(source / "a.txt", "alpha");
  test::write_file(source / "big.zip", noise(BIG_FILE, 7));
  const std::string id = create_job("Large", {b->device_id, c.device_id});

  lab->net().set_upload_rate(a->host, SLOW_LINK_KBIT);
  const auto before = runs_recorded(id);
  start(id);
  // The cancel goes in at the first sight of the upload, which the slow link keeps under way for seconds: so it
  // lands before the second destination's turn however slowly this machine answers, and every step seen after
  // it is still the first upload's.
  std::vector<double> seen;
  std::string detail;
  bool ended = false;
  ASSERT_TRUE(test::PeerLab::eventually(
      [&] {
        const json progress = job_view(id).value("progress", json());
        if (progress.is_object() && progress.value("phase", "") == "Sending" && progress.value("pct", 0.0) > 0) {
          const double pct = progress["pct"];
          if (seen.empty() || seen.back() != pct) seen.push_back(pct), detail = progress.value("detail", "");
          if (seen.size() == 1)
            EXPECT_EQ(
                lab->local_call(*a, "POST", "/api/backups/jobs/" + id + "/cancel", "{}").json().value("status", ""),
                "cancelling");
        } else if (!seen.empty() && !progress.is_object()) {
          ended = true;
        }
        return seen.size() >= 3 || ended;
      },
      RUN_WAIT))
      << "progress seen: " << json(seen).dump();
  EXPECT_GE(seen.size(), 3u) << "progress seen: " << json(seen).dump();
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i], seen[i - 1]) << json(seen).dump();
  EXPECT_TRUE(detail.ends_with(" / 24.0 MB")) << detail;
  EXPECT_EQ(wait_for_run(id, before), b->device_id + ": sent 2 file(s) \u00b7 " + c.device_id + ": cancelled");
  EXPECT_TRUE(job_view(id)["progress"].is_null());
  lab->net().set_upload_rate(a->host, std::nullopt);

  EXPECT_EQ(run(id), b->device_id + ": up to date \u00b7 " + c.device_id + ": sent 2 file(s)");
  EXPECT_EQ(copy_digests(copy_on(id, c)), folder_digests(source));
}

// A delivery whose description is damaged on the way: the destination drops the file whose digest does not
// match, the sender says so and keeps no state, and the next run sends every file again.
TEST_F(BackupJobsBetweenNodes, AFileTheDestinationDropsIsReportedAndSentAgain) {
  auto& c = relayed_node();
  test::write_file(source / "a.txt", "alpha");
  test::write_file(source / "sub" / "b.txt", "beta");
  test::write_file(source / "c.bin", std::string(100000, 'c'));
  const std::string digest = sha256_hex("alpha");
  std::string damaged = digest;
  damaged[0] = damaged[0] == '0' ? '1' : '0';
  relay->replace_once(digest, damaged);
  const std::string id = create_job("Damaged", {c.device_id});

  EXPECT_EQ(run(id), c.device_id + ": sent 3 file(s), 1 not applied");
  EXPECT_TRUE(relay->replaced());
  const fs::path copy = copy_on(id, c);
  Digests held = copy_digests(copy);
  EXPECT_FALSE(held.contains("a.txt"));
  EXPECT_EQ(held.size(), 2u);

  EXPECT_EQ(run(id), c.device_id + ": sent 3 file(s)");
  EXPECT_EQ(copy_digests(copy), folder_digests(source));
}

// The destination dies (SIGKILL) while a delivery is under way: the run reports it unreachable, the backup
// it held before is still whole after a restart, and the next run brings it level with the source.
TEST_F(BackupJobsBetweenNodes, ADestinationKilledMidDeliveryCatchesUpAfterARestart) {
  test::write_file(source / "a.txt", "alpha");
  test::write_file(source / "sub" / "b.txt", "beta");
  const std::string id = create_job("Killed", {b->device_id});
  EXPECT_EQ(run(id), b->device_id + ": sent 2 file(s)");
  const fs::path copy = copy_on(id, *b);
  const Digests first = folder_digests(source);

  test::write_file(source / "a.txt", "alpha, changed");
  test::write_file(source / "big.zip", noise(BIG_FILE, 11));
  test::write_file(source / "sub" / "deeper" / "c.txt", std::string(300000, 'c'));
  lab->net().set_upload_rate(a->host, SLOW_LINK_KBIT);
  const auto before = runs_recorded(id);
  start(id);
  wait_for_sending(id);
  ASSERT_TRUE(b->process->signal_and_wait(SIGKILL).has_value());
  EXPECT_EQ(wait_for_run(id, before), b->device_id + ": unreachable");
  lab->net().set_upload_rate(a->host, std::nullopt);

  lab->restart_node(*b);
  EXPECT_EQ(copy_digests(copy), first);
  EXPECT_EQ(run(id), b->device_id + ": sent 3 file(s)");
  EXPECT_EQ(copy_digests(copy), folder_digests(source));
}

// Folder form: a file that becomes a folder between runs (and back), and names as long as the source's file
// system allows, reach the destination on every run, beside the files of ordinary names.
TEST_F(BackupJobsBetweenNodes, FolderFormFollowsAFileTurnedIntoAFolderAndLongNames) {
  const std::string long_name = std::string(251, 'n') + ".txt";  // 255 bytes
  test::write_file(source / "x", "a file");
  test::write_file(source / long_name, "long");
  test::write_file(source / "sub" / long_name, "long, below");
  test::write_file(source / "a.txt", "alpha");
  const std::string id = create_job("Shapes", {b->device_id}, false, true);
  EXPECT_EQ(run(id), b->device_id + ": sent 4 file(s)");
  const fs::path copy = copy_on(id, *b);
  ASSERT_FALSE(copy.empty());
  EXPECT_EQ(copy_digests(copy), folder_digests(source));

  fs::remove(source / "x");
  test::write_file(source / "x" / "y.txt", "now a folder");
  EXPECT_EQ(run(id), b->device_id + ": sent 1 file(s)");
  EXPECT_EQ(copy_digests(copy), folder_digests(source));

  fs::remove_all(source / "x");
  test::write_file(source / "x", "a file again");
  EXPECT_EQ(run(id), b->device_id + ": sent 1 file(s)");
  EXPECT_EQ(copy_digests(copy), folder_digests(source));
  EXPECT_EQ(run(id), b->device_id + ": up to date");
}

// A first run of a source with more files than one delivery can describe arrives whole, in several deliveries
// (with pruning on, so that the keep list rides on the last one), and the next run finds it up to date.
class ManyFilesBetweenNodes : public BackupJobsBetweenNodes {
 protected:
  void first_run_arrives_whole(std::size_t count, std::chrono::seconds limit) {
    ASSERT_TRUE(test::write_many_files(source, count));
    const std::string id = create_job("Many", {b->device_id}, true, true);
    const auto before = runs_recorded(id);
    start(id);
    EXPECT_EQ(wait_for_run(id, before, limit), b->device_id + ": sent " + std::to_string(count) + " file(s)");
    const auto back = test::read_back_zip(copy_on(id, *b));
    ASSERT_TRUE(back.ok) << back.error;
    EXPECT_EQ(back.entries.size(), count);
    EXPECT_EQ(run(id), b->device_id + ": up to date");
  }
};

TEST_F(ManyFilesBetweenNodes, AFirstRunOf200000FilesArrivesWhole) { first_run_arrives_whole(200'000, 20min); }

// Two million files: several minutes; run with TESSARY_HUGE_TESTS=1.
TEST_F(ManyFilesBetweenNodes, AFirstRunOf2MillionFilesArrivesWhole) {
  if (std::getenv("TESSARY_HUGE_TESTS") == nullptr) GTEST_SKIP() << "set TESSARY_HUGE_TESTS=1 to run";
  first_run_arrives_whole(2'000'000, 120min);
}

// The destination now keeps the backup somewhere else (the job was renamed), and the first delivery there
// fails: the next run still sends everything to the new place rather than finding it up to date.
TEST_F(BackupJobsBetweenNodes, AMovedDestinationWhoseFirstDeliveryFailedGetsEverything) {
  test::write_file(source / "a.txt", "alpha");
  test::write_file(source / "sub" / "b.txt", "beta");
  const std::string id = create_job("Docs", {b->device_id});
  ASSERT_EQ(run(id), b->device_id + ": sent 2 file(s)");
  const fs::path moved = copy_on(id, *b).parent_path() / "Moved.zip";

  ASSERT_EQ(lab->local_call(*a, "PUT", "/api/backups/jobs/" + id, job_body("Moved", {b->device_id}).dump()).status,
            200);
  // Something in the way at the new place: the delivery there fails.
  fs::create_directories(moved / "in the way");
  EXPECT_TRUE(run(id).starts_with(b->device_id + ": rejected (HTTP 500: ")) << job_view(id).dump();
  fs::remove_all(moved);

  EXPECT_EQ(run(id), b->device_id + ": sent 2 file(s)");
  EXPECT_EQ(copy_on(id, *b), moved);
  EXPECT_EQ(copy_digests(moved), folder_digests(source));
}

// A folder of the source that the sender cannot open (its mode bars the node) is not known to be gone: with
// pruning on, its files stay at the destination, in either form.
TEST_F(BackupJobsBetweenNodes, AFolderTheScanCannotOpenIsNotPruned) {
  a->folder_modes_bind = true;
  lab->restart_node(*a);
  ASSERT_TRUE(a_lists(*b)) << "A never listed B again";
  for (const bool compress : {true, false}) {
    SCOPED_TRACE(compress);
    source = a->home / (compress ? "Archived" : "Plain");
    test::write_file(source / "a.txt", "alpha");
    test::write_file(source / "locked" / "b.txt", "beta");
    test::write_file(source / "locked" / "deeper" / "c.txt", "gamma");
    const std::string id = create_job(compress ? "Archived" : "Plain", {b->device_id}, compress, true);
    ASSERT_EQ(run(id), b->device_id + ": sent 3 file(s)");
    const Digests before = folder_digests(source);

    fs::permissions(source / "locked", fs::perms::none);
    test::write_file(source / "a.txt", "alpha, changed");
    EXPECT_EQ(run(id), b->device_id + ": sent 1 file(s)");
    fs::permissions(source / "locked", fs::perms::owner_all);
    Digests expected = before;
    expected["a.txt"] = sha256_hex("alpha, changed");
    EXPECT_EQ(copy_digests(copy_on(id, *b)), expected);
  }
}
