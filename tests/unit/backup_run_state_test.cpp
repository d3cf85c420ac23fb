/*
 * Checks the shared record of backup runs, where free functions keep a running mark, a cancel
 * request and the latest progress under a job id. RunningJob holds a mark for its lifetime and
 * UploadProgressReader writes progress as a file is read, so the tests act through them and then
 * query the same record. That record outlives a single test, so the tests keep to separate job
 * ids.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "backup/run_state.h"
#include "temp_home.h"

namespace fs = std::filesystem;
using namespace tessary;

namespace {

TEST(BackupRunState, SizeTexts) {
  // The unit is picked before rounding: 1048575 is below 1048576, so it is divided by 1024 and its
  // 1023.999 prints as 1024.0 KB. TB is the last unit, so 2^50 stays 1024.0 TB.
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1280, "1.2 KB"},  // 1.25: the tie goes to the even digit
      {1536, "1.5 KB"},
      {4'194'304, "4.0 MB"},
      {1'048'575, "1024.0 KB"},
      {10ULL << 30, "10.0 GB"},
      {1ULL << 50, "1024.0 TB"},
      {~0ULL, "16777216.0 TB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(backup::size_text(bytes), text) << bytes;
}

TEST(BackupRunState, MarksRequestsAndProgressAreKeptPerJob) {
  EXPECT_FALSE(backup::is_job_running("rs-a"));
  backup::set_job_running("rs-a", true);
  backup::set_job_running("rs-a", true);
  EXPECT_TRUE(backup::is_job_running("rs-a"));
  EXPECT_FALSE(backup::is_job_running("rs-b"));
  backup::set_job_running("rs-a", false);
  backup::set_job_running("rs-a", false);
  EXPECT_FALSE(backup::is_job_running("rs-a"));

  backup::request_cancel("no-such-job");  // stored like any other
  EXPECT_TRUE(backup::is_cancel_requested("no-such-job"));
  backup::clear_cancel_request("no-such-job");
  EXPECT_FALSE(backup::is_cancel_requested("no-such-job"));

  EXPECT_EQ(backup::job_progress("rs-a"), std::nullopt);
  backup::set_job_progress("rs-a", "Indexing", 0, "Scanning files\u2026");
  backup::set_job_progress("rs-a", "Compressing", 41.67f, "25 / 60 files");
  EXPECT_EQ(backup::job_progress("rs-a"), (backup::BackupProgress{"Compressing", 41.67f, "25 / 60 files"}));
  // The float is widened to double here because 41.67 written as a double is a slightly different
  // number and would not compare equal.
  EXPECT_EQ(
      backup::job_progress("rs-a")->to_json(),
      (nlohmann::json{{"phase", "Compressing"}, {"pct", static_cast<double>(41.67f)}, {"detail", "25 / 60 files"}}));
  backup::clear_job_progress("rs-a");
  EXPECT_EQ(backup::job_progress("rs-a"), std::nullopt);
}

TEST(BackupRunState, OnlyOneRunOfAJobStartsAndItsMarkGoesEvenWhenTheRunThrows) {
  std::atomic<int> started{0};
  // Keeps the winning run alive until all threads have joined. If it died inside its thread, the
  // mark would go and a later thread could start too, making the count 2. Each thread writes only
  // its own slot, so no lock is needed.
  std::vector<std::optional<backup::RunningJob>> held(16);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < held.size(); ++i)
    threads.emplace_back([&, i] {
      if (auto run = backup::RunningJob::try_start("rs-race")) {
        held[i].emplace(std::move(*run));
        ++started;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(started, 1);
  EXPECT_TRUE(backup::is_job_running("rs-race"));
  held.clear();
  EXPECT_FALSE(backup::is_job_running("rs-race"));

  try {
    auto run = backup::RunningJob::try_start("rs-throw");
    ASSERT_TRUE(run);
    auto moved = std::move(*run);  // the mark travels with the run (the manual run hands it to its task)
    // Destroys the moved-from run, which must leave the mark alone because moved now owns it.
    run.reset();
    EXPECT_TRUE(backup::is_job_running("rs-throw"));
    backup::set_job_progress("rs-throw", "Sending", 10, "x");
    // Unwinding destroys moved, and that alone must drop both the mark and the progress.
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(backup::is_job_running("rs-throw"));
  EXPECT_EQ(backup::job_progress("rs-throw"), std::nullopt);
}

class UploadProgress : public ::testing::Test {
 protected:
  test::TempHome home;
  int open_file(std::uint64_t size) {
    const fs::path path = home.path() / "delta.tmp";
    test::write_file(path, std::string(size, 'x'));
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  // Reads everything in 4096-byte chunks, noting the progress after every read that changed it.
  std::vector<backup::BackupProgress> read_all(const std::string& job, std::uint64_t size, std::uint64_t total) {
    backup::clear_job_progress(job);
    backup::UploadProgressReader reader(job, open_file(size), total);
    std::vector<backup::BackupProgress> seen;
    char buffer[4096];
    while (reader.read(buffer, sizeof buffer) > 0) {
      auto p = backup::job_progress(job);
      // Equal neighbours are noted once, so a repeated report with the same values does not
      // lengthen the list.
      if (p && (seen.empty() || !(seen.back() == *p))) seen.push_back(*p);
    }
    EXPECT_EQ(reader.sent(), size);
    return seen;
  }
};

TEST_F(UploadProgress, ReportsEveryFourMebibytesAndAtTheEnd) {
  using P = backup::BackupProgress;
  EXPECT_EQ(read_all("up-exact", 4'194'304, 4'194'304), (std::vector<P>{{"Sending", 100, "4.0 MB / 4.0 MB"}}));
  // 4 of 10 MiB gives 40 and 8 gives 80; the last 2 MiB fall short of a full step and are reported
  // at the end.
  EXPECT_EQ(read_all("up-ten", 10 << 20, 10 << 20), (std::vector<P>{{"Sending", 40, "4.0 MB / 10.0 MB"},
                                                                    {"Sending", 80, "8.0 MB / 10.0 MB"},
                                                                    {"Sending", 100, "10.0 MB / 10.0 MB"}}));
  // Size unknown (0): every read reports, at 0 percent.
  const auto unknown = read_all("up-zero", 3 * 4096, 0);
  ASSERT_EQ(unknown.size(), 3u);
  EXPECT_EQ(unknown.back(), (P{"Sending", 0, "12.0 KB / 0 B"}));
  // The file grew after it was measured.
  const auto grew = read_all("up-grew", 8192, 4096);
  // 8192 bytes sent of 4096 make 200: the percentage is not capped at 100.
  EXPECT_EQ(grew.back(), (P{"Sending", 200, "8.0 KB / 4.0 KB"}));
}

}  // namespace
