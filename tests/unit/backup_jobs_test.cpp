/*
 * Checks how the list of backup jobs is kept as one JSON file: the exact text written, what is
 * read back, and what becomes of a file that is broken or cannot be read. Tests put jobs there
 * with save_backup_jobs or write raw text, call the recording, merging or updating functions, then
 * load the file again and compare. Two kinds of failure are kept apart. Content that does not
 * parse is moved aside and loads as an empty list, while a file that cannot be read at all is an
 * error and stays where it is.
 */
#include <gtest/gtest.h>

#include <thread>

#include "backup/jobs.h"
#include "config/data_folders.h"
#include "temp_home.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tessary;
using backup::BackupJob;

namespace {

class BackupJobs : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so the home is in place before the test body runs
  // and no test sees another's job file.
  test::TempHome home;
  fs::path file() const { return backup::backup_jobs_path(); }
  // The error code keeps a missing data folder from throwing: the iteration is then empty and so
  // is the result.
  std::vector<fs::path> corrupt_copies() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(config::data_dir(), ec))
      if (e.path().filename().string().starts_with("backup_jobs.json.corrupt-")) out.push_back(e.path());
    return out;
  }
  // Fails the test on a load error but lets it go on with an empty list. An empty result alone
  // therefore does not tell a missing file from a failed load; the recorded failure does.
  std::vector<BackupJob> load() {
    auto jobs = backup::load_backup_jobs();
    EXPECT_TRUE(jobs.ok()) << jobs.error();
    return jobs.ok() ? *jobs : std::vector<BackupJob>{};
  }
};

// Leaves enabled, compress and prune_deleted at their defaults, so the expected file text also
// pins those. The history is newest first, and its first record agrees with last_run and
// last_result. Only one of the two destinations has a path, while both have names.
BackupJob sample_job(const std::string& id = "0123456789abcdef0123456789abcdef") {
  BackupJob job;
  job.id = id;
  job.name = "Fotos «2024»";
  job.source_path = R"(C:\Users\ann\Pictures)";
  job.destinations = {"desk_aa:bb", "laptop"};
  job.schedule = {"weekly", "03:00", 2};
  job.last_run = 1700000000;
  job.last_result = "ok";
  job.last_source_size = 12345;
  job.last_sent_size = 678;
  job.history = {{1700000000, "ok"}, {1690000000, "failed: x"}};
  job.dest_paths = {{"desk_aa:bb", "D:\\Backups\\Fotos.zip"}};
  job.dest_names = {{"desk_aa:bb", "Desk"}, {"laptop", "Laptop"}};
  return job;
}

// A minimal job object with only the required keys, as text to splice into invalid variants.
const std::string MINIMAL =
    R"({"id":"j1","name":"n","source_path":"/s","destinations":["d"],"schedule":{"kind":"daily","time":"03:00"}})";

TEST_F(BackupJobs, NoFileIsTheEmptyListAndTheFirstSaveCreatesTheFolderAndFile) {
  EXPECT_FALSE(fs::exists(config::data_dir()));
  EXPECT_TRUE(load().empty());
  ASSERT_TRUE(backup::save_backup_jobs({}).ok());
  EXPECT_EQ(test::read_file(file()), "[]");
  // Masking with perms::all drops the set-id and sticky bits, so the comparison is for exactly
  // 0600: the owner reads and writes, and nobody else has access.
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(BackupJobs, FileListsTheFifteenKeysInDeclaredOrderAndTheReplyFormSortsThem) {
  ASSERT_TRUE(backup::save_backup_jobs({sample_job()}).ok());
  // Compared as a whole, so key order, the two-space indent and the missing final newline all
  // count. In this raw string a doubled backslash is JSON's escape for the single one in
  // sample_job, and the «» stay as plain UTF-8.
  const std::string expected = R"([
  {
    "id": "0123456789abcdef0123456789abcdef",
    "name": "Fotos «2024»",
    "source_path": "C:\\Users\\ann\\Pictures",
    "destinations": [
      "desk_aa:bb",
      "laptop"
    ],
    "schedule": {
      "kind": "weekly",
      "time": "03:00",
      "weekday": 2
    },
    "enabled": true,
    "last_run": 1700000000,
    "last_result": "ok",
    "compress": true,
    "prune_deleted": false,
    "last_source_size": 12345,
    "last_sent_size": 678,
    "history": [
      {
        "at": 1700000000,
        "result": "ok"
      },
      {
        "at": 1690000000,
        "result": "failed: x"
      }
    ],
    "dest_paths": {
      "desk_aa:bb": "D:\\Backups\\Fotos.zip"
    },
    "dest_names": {
      "desk_aa:bb": "Desk",
      "laptop": "Laptop"
    }
  }
])";
  EXPECT_EQ(test::read_file(file()), expected);
  EXPECT_EQ(load(), std::vector<BackupJob>{sample_job()});

  // Empty values must still be written, as null, [] or {}, so that every job in the file has the
  // same keys. The commas in the searched text matter: weekday has none because it is the last key
  // of the schedule.
  BackupJob fresh = sample_job();
  fresh.last_run.reset();
  fresh.last_result.reset();
  fresh.schedule.weekday.reset();
  fresh.history.clear();
  fresh.dest_paths.clear();
  EXPECT_NE(backup::jobs_text({fresh}).find(R"("last_run": null,)"), std::string::npos);
  EXPECT_NE(backup::jobs_text({fresh}).find(R"("weekday": null)"), std::string::npos);
  EXPECT_NE(backup::jobs_text({fresh}).find(R"("history": [],)"), std::string::npos);
  EXPECT_NE(backup::jobs_text({fresh}).find(R"("dest_paths": {},)"), std::string::npos);

  std::vector<std::string> keys;
  // Held in a variable because items() refers to the object it iterates; a temporary could be gone
  // before the loop runs. nlohmann's default object is a sorted map, hence the alphabetical order
  // here against the declared order in the file.
  const json reply = sample_job().to_json();
  for (const auto& [key, value] : reply.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"compress", "dest_names", "dest_paths", "destinations", "enabled",
                                            "history", "id", "last_result", "last_run", "last_sent_size",
                                            "last_source_size", "name", "prune_deleted", "schedule", "source_path"}));
}

TEST_F(BackupJobs, AbsentOptionalKeysTakeTheirDefaultsAndUnknownKeysGoAtTheNextSave) {
  std::string text = MINIMAL;
  // Inserting at size() - 1 puts the text just before the job's closing brace. The unknown value
  // is nested, so the reader has to pass over a whole subtree and not just a single value.
  text.insert(text.size() - 1, R"(,"colour":{"deep":[1,2,{"x":null}]})");
  // Whitespace on both sides of the array is allowed, unlike the other trailing text in the broken
  // cases below.
  test::write_file(file(), "\n [" + text + "]\t\r\n");
  const auto jobs = load();
  ASSERT_EQ(jobs.size(), 1u);
  const BackupJob& job = jobs[0];
  EXPECT_TRUE(job.enabled);
  EXPECT_TRUE(job.compress);
  EXPECT_FALSE(job.prune_deleted);
  EXPECT_FALSE(job.last_run);
  EXPECT_FALSE(job.last_result);
  EXPECT_FALSE(job.schedule.weekday);
  EXPECT_TRUE(job.history.empty());
  EXPECT_TRUE(job.dest_paths.empty());
  EXPECT_TRUE(job.dest_names.empty());
  EXPECT_EQ(job.last_source_size, 0u);
  EXPECT_EQ(job.last_sent_size, 0u);

  ASSERT_TRUE(backup::save_backup_jobs(jobs).ok());
  EXPECT_EQ(test::read_file(file()).find("colour"), std::string::npos);
}

TEST_F(BackupJobs, AnyBrokenJobMakesTheWholeFileUnreadableAndItIsSetAsideNotOverwritten) {
  // Replaces the first occurrence of a piece of MINIMAL. The piece must occur there exactly:
  // otherwise find gives npos and replace throws out_of_range.
  auto with = [](const std::string& from, const std::string& to) {
    std::string t = MINIMAL;
    t.replace(t.find(from), from.size(), to);
    return "[" + t + "]";
  };
  auto plus = [](const std::string& member) {
    std::string t = MINIMAL;
    t.insert(t.size() - 1, "," + member);
    return "[" + t + "]";
  };
  // The list, the job and 127 arrays: 129 levels.
  std::string deep = std::string(127, '[') + std::string(127, ']');
  // Several cases are values that a lenient reader would take. 1.0 and 1e9 are whole numbers but
  // not written as integers, 18446744073709551616 is 2^64, one more than 64 unsigned bits hold,
  // and a repeated key is refused instead of one value winning. In the UTF-8 case 0xC3 opens a
  // two-byte sequence that 0x28 cannot continue.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"no id", with(R"("id":"j1",)", "")},
      {"no name", with(R"("name":"n",)", "")},
      {"no source_path", with(R"("source_path":"/s",)", "")},
      {"no destinations", with(R"("destinations":["d"],)", "")},
      {"no schedule", with(R"(,"schedule":{"kind":"daily","time":"03:00"})", "")},
      {"schedule without kind", with(R"("kind":"daily",)", "")},
      {"schedule without time", with(R"(,"time":"03:00")", "")},
      {"run record without at", plus(R"("history":[{"result":"ok"}])")},
      {"run record without result", plus(R"("history":[{"at":1}])")},
      {"weekday 300", with(R"("time":"03:00")", R"("time":"03:00","weekday":300)")},
      {"weekday -1", with(R"("time":"03:00")", R"("time":"03:00","weekday":-1)")},
      {"enabled null", plus(R"("enabled":null)")},
      {"compress as text", plus(R"("compress":"yes")")},
      {"negative size", plus(R"("last_sent_size":-1)")},
      {"size with a fraction", plus(R"("last_source_size":1.0)")},
      {"size too large", plus(R"("last_source_size":18446744073709551616)")},
      {"last_run with exponent", plus(R"("last_run":1e9)")},
      {"destination not a text", with(R"(["d"])", R"(["d",7])")},
      {"dest_paths value not a text", plus(R"("dest_paths":{"a":1})")},
      {"history not an array", plus(R"("history":{})")},
      {"duplicate key", plus(R"("name":"again")")},
      {"duplicate nested key", with(R"("time":"03:00")", R"("time":"03:00","time":"04:00")")},
      {"text after the array", "[" + MINIMAL + "] x"},
      {"second array", "[" + MINIMAL + "][]"},
      {"not an array", MINIMAL},
      {"byte-order mark", "\xEF\xBB\xBF[" + MINIMAL + "]"},
      {"invalid UTF-8", with(R"("n")", "\"\xC3\x28\"")},
      {"nested deeper than 128", plus("\"colour\":" + deep)},
      {"empty file", ""},
  };
  for (const auto& [label, text] : cases) {
    SCOPED_TRACE(label);
    // A valid job first: one broken job spoils all of them.
    const std::string file_text = text.starts_with("[{") ? "[" + MINIMAL + "," + text.substr(1) : text;
    // A case "[{bad}]" is written as "[MINIMAL,{bad}]". Texts that do not start with "[{", such as
    // the empty file or the one with a byte-order mark, are written as they are.
    test::write_file(file(), file_text);
    // load() also expects success here: broken content is reported as an empty list, not as an
    // error.
    EXPECT_TRUE(load().empty());
    EXPECT_FALSE(fs::exists(file()));
    const auto copies = corrupt_copies();
    ASSERT_EQ(copies.size(), 1u);
    // The copy must match byte for byte, so the user's data can still be recovered by hand.
    EXPECT_EQ(test::read_file(copies[0]), file_text);
    // Clears the way for the next case, which again expects exactly one copy.
    fs::remove(copies[0]);
  }
  // 128 levels are fine.
  test::write_file(file(), "[" + MINIMAL.substr(0, MINIMAL.size() - 1) + ",\"x\":" + std::string(126, '[') +
                               std::string(126, ']') + "}]");
  EXPECT_EQ(load().size(), 1u);
}

TEST_F(BackupJobs, AFileThatCannotBeReadIsAnErrorAndNothingIsWritten) {
  fs::create_directories(file());  // reading a folder fails with EISDIR
  const auto loaded = backup::load_backup_jobs();
  ASSERT_FALSE(loaded.ok());
  EXPECT_TRUE(loaded.error().starts_with("load jobs: ")) << loaded.error();
  bool called = false;
  // The callback must not run at all: given an empty list in place of the unread one, it would
  // return true and ask for that to be saved.
  const auto updated = backup::update_backup_jobs([&](auto&) { return called = true; });
  EXPECT_FALSE(updated.ok());
  EXPECT_FALSE(called);
  backup::record_job_run("j1", "ok");
  EXPECT_TRUE(fs::is_directory(file()));
  // Setting aside is for content that was read and found broken; what could not be read is not
  // renamed.
  EXPECT_TRUE(corrupt_copies().empty());
}

TEST_F(BackupJobs, RecordingARunPutsItFirstKeepsEightAndSetsTheLastRun) {
  BackupJob job = sample_job();
  job.history.clear();
  // Fills the history to its limit, newest first, with times 1000 down to 993.
  for (int i = 0; i < 8; ++i) job.history.push_back({1000 - i, "run " + std::to_string(i)});
  // The job to be changed comes second, so the record has to find it by id and not by position.
  ASSERT_TRUE(backup::save_backup_jobs({sample_job("other"), job}).ok());

  // Without a time argument the run is stamped with the current time. Both bounds are whole
  // seconds like the stored value, so equality at either end is allowed.
  const auto before =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  backup::record_job_run(job.id, "Sent 3 files");
  const auto after =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const auto jobs = load();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0], sample_job("other"));
  const BackupJob& got = jobs[1];
  ASSERT_EQ(got.history.size(), backup::RUN_HISTORY_LIMIT);
  EXPECT_EQ(got.history[0].result, "Sent 3 files");
  EXPECT_GE(got.history[0].at, before);
  EXPECT_LE(got.history[0].at, after);
  EXPECT_EQ(got.last_run, got.history[0].at);
  EXPECT_EQ(got.last_result, "Sent 3 files");
  EXPECT_EQ(got.history[1].result, "run 0");
  // Eight old records and the new one make nine, so the oldest, "run 7", falls off and "run 6"
  // moves from index 6 to 7.
  EXPECT_EQ(got.history[7].result, "run 6");

  // Five thousand million does not fit in 32 bits, so a narrower size anywhere on the way to the
  // file and back would show.
  backup::record_job_sizes(job.id, 5'000'000'000ULL, 42);
  EXPECT_EQ(load()[1].last_source_size, 5'000'000'000ULL);
  EXPECT_EQ(load()[1].last_sent_size, 42u);
}

TEST_F(BackupJobs, RecordingForAnUnknownIdChangesNothing) {
  ASSERT_TRUE(backup::save_backup_jobs({sample_job()}).ok());
  const std::string text = test::read_file(file());
  backup::record_job_run("nope", "ok", 5);
  backup::record_job_sizes("nope", 1, 2);
  backup::merge_dest_paths("nope", {{"a", "b"}});
  EXPECT_EQ(test::read_file(file()), text);
}

TEST_F(BackupJobs, MergingDestinationPathsReplacesOnlyTheGivenDevices) {
  backup::merge_dest_paths("any", {});
  EXPECT_FALSE(fs::exists(file()));  // an empty map reads and writes nothing

  BackupJob job = sample_job();
  job.dest_paths = {{"A", "/a"}, {"B", "/b-old"}};
  ASSERT_TRUE(backup::save_backup_jobs({job}).ok());
  // A is not mentioned and stays, B is replaced and C is added. None of the three is among the
  // job's destinations: the merge does not check against that list.
  backup::merge_dest_paths(job.id, {{"B", "/b-new"}, {"C", "/c"}});
  EXPECT_EQ(load()[0].dest_paths, (std::map<std::string, std::string>{{"A", "/a"}, {"B", "/b-new"}, {"C", "/c"}}));
}

TEST_F(BackupJobs, TwoJobsWithOneIdRecordTheFirstAndRemoveBoth) {
  BackupJob first = sample_job("same"), second = sample_job("same");
  second.name = "second";
  ASSERT_TRUE(backup::save_backup_jobs({first, sample_job("x"), second}).ok());
  // The given time is stored as it is, though 77 is far earlier than the job's previous run.
  backup::record_job_run("same", "done", 77);
  auto jobs = load();
  EXPECT_EQ(jobs[0].last_run, 77);
  EXPECT_EQ(jobs[2].last_run, 1700000000);
  // Works on the loaded list and returns how many jobs it took out. Unlike recording, which stops
  // at the first match, it removes each job with the id.
  EXPECT_EQ(backup::remove_job_by_id(jobs, "same"), 2u);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].id, "x");
}

TEST_F(BackupJobs, ConcurrentChangesAreNotLost) {
  // Each change is a whole load-change-save under one lock: none of them overwrites another's job.
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 5; ++i) {
        const auto done = backup::update_backup_jobs([&](std::vector<BackupJob>& jobs) {
          jobs.push_back(sample_job(std::to_string(t) + "-" + std::to_string(i)));
          return true;
        });
        EXPECT_TRUE(done.ok()) << done.error();
        // Competes with the additions for the same file. Until thread 0 has added "0-0", the id is
        // unknown and the call changes nothing.
        backup::record_job_run("0-0", "again");
      }
    });
  for (auto& th : threads) th.join();
  const auto jobs = load();
  // Eight threads with five additions each make 40; a save based on an outdated list would leave
  // fewer.
  ASSERT_EQ(jobs.size(), 40u);
  for (const auto& job : jobs)
    if (job.id == "0-0") EXPECT_EQ(job.history.size(), backup::RUN_HISTORY_LIMIT);
}

}  // namespace
