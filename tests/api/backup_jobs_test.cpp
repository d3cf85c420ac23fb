// The backup jobs of this device: the routes that manage them, and a run delivering a source folder to a fake
// destination (what it sends, how it reads the answer, when it remembers what was delivered).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "backup/delivery_meta.h"
#include "backup/delta.h"
#include "backup/job_handlers.h"
#include "backup/jobs.h"
#include "backup/run_state.h"
#include "backup/runner.h"
#include "backup/scheduler.h"
#include "config/settings.h"
#include "folder_modes.h"
#include "remote_fixture.h"
#include "zip_build.h"
#include "zip_readback.h"

namespace fs = std::filesystem;
using namespace tessary;
using nlohmann::json;

namespace {

// The second destination for runs that serve several. The tests that deliver to it pin it beside
// PEER_ID first, since a device that is not listed is reported as offline.
const std::string OTHER_ID = "other-pc_aa:bb:cc:dd:ee:ff";

// Missing parent folders are made first, and an existing file is replaced rather than appended to,
// so tests also use this to change a file. The temporary stream closes at the end of the
// statement, so the content is on disk before a scan starts.
void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Every test starts from the same two files, a.txt with 5 bytes and sub/b.txt with 4, so a first
// full run sends 2 files from a source of 9 bytes. Tests that add or change files adjust the
// peer's answer to match.
class BackupJobs : public test::RemoteRelayFixture {
 protected:
  // The base fixture goes first because the home folder and the fake peer used below belong to it.
  void SetUp() override {
    RemoteRelayFixture::SetUp();
    source = home.path() / "src";
    write_file(source / "a.txt", "alpha");
    write_file(source / "sub" / "b.txt", "beta");
    peer.answer("GET", "/api/backups/where", 200, R"({"path":"/backups/laptop/Docs.zip"})");
    // Matches the two files written above. A test whose run sends another number sets a new answer
    // before that run.
    answer_applied(2);
  }

  // Replaces the answer given to later deliveries. The path is the same one the where route
  // reports, so by default the destination does not look as if it had moved.
  void answer_applied(int applied, int skipped = 0) {
    peer.answer("POST", "/api/backups/receive", 200,
                json{{"applied", applied}, {"path", "/backups/laptop/Docs.zip"}, {"skipped", skipped}, {"status", "ok"}}
                    .dump());
  }

  // The smallest body the create route takes: enabled, compress and prune_deleted are left out so
  // that the defaults apply. An empty destination list is allowed here, for the tests of the
  // refusal.
  json new_job(std::vector<std::string> destinations = {test::PEER_ID}) const {
    return json{{"name", "Docs"},
                {"source_path", source.string()},
                {"destinations", std::move(destinations)},
                {"schedule", {{"kind", "daily"}, {"time", "03:00"}}}};
  }

  // Goes through the route as the user interface would, then returns the record read back from the
  // store rather than the one in the reply.
  backup::BackupJob create(const json& body) {
    auto r = post("/api/backups/jobs", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return stored(json_of(r)["job"]["id"]);
  }

  // Reads the store afresh on each call, so a test sees what a run or a route has written since.
  // An unknown id fails the test but still returns an empty job, because a fatal assertion cannot
  // be used in a function that returns a value.
  backup::BackupJob stored(const std::string& id) {
    auto jobs = backup::load_backup_jobs();
    EXPECT_TRUE(jobs);
    for (const auto& job : *jobs)
      if (job.id == id) return job;
    ADD_FAILURE() << "no job " << id;
    return {};
  }

  server::HttpResponse put(const std::string& target, const json& body) {
    test::Call c;
    c.method = "PUT";
    c.target = target;
    c.headers = {{"Content-Type", "application/json"}};
    c.body = body.dump();
    return call(c);
  }

  // The caller defaults to the loopback address, which the job routes accept as this device's own
  // user.
  server::HttpResponse del(const std::string& target, const std::string& caller = "127.0.0.1") {
    test::Call c;
    c.method = "DELETE";
    c.target = target;
    c.peer = caller;
    return call(c);
  }

  // The form of the last delivery, read back as the receiver reads it.
  json last_meta() {
    // Gives null when nothing was delivered or the form has no meta part. Since contains() is
    // false on null too, tests that expect a key to be absent also check the result text of the
    // run.
    const auto sent = peer.requests_to("POST", "/api/backups/receive");
    if (sent.empty()) return nullptr;
    auto form = read_peer_form(sent.back(), home.path() / "spool");
    const auto* meta = form.find("meta");
    return meta ? json::parse(meta->text) : json(nullptr);
  }

  fs::path source;
};

}  // namespace

TEST_F(BackupJobs, OnlyThisDevicesUserManagesJobs) {
  const json refused = {{"error", "Backups can only be managed from this device"}};
  // No job x exists, so a 403 on these routes also shows that the caller is checked before the job
  // is looked up.
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/api/backups/jobs"},           {"POST", "/api/backups/jobs/x/run"},
      {"POST", "/api/backups/jobs/x/cancel"}, {"GET", "/api/backups/preview?path=/"},
      {"DELETE", "/api/backups/jobs/x"},
  };
  for (const auto& [method, target] : routes) {
    SCOPED_TRACE(target);
    test::Call c;
    c.method = method;
    c.target = target;
    c.peer = test::REMOTE_PEER;
    c.headers = {{"Host", "192.168.1.50:8080"}};
    const auto r = call(c);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(json_of(r), refused);
  }
  // Creating is tried apart from the loop because it needs a body. This one is valid, so the
  // caller is the one reason left to refuse it.
  EXPECT_EQ(json_of(post("/api/backups/jobs", new_job(), test::REMOTE_PEER, {{"Host", "192.168.1.50:8080"}})), refused);
  // A refused create must not even leave an empty jobs file behind.
  EXPECT_FALSE(fs::exists(backup::backup_jobs_path()));
}

TEST_F(BackupJobs, CreateChecksTheDefinitionAndFillsTheRest) {
  // Both the destinations and the source are wrong here, which fixes the order of the checks: the
  // destinations are reported first.
  json body = new_job({});
  body["source_path"] = (home.path() / "missing").string();
  EXPECT_EQ(json_of(post("/api/backups/jobs", body)), (json{{"error", "Pick at least one destination device"}}));
  // The braces make a JSON array with one string, not a plain string. With the destinations right,
  // the next check, on the source, gets its turn.
  body["destinations"] = {test::PEER_ID};
  EXPECT_EQ(json_of(post("/api/backups/jobs", body)), (json{{"error", "Source folder not found"}}));
  // The path exists but is a file, and a source has to be a folder.
  body["source_path"] = (source / "a.txt").string();
  EXPECT_EQ(post("/api/backups/jobs", body).status, 400);

  auto r = post("/api/backups/jobs", new_job());
  ASSERT_EQ(r.status, 200) << r.body;
  const json reply = json_of(r);
  EXPECT_EQ(reply["status"], "created");
  const std::string id = reply["job"]["id"];
  // The id has the form of a random UUID without its dashes: 32 lowercase hex digits, with the
  // version digit 4 at index 12.
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id[12], '4');
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  const auto job = stored(id);
  // None of these fields was in the body, so the values are the defaults a new job gets. Pruning
  // is off unless asked for, and there is no last run yet.
  EXPECT_TRUE(job.enabled);
  EXPECT_TRUE(job.compress);
  EXPECT_FALSE(job.prune_deleted);
  EXPECT_FALSE(job.last_run);
  // The reply has to carry the record exactly as stored, so that a client need not fetch the list
  // again.
  EXPECT_EQ(reply["job"], job.to_json());

  // Without a schedule the body is refused before anything is stored.
  json no_schedule = new_job();
  no_schedule.erase("schedule");
  EXPECT_EQ(post("/api/backups/jobs", no_schedule).status, 422);
  // The one job is from the successful create above; none of the refused bodies added another.
  EXPECT_EQ(backup::load_backup_jobs()->size(), 1u);
}

TEST_F(BackupJobs, ListShowsLiveStateAndDisplayNames) {
  EXPECT_EQ(json_of(get("/api/backups/jobs")), (json{{"accept_backups", true}, {"jobs", json::array()}}));
  const auto job = create(new_job({test::PEER_ID, "abcdefghijk"}));
  // Progress is set without taking the running mark, which shows that the list reads the two
  // separately: running stays false while the progress is shown. 12.5 has an exact float value, so
  // it compares equal in JSON.
  backup::set_job_progress(job.id, "Sending", 12.5f, "Uploading");
  ASSERT_TRUE(config::set_accept_backups(false).ok());
  const json reply = json_of(get("/api/backups/jobs"));
  // Progress is held by job id outside the stored record, so it is cleared once the reply has been
  // taken.
  backup::clear_job_progress(job.id);
  EXPECT_EQ(reply["accept_backups"], false);
  ASSERT_EQ(reply["jobs"].size(), 1u);
  const json& view = reply["jobs"][0];
  EXPECT_EQ(view["running"], false);
  EXPECT_EQ(view["progress"], (json{{"detail", "Uploading"}, {"pct", 12.5}, {"phase", "Sending"}}));
  EXPECT_TRUE(view["next_run"].is_number_integer());
  ASSERT_EQ(view["dest_display"].size(), 2u);
  // No device or stored name is known for this id, so the name is built from its last seven
  // characters: abcdefghijk gives efghijk.
  EXPECT_EQ(view["dest_display"][1], (json{{"id", "abcdefghijk"}, {"name", "Device \u2026efghijk"}}));
  const json record = stored(job.id).to_json();
  // The view adds live fields to the stored record but must not drop or alter any of its own. A
  // missing key makes at() throw, which fails the test as well.
  for (const auto& [key, value] : record.items()) EXPECT_EQ(view.at(key), value) << key;
}

TEST_F(BackupJobs, DisplayNamePrefersTheNodeListThenTheStoredName) {
  // Device d1 is listed twice, once as Unknown and once with an empty name. Neither counts as a
  // name, so the lookup has to go on to the stored one.
  const std::vector<json> nodes = {json{{"device_id", "d1"}, {"device_name", "Unknown"}},
                                   json{{"device_id", "d1"}, {"device_name", ""}},
                                   json{{"device_id", "d2"}, {"device_name", "Desk"}}};
  EXPECT_EQ(backup::destination_display_name(nodes, "d1", {{"d1", "Laptop"}}), "Laptop");
  EXPECT_EQ(backup::destination_display_name(nodes, "d2", {{"d2", "Laptop"}}), "Desk");
  // An empty stored name is passed over as well. The id is shorter than seven characters, so it is
  // shown whole.
  EXPECT_EQ(backup::destination_display_name(nodes, "abc", {{"abc", ""}}), "Device \u2026abc");
  // Cut between characters: the last seven are six accented letters and one ASCII letter.
  EXPECT_EQ(backup::destination_display_name({}, "xy\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9z", {}),
            "Device \u2026\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9z");
}

TEST_F(BackupJobs, UpdateForgetsOnlyWhatNoLongerHolds) {
  const std::string b = "b-device", c = "c-device";
  auto job = create(new_job({test::PEER_ID, b}));
  // The content of the state does not matter here; the test looks at whether the state files
  // exist.
  const backup::BackupState state = {{"a.txt", {5, 1}}};
  // Writes a state for all three devices, including c, which is not a destination of the job at
  // first. It is called again before each change that is expected to remove states.
  auto seed = [&] {
    for (const auto& d : {test::PEER_ID, b.c_str(), c.c_str()}) backup::save_backup_state(job.id, d, state);
  };
  auto has_state = [&](const std::string& d) { return fs::exists(backup::backup_state_path(job.id, d)); };
  // Names and paths go straight into the store because the request bodies carry neither. What is
  // left of them after an update is therefore what the update itself kept.
  ASSERT_TRUE(backup::update_backup_jobs([&](auto& jobs) {
    jobs[0].dest_names = {{b, "Bee"}};
    jobs[0].dest_paths = {{b, "/somewhere"}};
    return true;
  }));

  // The id is unknown and the destinations are empty: the body is checked before the job is looked
  // up. With a good body, the next request gets as far as the missing job.
  EXPECT_EQ(json_of(put("/api/backups/jobs/nope", new_job({}))),
            (json{{"error", "Pick at least one destination device"}}));
  EXPECT_EQ(json_of(put("/api/backups/jobs/nope", new_job())), (json{{"error", "Job not found"}}));

  seed();
  // A new name and the prune setting do not change what a destination already holds, so both
  // states and the stored name survive.
  json body = new_job({test::PEER_ID, b});
  body["name"] = "Renamed";
  body["prune_deleted"] = true;
  auto r = put("/api/backups/jobs/" + job.id, body);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_of(r)["status"], "updated");
  EXPECT_TRUE(has_state(test::PEER_ID) && has_state(b));
  EXPECT_EQ(stored(job.id).dest_names, (std::map<std::string, std::string>{{b, "Bee"}}));

  // Device b is replaced by c. Its state and name go, because a later return of b has to start
  // with a full delivery, while its recorded path stays.
  body["destinations"] = {test::PEER_ID, c};
  ASSERT_EQ(put("/api/backups/jobs/" + job.id, body).status, 200);
  EXPECT_TRUE(has_state(test::PEER_ID));
  EXPECT_FALSE(has_state(b));
  EXPECT_TRUE(stored(job.id).dest_names.empty());
  EXPECT_EQ(stored(job.id).dest_paths, (std::map<std::string, std::string>{{b, "/somewhere"}}));

  // Either change makes what was delivered no longer comparable, so the states of all destinations
  // go. The added slash names the same folder, yet counts as another source because the paths
  // differ as text.
  for (const auto& change : {json{{"compress", false}}, json{{"source_path", source.string() + "/"}}}) {
    SCOPED_TRACE(change.dump());
    seed();
    json changed = body;
    changed.update(change);
    ASSERT_EQ(put("/api/backups/jobs/" + job.id, changed).status, 200);
    EXPECT_FALSE(has_state(test::PEER_ID) || has_state(c));
    // Puts the original definition back, so that the next round differs from it in one field
    // again.
    ASSERT_EQ(put("/api/backups/jobs/" + job.id, body).status, 200);
  }
}

TEST_F(BackupJobs, DeleteEnabledRunAndCancelByPathId) {
  const auto job = create(new_job());
  // A state without a job: deleting an unknown id removes 0 jobs but still clears the state files
  // kept under that id.
  backup::save_backup_state("ghost", "d", {});
  EXPECT_EQ(json_of(del("/api/backups/jobs/ghost")), (json{{"removed", 0}, {"status", "deleted"}}));
  EXPECT_FALSE(fs::exists(backup::backup_state_path("ghost", "d")));
  EXPECT_EQ(backup::load_backup_jobs()->size(), 1u);

  EXPECT_EQ(json_of(post("/api/backups/jobs/ghost/enabled", {{"enabled", false}})), (json{{"error", "Job not found"}}));
  EXPECT_EQ(json_of(post("/api/backups/jobs/" + job.id + "/enabled", {{"enabled", false}})),
            (json{{"enabled", false}, {"status", "ok"}}));
  EXPECT_FALSE(stored(job.id).enabled);

  EXPECT_EQ(json_of(post("/api/backups/jobs/ghost/cancel", json::object())), (json{{"status", "cancelling"}}));
  // Cancelling does not check that the job exists, so the request is recorded for the unknown id
  // too. It is taken back at once, as it would otherwise stay set.
  EXPECT_TRUE(backup::is_cancel_requested("ghost"));
  backup::clear_cancel_request("ghost");
  EXPECT_EQ(json_of(post("/api/backups/jobs/ghost/run", json::object())), (json{{"error", "Job not found"}}));

  {
    // The mark stands for a run in progress and is let go at the closing brace. Held any longer,
    // it would make the real run further down answer already_running.
    auto mark = backup::RunningJob::try_start(job.id);
    EXPECT_EQ(json_of(post("/api/backups/jobs/" + job.id + "/run", json::object())),
              (json{{"status", "already_running"}}));
  }
  // A paused job runs when asked; the run records its result and lets the mark go.
  EXPECT_EQ(json_of(post("/api/backups/jobs/" + job.id + "/run", json::object())), (json{{"status", "started"}}));
  // The route answers before the run is over, so the test waits up to 500 times 10 ms, about 5
  // seconds. Both conditions are needed: the result must be stored and the mark released. If time
  // runs out, the checks below fail.
  for (int i = 0; i < 500 && (backup::is_job_running(job.id) || !stored(job.id).last_result); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(backup::is_job_running(job.id));
  EXPECT_EQ(stored(job.id).last_result, test::PEER_ID + std::string(": sent 2 file(s)"));

  EXPECT_EQ(json_of(del("/api/backups/jobs/" + job.id)), (json{{"removed", 1}, {"status", "deleted"}}));
  // The successful run left a state for this destination, and deleting the job has to take it
  // along.
  EXPECT_FALSE(fs::exists(backup::backup_state_path(job.id, test::PEER_ID)));
}

TEST_F(BackupJobs, PreviewCountsEveryFileAndListsTheFirst500) {
  const fs::path many = home.path() / "many";
  // Sizes go 0, 1, 2 and round again. One file more than the list holds, so the count and the list
  // length must differ.
  for (int i = 0; i < 501; ++i) write_file(many / ("f" + std::to_string(i)), std::string(i % 3, 'x'));
  fs::create_directories(many / "emptydir");
  // The link leads to a folder with two files. Following it would give 503 files, so the expected
  // 501 also shows that links to folders are not entered and that the empty folder is not counted.
  fs::create_directory_symlink(source, many / "link");
  auto r = json_of(get("/api/backups/preview?path=" + util::percent_encode(many.string())));
  EXPECT_EQ(r["file_count"], 501);
  EXPECT_EQ(r["total_size"], 501);  // 167 each of 0, 1 and 2 bytes
  // The limit cuts the list alone; the count and the total size above still cover every file.
  EXPECT_EQ(r["files"].size(), 500u);

  r = json_of(get("/api/backups/preview?path=" + util::percent_encode(source.string())));
  EXPECT_EQ(r["file_count"], 2);
  // Collected in a set because the order of the walk is not part of what is promised. The names
  // are relative to the chosen folder and use forward slashes.
  std::set<std::string> names;
  for (const auto& f : r["files"]) names.insert(f["name"]);
  EXPECT_EQ(names, (std::set<std::string>{"a.txt", "sub/b.txt"}));

  fs::create_directories(home.path() / "empty");
  EXPECT_EQ(json_of(get("/api/backups/preview?path=" + util::percent_encode((home.path() / "empty").string()))),
            (json{{"file_count", 0}, {"files", json::array()}, {"total_size", 0}}));
  r = json_of(get("/api/backups/preview?path=" + util::percent_encode((source / "a.txt").string())));
  // A path that exists but is a file gets the same answer as a missing folder.
  EXPECT_EQ(r, (json{{"error", "Folder not found"}}));
}

// A folder the walk cannot get through by its full path (deeper than the system's path limit, which stops root
// too) must not end the count: the walk goes on past it, and every other file is still counted.
TEST_F(BackupJobs, PreviewWalksPastAFolderItCannotReachByPath) {
  const fs::path tree = home.path() / "deep";
  // Twenty files of 2 bytes beside the deep folder make 40 bytes. With the 3 bytes at the bottom,
  // the totals expected below are 21 files and 43 bytes.
  for (int i = 0; i < 20; ++i) write_file(tree / ("f" + std::to_string(i) + ".txt"), "xy");
  {
    const std::string name(250, 'd');
    // Each level is made relative to an open descriptor of its parent, because the full path soon
    // gets too long for a system call to accept.
    int fd = ::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int level = 0; level < 20; ++level) {  // about 5000 bytes of path, past PATH_MAX
      ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
      // The child is opened before the parent is closed, as the parent's descriptor is the one way
      // to reach it.
      const int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      ASSERT_GE(sub, 0);
      fd = sub;
    }
    const int file = ::openat(fd, "bottom.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    ASSERT_EQ(::write(file, "abc", 3), 3);
    ::close(file);
    ::close(fd);
  }
  const auto r = json_of(get("/api/backups/preview?path=" + util::percent_encode(tree.string())));
  // The file at the very bottom is counted as well: 20 near the top and 1 below. The reply is cut
  // in the failure message because it holds a name of several thousand characters.
  EXPECT_EQ(r["file_count"], 21) << r.dump().substr(0, 400);
  EXPECT_EQ(r["total_size"], 43);
  // The longest listed name is the bottom file's: 20 folder names of 250 characters, 20 slashes
  // and 10 for bottom.txt make 5030.
  std::size_t deepest = 0;
  for (const auto& f : r["files"]) deepest = std::max(deepest, f["name"].get<std::string>().size());
  EXPECT_GT(deepest, 5000u);
}

TEST_F(BackupJobs, RunSendsChangesOnlyAndRemembersThemAfterSuccess) {
  const auto job = create(new_job());
  const std::string prefix = test::PEER_ID + std::string(": ");
  // Called directly instead of through the route, so the run is over and its result recorded when
  // the call returns.
  EXPECT_EQ(backup::run_backup_job(job), prefix + "sent 2 file(s)");

  // The where question and the delivery: token in the header, not in the address.
  const auto where = peer.requests_to("GET", "/api/backups/where");
  ASSERT_EQ(where.size(), 1u);
  EXPECT_EQ(where[0].query, (test::QueryList{{"device_id", config::local_device_id()},
                                             {"source", config::effective_device_name()},
                                             {"folder", "Docs"},
                                             {"compress", "true"}}));
  EXPECT_TRUE(where[0].header("Authorization").starts_with("Bearer "));
  const auto sent = peer.requests_to("POST", "/api/backups/receive");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].query, (test::QueryList{{"device_id", config::local_device_id()}}));
  EXPECT_TRUE(sent[0].header("Authorization").starts_with("Bearer "));
  EXPECT_FALSE(sent[0].header("Content-Length").empty());
  // The client library's own User-Agent must not go out with the delivery.
  EXPECT_TRUE(sent[0].header("User-Agent").empty());
  const json meta = last_meta();
  EXPECT_EQ(meta["folder"], "Docs");
  EXPECT_EQ(meta["compress"], true);
  EXPECT_EQ(meta["source_device"], config::local_device_id());
  EXPECT_EQ(meta["hashes"].size(), 2u);
  // The job does not prune, so the destination gets no list of files to keep and removes nothing.
  EXPECT_FALSE(meta.contains("keep"));
  auto form = read_peer_form(sent[0], home.path() / "spool");
  const auto* delta = form.find("delta");
  ASSERT_TRUE(delta);
  EXPECT_EQ(delta->filename, "delta.zip");
  // The archive holds the same two files that the hashes describe.
  EXPECT_EQ(test::read_back_zip(delta->spool).entries.size(), 2u);

  // Read back because the run records sizes and paths in the store, not in the job object it was
  // given.
  auto after = stored(job.id);
  EXPECT_EQ(after.last_source_size, 9u);
  EXPECT_GT(after.last_sent_size, 0u);
  EXPECT_EQ(after.dest_paths.at(test::PEER_ID), "/backups/laptop/Docs.zip");

  EXPECT_EQ(backup::run_backup_job(after), prefix + "up to date");
  // The text grows from 5 to 13 bytes. The other file stays as it was, so the next delivery must
  // describe and carry this one alone.
  write_file(source / "a.txt", "alpha, longer");
  answer_applied(1);
  EXPECT_EQ(backup::run_backup_job(after), prefix + "sent 1 file(s)");
  EXPECT_EQ(last_meta()["hashes"].size(), 1u);
  // The archives built for the deliveries have to be gone after the runs.
  EXPECT_TRUE(fs::is_empty(config::data_dir() / "tmp"));
}

TEST_F(BackupJobs, UpToDateRunsRewriteTheStateOnlyWhenItChanges) {
  const auto job = create(new_job());
  const std::string prefix = test::PEER_ID + std::string(": ");
  ASSERT_EQ(backup::run_backup_job(job), prefix + "sent 2 file(s)");
  const fs::path state = backup::backup_state_path(job.id, test::PEER_ID);
  // A state that is written anew goes into a new file and so gets another inode number; an equal
  // number means it was left alone. A missing file gives 0, which the check on the first value
  // rules out.
  auto inode = [&] {
    struct stat st {};
    return ::stat(state.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const auto first = inode();
  ASSERT_NE(first, 0u);
  EXPECT_EQ(backup::run_backup_job(job), prefix + "up to date");
  EXPECT_EQ(inode(), first);

  // A file gone from the source changes the state without anything to send.
  fs::remove(source / "sub" / "b.txt");
  // The result text speaks of files to send, so a removal alone still reads as up to date although
  // the state is saved again without the file.
  EXPECT_EQ(backup::run_backup_job(job), prefix + "up to date");
  EXPECT_NE(inode(), first);
  const auto saved = backup::load_backup_state(job.id, test::PEER_ID);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_TRUE(saved.contains("a.txt"));
}

TEST_F(BackupJobs, ALargeArchiveIsUploadedWhole) {
  // Many chunks of the upload in each piece the transport takes: the archive still arrives byte for byte.
  std::string noise(6u << 20, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  // A small xorshift generator with a fixed nonzero start: the bytes look random and do not
  // compress, yet are the same in each run of the test. The comma expression yields the last x, of
  // which the low byte is kept.
  for (auto& c : noise) c = static_cast<char>((x ^= x << 13, x ^= x >> 7, x ^= x << 17));
  write_file(source / "photo.jpg", noise);
  answer_applied(3);
  const auto job = create(new_job());
  EXPECT_EQ(backup::run_backup_job(job), test::PEER_ID + std::string(": sent 3 file(s)"));
  const auto sent = peer.requests_to("POST", "/api/backups/receive");
  ASSERT_EQ(sent.size(), 1u);
  auto form = read_peer_form(sent[0], home.path() / "spool");
  const auto* delta = form.find("delta");
  ASSERT_TRUE(delta);
  const auto back = test::read_back_zip(delta->spool);
  ASSERT_TRUE(back.ok) << back.error;
  // Name -> method and digest; a photo is stored as it is, text is deflated.
  std::map<std::string, std::pair<int, std::string>> entries;
  for (const auto& e : back.entries) entries[e.name] = {e.method, e.sha256};
  // In the zip format, 8 means deflated and 0 means stored. The digests are taken over the
  // unpacked content, so a lost, doubled or misplaced chunk would show.
  const std::map<std::string, std::pair<int, std::string>> expected = {{"a.txt", {8, test::sha256_hex("alpha")}},
                                                                       {"photo.jpg", {0, test::sha256_hex(noise)}},
                                                                       {"sub/b.txt", {8, test::sha256_hex("beta")}}};
  EXPECT_EQ(entries, expected);
  // The announced length has to be exactly the length of the body, multipart framing included.
  EXPECT_EQ(std::to_string(sent[0].body.size()), sent[0].header("Content-Length"));
  EXPECT_TRUE(fs::is_empty(config::data_dir() / "tmp"));
}

TEST_F(BackupJobs, FailedDeliveriesLeaveTheStateForTheNextRun) {
  const auto job = create(new_job());
  const std::string prefix = test::PEER_ID + std::string(": ");
  // Longer than the part of an error body that is quoted: of these 200 characters, the result
  // keeps the first 140.
  const std::string long_body(200, 'x');
  struct Case {
    int status;
    std::string body;
    std::string result;
  };
  // The answer's body becomes part of a one-line result: a newline turns into a space, and a byte
  // that is not valid UTF-8 becomes the replacement character, as the result is stored as JSON. A
  // 403 has its own text whatever the body says. The last case is a 200, but one skipped file is
  // enough to keep the state from being saved.
  const std::vector<Case> cases = {
      {503, "Service Unavailable", "rejected (HTTP 503: Service Unavailable)"},
      {500, "line one\nline two\r", "rejected (HTTP 500: line one line two\r)"},
      {500, long_body, "rejected (HTTP 500: " + long_body.substr(0, 140) + ")"},
      {400, "\xff", "rejected (HTTP 400: \xef\xbf\xbd)"},
      {403, R"({"error":"whatever"})", "destination not accepting backups"},
      {200, R"({"applied":1,"skipped":1,"status":"ok"})", "sent 2 file(s), 1 not applied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    peer.answer("POST", "/api/backups/receive", c.status, c.body, "text/plain");
    EXPECT_EQ(backup::run_backup_job(job), prefix + c.result);
    // No state may be left by any case. The cases also depend on this, since a saved state would
    // turn the next one into an up to date run without a delivery.
    EXPECT_FALSE(fs::exists(backup::backup_state_path(job.id, test::PEER_ID)));
  }
  // The device is still listed, but nothing listens on its port, which gives unreachable. With the
  // list emptied in the next step, there is no address to try and the result is offline.
  pin_devices({test::PEER_ID}, static_cast<std::uint16_t>(test::closed_port()));
  EXPECT_EQ(backup::run_backup_job(job), prefix + "unreachable");
  discovery::replace_account_devices({});
  EXPECT_EQ(backup::run_backup_job(job), prefix + "offline");
  EXPECT_FALSE(fs::exists(backup::backup_state_path(job.id, test::PEER_ID)));
  EXPECT_TRUE(fs::is_empty(config::data_dir() / "tmp"));

  // The source is checked before any destination is contacted, so the result is one plain sentence
  // without a device prefix.
  auto gone = job;
  gone.source_path = (home.path() / "gone").string();
  EXPECT_EQ(backup::run_backup_job(gone), "Source folder not found: " + gone.source_path);
}

TEST_F(BackupJobs, SeveralDestinationsCancelAndMovedBackups) {
  pin_devices({test::PEER_ID, OTHER_ID});
  // One destination is named twice on purpose: the list is worked through in order, repeats
  // included, and each entry gets its own part of the result.
  auto job = create(new_job({test::PEER_ID, OTHER_ID, test::PEER_ID}));
  // A state equal to the present scan makes the first destination up to date without any delivery,
  // while the other has no state and gets both files.
  backup::save_backup_state(job.id, test::PEER_ID, backup::scan_source_folder(source).files);
  EXPECT_EQ(backup::run_backup_job(job), test::PEER_ID + std::string(": up to date \u00b7 ") + OTHER_ID +
                                             ": sent 2 file(s) \u00b7 " + test::PEER_ID + ": up to date");

  // The destination now keeps this backup somewhere else: everything goes again.
  job = stored(job.id);
  peer.answer("GET", "/api/backups/where", 200, R"({"path":"/elsewhere/Docs.zip"})");
  // The repeated destination is up to date on its second visit because the first visit has already
  // saved the state and the new place.
  EXPECT_EQ(backup::run_backup_job(job), test::PEER_ID + std::string(": sent 2 file(s) \u00b7 ") + OTHER_ID +
                                             ": sent 2 file(s) \u00b7 " + test::PEER_ID + ": up to date");
  EXPECT_EQ(stored(job.id).dest_paths.at(OTHER_ID), "/elsewhere/Docs.zip");

  // A cancel asked for during the first delivery stops the rest.
  write_file(source / "c.txt", "gamma");
  // The cancel comes while the first delivery is being answered. That delivery is finished and
  // counted, and the request is looked at before each of the remaining destinations.
  peer.handle("POST", "/api/backups/receive", [&](const httplib::Request&, httplib::Response& res) {
    backup::request_cancel(job.id);
    res.set_content(R"({"applied":1,"skipped":0,"status":"ok"})", "application/json");
  });
  EXPECT_EQ(backup::run_backup_job(stored(job.id)), test::PEER_ID + std::string(": sent 1 file(s) \u00b7 ") + OTHER_ID +
                                                        ": cancelled \u00b7 " + test::PEER_ID + ": cancelled");
  // The run uses up the request when it ends, so that the next run is not cancelled by it.
  EXPECT_FALSE(backup::is_cancel_requested(job.id));
}

TEST_F(BackupJobs, KeepListOnlyFromACompleteScan) {
  json body = new_job();
  body["prune_deleted"] = true;
  const auto job = create(body);
  ASSERT_EQ(backup::run_backup_job(job), test::PEER_ID + std::string(": sent 2 file(s)"));
  // A pruning job lists every file of the source, not just the changed ones, in sorted order. The
  // destination can then remove whatever is not on the list.
  EXPECT_EQ(last_meta()["keep"], (json{"a.txt", "sub/b.txt"}));

  // A name the scan cannot send: the other files must not be pruned on the strength of an incomplete list.
  write_file(source / "bad\xff.txt", "?");
  write_file(source / "new.txt", "new");
  answer_applied(1);
  ASSERT_EQ(backup::run_backup_job(job), test::PEER_ID + std::string(": sent 1 file(s)"));
  EXPECT_FALSE(last_meta().contains("keep"));
}

TEST_F(BackupJobs, SchedulerTickRunsDueJobsThatAreNotRunning) {
  json hourly = new_job();
  // An hourly job that has not run yet is due at whatever time of day the test happens to run.
  hourly["schedule"] = {{"kind", "hourly"}, {"time", "00:00"}};
  const auto due = create(hourly);
  const auto busy = create(hourly);
  const auto paused = create(hourly);
  ASSERT_EQ(post("/api/backups/jobs/" + paused.id + "/enabled", {{"enabled", false}}).status, 200);
  // Held to the end of the test, so that the tick finds this job busy.
  const auto mark = backup::RunningJob::try_start(busy.id);

  // Returns after the due jobs have finished, which is why the checks below need no waiting.
  backup::run_due_backup_jobs(std::chrono::system_clock::now());
  EXPECT_EQ(stored(due.id).last_result, test::PEER_ID + std::string(": sent 2 file(s)"));
  EXPECT_FALSE(backup::is_job_running(due.id));
  // Neither the busy nor the paused job gets a run time, so a skipped job stays due instead of
  // counting as served.
  EXPECT_FALSE(stored(busy.id).last_run);
  EXPECT_FALSE(stored(paused.id).last_run);
  EXPECT_TRUE(backup::is_job_running(busy.id));
}

// However many files a run has, no delivery is described beyond what a destination reads: the run goes as several
// deliveries, each naming its own files, and a keep list goes with the last one, or with none when it is too long
// for any delivery.
TEST_F(BackupJobs, LargeRunsGoAsSeveralDeliveriesEachWithinWhatADestinationReads) {
  // Names near the longest a path may be: a few thousand files take more description than one delivery may.
  std::string deep;
  // Fourteen folder names of 250 characters with their slashes make 3514 characters. Each part
  // stays below the usual limit of 255 for a name, and the whole leaves room for the file name and
  // the source path in front.
  for (char c = 'a'; c < 'a' + 14; ++c) deep += std::string(250, c) + "/";
  std::vector<std::string> long_names;
  for (int i = 0; i < 4600; ++i) {
    // Six digits and 190 letters bring a name to 3710 characters, so the 4600 names alone take
    // about 17 million. The trailing f is used further down to tell these files from the two .txt
    // files.
    long_names.push_back(deep + std::to_string(100000 + i) + std::string(190, 'f'));
    write_file(source / long_names.back(), "x");
  }
  // A count larger than any delivery here, so one answer serves deliveries of every size.
  peer.answer("POST", "/api/backups/receive", 200, R"({"applied":100000,"skipped":0,"status":"ok"})");
  json body = new_job();
  body["prune_deleted"] = true;
  const auto job = create(body);
  const std::string prefix = test::PEER_ID + std::string(": ");
  const fs::path spool = home.path() / "spool";
  // The descriptions of every delivery the peer got, as text.
  auto delivered_metas = [&] {
    std::vector<std::string> out;
    for (const auto& request : peer.requests_to("POST", "/api/backups/receive")) {
      // A larger limit than the other tests need, because these descriptions run to several
      // megabytes.
      auto form = read_peer_form(request, spool, 64u << 20);
      const auto* meta = form.find("meta");
      out.push_back(meta ? meta->text : "");
    }
    return out;
  };

  ASSERT_EQ(backup::run_backup_job(job), prefix + "sent 4602 file(s)");
  auto metas = delivered_metas();
  ASSERT_EQ(metas.size(), 2u);
  std::set<std::string> named;
  for (const auto& text : metas) {
    EXPECT_LE(text.size(), backup::MAX_META_BYTES);
    const json meta = json::parse(text);
    EXPECT_FALSE(meta.contains("keep"));  // all 4602 names are more than any delivery may carry
    // An insert that finds the name already there means that two deliveries carried the same file.
    for (const auto& [name, digest] : meta["hashes"].items()) EXPECT_TRUE(named.insert(name).second) << name;
  }
  // Together with the check for repeats, this shows that the deliveries split the 4600 long names
  // and the two short ones without a gap.
  EXPECT_EQ(named.size(), 4602u);
  EXPECT_EQ(backup::load_backup_state(job.id, test::PEER_ID).size(), 4602u);
  EXPECT_EQ(backup::run_backup_job(job), prefix + "up to date");

  // Fewer files, all changed: the keep list now fits, beside the last delivery's files.
  for (std::size_t i = 0; i < 2300; ++i) fs::remove(source / long_names[i]);
  for (std::size_t i = 2300; i < long_names.size(); ++i) write_file(source / long_names[i], "changed");
  // Drops the requests recorded so far, so that the counts below cover the next run alone. The
  // answers that were set stay in force.
  peer.clear();
  ASSERT_EQ(backup::run_backup_job(job), prefix + "sent 2300 file(s)");
  metas = delivered_metas();
  ASSERT_EQ(metas.size(), 2u);
  for (std::size_t k = 0; k < metas.size(); ++k) {
    EXPECT_LE(metas[k].size(), backup::MAX_META_BYTES);
    const json meta = json::parse(metas[k]);
    // The keep list may go with the last delivery alone: by then, all the new files of this run
    // have been handed over.
    EXPECT_EQ(meta.contains("keep"), k == 1);
    if (k == 1) {
      EXPECT_EQ(meta["keep"].size(), 2302u);
    }
  }
  EXPECT_TRUE(fs::is_empty(config::data_dir() / "tmp"));

  // The second delivery fails: the first one's files are remembered with the rest of the old state, and the
  // next run sends only what did not arrive.
  for (std::size_t i = 2300; i < long_names.size(); ++i) write_file(source / long_names[i], "changed again");
  peer.clear();
  // Atomic because the handler runs on the peer's server thread.
  std::atomic<int> deliveries{0};
  peer.handle("POST", "/api/backups/receive", [&](const httplib::Request&, httplib::Response& res) {
    if (deliveries++ == 0)
      res.set_content(R"({"applied":100000,"skipped":0,"status":"ok"})", "application/json");
    else
      res.status = 500, res.set_content("full", "text/plain");
  });
  // The failure decides the text for the whole destination, even though the first delivery was
  // applied.
  ASSERT_EQ(backup::run_backup_job(job), prefix + "rejected (HTTP 500: full)");
  metas = delivered_metas();
  ASSERT_EQ(metas.size(), 2u);
  const json first = json::parse(metas[0]);
  const auto saved = backup::load_backup_state(job.id, test::PEER_ID);
  EXPECT_EQ(saved.size(), 2302u);
  const auto now = backup::scan_source_folder(source).files;
  std::size_t rest = 0;
  for (const auto& [path, meta] : now) {
    // The first delivery's own description tells which files arrived, so the test does not depend
    // on where the run splits them.
    const bool arrived = first["hashes"].contains(std::string(path));
    ASSERT_TRUE(saved.contains(path)) << path;
    // A file that arrived, or one of the two unchanged .txt files, must be saved as it is now. A
    // long-named file from the failed delivery must still have its old entry, so that the next run
    // sees a difference.
    EXPECT_EQ(saved.at(path) == meta, arrived || !path.ends_with("f")) << path;
    rest += arrived || !path.ends_with("f") ? 0 : 1;
  }
  // Makes sure that the failed delivery had files of its own; otherwise the run below would have
  // nothing left to prove.
  EXPECT_GT(rest, 0u);
  peer.answer("POST", "/api/backups/receive", 200, R"({"applied":100000,"skipped":0,"status":"ok"})");
  EXPECT_EQ(backup::run_backup_job(job), prefix + fmt::format("sent {} file(s)", rest));
  // With the remaining files delivered, the saved state is the present scan again, file for file.
  EXPECT_EQ(backup::load_backup_state(job.id, test::PEER_ID), now);
}

// A name that no destination stores (legal here) is left out and costs only itself: the rest is remembered.
TEST_F(BackupJobs, ANameNoDestinationStoresCostsOnlyThatFile) {
  write_file(source / "a:b.txt", "colon");
  const auto job = create(new_job());
  const std::string prefix = test::PEER_ID + std::string(": ");
  // Three files are in the source, but the one with the colon is neither sent nor reported as a
  // failure.
  EXPECT_EQ(backup::run_backup_job(job), prefix + "sent 2 file(s)");
  EXPECT_FALSE(last_meta()["hashes"].contains("a:b.txt"));
  EXPECT_EQ(backup::load_backup_state(job.id, test::PEER_ID).size(), 2u);
  // The file left out is in no state, yet it must not look like a new file on every run.
  EXPECT_EQ(backup::run_backup_job(job), prefix + "up to date");
  write_file(source / "a.txt", "alpha, changed");
  answer_applied(1);
  EXPECT_EQ(backup::run_backup_job(job), prefix + "sent 1 file(s)");
}

// A destination that keeps the backup somewhere new: the new place is recorded only once a delivery arrived
// there, so a failed first delivery is followed by a full one, not by "up to date".
TEST_F(BackupJobs, AMovedDestinationIsRecordedOnlyWithADeliveryThatArrived) {
  const auto job = create(new_job());
  const std::string prefix = test::PEER_ID + std::string(": ");
  ASSERT_EQ(backup::run_backup_job(job), prefix + "sent 2 file(s)");
  peer.answer("GET", "/api/backups/where", 200, R"({"path":"/elsewhere/Docs.zip"})");
  peer.answer("POST", "/api/backups/receive", 500, R"({"error":"apply failed: disk full"})");
  // Without a status of its own, a JSON error body is not taken apart: it is quoted as plain text.
  EXPECT_EQ(backup::run_backup_job(stored(job.id)),
            prefix + R"(rejected (HTTP 500: {"error":"apply failed: disk full"}))");
  // The old place has to stay on record. It is the difference from the new answer that makes the
  // next run send everything again.
  EXPECT_EQ(stored(job.id).dest_paths.at(test::PEER_ID), "/backups/laptop/Docs.zip");
  answer_applied(2);
  // Neither file has changed since the first run; both go because the new place has received
  // nothing yet.
  EXPECT_EQ(backup::run_backup_job(stored(job.id)), prefix + "sent 2 file(s)");
  EXPECT_EQ(stored(job.id).dest_paths.at(test::PEER_ID), "/elsewhere/Docs.zip");
  EXPECT_EQ(backup::run_backup_job(stored(job.id)), prefix + "up to date");
}

// A folder the scan cannot open: the scan does not know every file, so the run sends no keep list.
TEST_F(BackupJobs, AScanThatCouldNotReadAFolderSendsNoKeepList) {
  json body = new_job();
  body["prune_deleted"] = true;
  const auto job = create(body);
  const std::string prefix = test::PEER_ID + std::string(": ");
  ASSERT_EQ(backup::run_backup_job(job), prefix + "sent 2 file(s)");
  ASSERT_TRUE(last_meta().contains("keep"));

  // A change outside the closed folder, so that there is a delivery whose description can be
  // looked at.
  write_file(source / "c.txt", "gamma");
  fs::permissions(source / "sub", fs::perms::none);
  std::string result;
  {
    // Held for the run alone and released before the folder's permissions are given back.
    test::FolderModesBind bind;
    answer_applied(1);
    result = backup::run_backup_job(job);
  }
  // Comes before the checks, so that the folder can be entered and removed again whatever they
  // find.
  fs::permissions(source / "sub", fs::perms::owner_all);
  EXPECT_EQ(result, prefix + "sent 1 file(s)");
  // The new file is the one entry: what lies in the closed folder is not sent again.
  EXPECT_EQ(last_meta()["hashes"].size(), 1u);
  EXPECT_FALSE(last_meta().contains("keep"));
}

// A step that fails by an exception is named in its destination's text; the other destinations are served and
// the run's sizes and paths recorded.
TEST_F(BackupJobs, AStepThatThrowsIsNamedAndTheRestOfTheRunRecorded) {
  pin_devices({test::PEER_ID, OTHER_ID});
  // The hook is shared by all runs and captures a local variable of this test by reference. The
  // destructor removes it however the test ends, so no later run can call it.
  struct Unhook {
    ~Unhook() { backup::set_run_step_hook({}); }
  } unhook;
  for (const char* step : {"where request", "state load", "comparison", "upload", "state save"}) {
    SCOPED_TRACE(step);
    // A new job for each step, so no state from the round before turns a delivery into up to date.
    // The failing destination comes first, which shows that the run goes on after it.
    const auto job = create(new_job({OTHER_ID, test::PEER_ID}));
    // The hook is told the destination and the step about to be done. It throws for one pair of
    // them, so the second destination passes through the same steps undisturbed.
    backup::set_run_step_hook([&](const std::string& dest, std::string_view at) {
      if (dest == OTHER_ID && at == step) throw std::runtime_error("broken");
    });
    EXPECT_EQ(backup::run_backup_job(job),
              OTHER_ID + ": " + step + " failed \u00b7 " + test::PEER_ID + ": sent 2 file(s)");
    const auto after = stored(job.id);
    EXPECT_EQ(after.last_source_size, 9u);
    EXPECT_GT(after.last_sent_size, 0u);
    EXPECT_TRUE(after.dest_paths.contains(test::PEER_ID));
    // Holds for the failed upload too: the archive built for it is removed although an exception
    // ended the step.
    EXPECT_TRUE(fs::is_empty(config::data_dir() / "tmp"));
  }
}

// A run recorded while the clock was ahead counts as a run now: the job is due again at its next slot, not only
// once the clock reaches that time.
TEST_F(BackupJobs, ALastRunInTheFutureCountsAsNow) {
  json hourly = new_job();
  hourly["schedule"] = {{"kind", "hourly"}, {"time", "00:00"}};
  const auto job = create(hourly);
  const auto now = std::chrono::system_clock::now();
  const std::int64_t now_seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  // Sets the time directly in the store, a year of 365 days ahead, since no run could record it
  // with the clock as it is.
  ASSERT_TRUE(backup::update_backup_jobs([&](std::vector<backup::BackupJob>& jobs) {
    jobs[0].last_run = now_seconds + 365 * 86400;
    return true;
  }));
  // The first tick starts nothing. It replaces the future time with the present one, which is why
  // the run time is set while there is still no result.
  backup::run_due_backup_jobs(now);
  EXPECT_EQ(stored(job.id).last_run, now_seconds);
  EXPECT_FALSE(stored(job.id).last_result);
  // One hour further on, an hourly slot has passed wherever in the hour the test began: with a
  // corrected last run at 10:20, the slot at 11:00 is behind a tick at 11:20.
  backup::run_due_backup_jobs(now + std::chrono::hours(1));
  EXPECT_EQ(stored(job.id).last_result, test::PEER_ID + std::string(": sent 2 file(s)"));
}
