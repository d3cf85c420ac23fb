#include <gtest/gtest.h>

#include <ctime>

#include <cstdlib>
#include "backup/schedule.h"

using namespace tessary;
using backup::BackupJob;
using backup::Moment;

namespace {

// Central European rules without the time-zone database: +1, and +2 from the last Sunday of March 02:00 to the
// last Sunday of October 03:00. In 2026 the clocks go forward on 29 March and back on 25 October.
class BackupSchedule : public ::testing::Test {
 protected:
  BackupSchedule() {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
  }
  ~BackupSchedule() override {
    if (saved_)
      ::setenv("TZ", saved_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// The instant at which the local clock shows the given time, with the offset (hours east of UTC) in effect then.
Moment local(int y, unsigned mo, unsigned d, int h, int mi, int s, int offset_hours, int ms = 0) {
  const auto day = std::chrono::sys_days{std::chrono::year{y} / mo / d};
  return Moment(day) + std::chrono::hours(h - offset_hours) + std::chrono::minutes(mi) + std::chrono::seconds(s) +
         std::chrono::milliseconds(ms);
}

std::int64_t secs(Moment m) { return std::chrono::floor<std::chrono::seconds>(m.time_since_epoch()).count(); }

BackupJob job(const std::string& kind, const std::string& time, std::optional<std::uint8_t> weekday = {},
              std::optional<Moment> last_run = {}) {
  BackupJob j;
  j.id = "j";
  j.schedule = {kind, time, weekday};
  if (last_run) j.last_run = secs(*last_run);
  return j;
}

TEST(BackupScheduleTime, ParsesHoursAndMinutesStrictly) {
  using P = std::optional<std::pair<std::uint8_t, std::uint8_t>>;
  const std::vector<std::pair<std::string, P>> cases = {
      {"03:00", P({3, 0})},  {"7:5", P({7, 5})},         {" 07 : 05 ", P({7, 5})}, {"+7:05", P({7, 5})},
      {"24:00", P({24, 0})}, {"255:255", P({255, 255})}, {"000007:05", P({7, 5})}, {"\u00A007:05\u2003", P({7, 5})},
      {"7", std::nullopt},   {"07:5a", std::nullopt},    {"-1:00", std::nullopt},  {"256:00", std::nullopt},
      {":30", std::nullopt}, {"07:05:00", std::nullopt}, {"0 7:05", std::nullopt}, {"+:05", std::nullopt},
      {"07:", std::nullopt}, {"", std::nullopt},         {"++7:05", std::nullopt}, {"７:05", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(backup::parse_schedule_time(text), expected) << text;
}

TEST_F(BackupSchedule, DailyWorkedExample) {
  // Winter: the offset is +1 all along.
  auto j = job("daily", "03:00", {}, local(2026, 1, 13, 3, 12, 0, 1));
  EXPECT_FALSE(backup::is_job_due(j, local(2026, 1, 14, 2, 59, 30, 1)));
  EXPECT_TRUE(backup::is_job_due(j, local(2026, 1, 14, 3, 0, 0, 1)));
  EXPECT_EQ(backup::next_run_at(j, local(2026, 1, 14, 3, 0, 0, 1)), secs(local(2026, 1, 15, 3, 0, 0, 1)));
  j.last_run = secs(local(2026, 1, 14, 3, 20, 0, 1));
  EXPECT_FALSE(backup::is_job_due(j, local(2026, 1, 14, 3, 21, 0, 1)));
  EXPECT_EQ(backup::next_run_at(j, local(2026, 1, 14, 3, 21, 0, 1)), secs(local(2026, 1, 15, 3, 0, 0, 1)));
  EXPECT_EQ(backup::next_run_at(job("daily", "00:05"), local(2026, 1, 14, 23, 59, 0, 1)),
            secs(local(2026, 1, 15, 0, 5, 0, 1)));
  // Started later the same day: due once; on the next day only that day's slot counts.
  j.last_run = secs(local(2026, 1, 12, 3, 5, 0, 1));
  EXPECT_TRUE(backup::is_job_due(j, local(2026, 1, 14, 17, 0, 0, 1)));
  j.last_run = secs(local(2026, 1, 14, 17, 0, 30, 1));
  EXPECT_FALSE(backup::is_job_due(j, local(2026, 1, 14, 17, 1, 0, 1)));
  EXPECT_FALSE(backup::is_job_due(j, local(2026, 1, 15, 2, 0, 0, 1)));
  EXPECT_TRUE(backup::is_job_due(j, local(2026, 1, 15, 3, 0, 0, 1)));
}

TEST_F(BackupSchedule, HourlyWorkedExample) {
  auto j = job("hourly", "00:15", {}, local(2026, 1, 14, 10, 16, 0, 1));
  EXPECT_FALSE(backup::is_job_due(j, local(2026, 1, 14, 10, 40, 0, 1)));
  EXPECT_FALSE(backup::is_job_due(j, local(2026, 1, 14, 11, 14, 59, 1, 999)));
  EXPECT_TRUE(backup::is_job_due(j, local(2026, 1, 14, 11, 15, 0, 1)));
  EXPECT_EQ(backup::next_run_at(j, local(2026, 1, 14, 10, 40, 0, 1)), secs(local(2026, 1, 14, 11, 15, 0, 1)));
  EXPECT_EQ(backup::next_run_at(j, local(2026, 1, 14, 10, 5, 0, 1)), secs(local(2026, 1, 14, 10, 15, 0, 1)));
  // The hour is not used, even out of range; the minute is.
  auto wild = job("hourly", "99:10", {}, local(2026, 1, 14, 10, 11, 0, 1));
  EXPECT_FALSE(backup::is_job_due(wild, local(2026, 1, 14, 11, 9, 0, 1)));
  EXPECT_TRUE(backup::is_job_due(wild, local(2026, 1, 14, 11, 10, 0, 1)));
  EXPECT_FALSE(backup::is_job_due(job("hourly", "05:75"), local(2026, 1, 14, 11, 10, 0, 1)));
  EXPECT_EQ(backup::next_run_at(job("hourly", "05:75"), local(2026, 1, 14, 11, 10, 0, 1)), std::nullopt);
  // A clock set back below last_run: not due until a slot later than last_run.
  auto back = job("hourly", "00:15", {}, local(2026, 1, 14, 12, 20, 0, 1));
  EXPECT_FALSE(backup::is_job_due(back, local(2026, 1, 14, 11, 30, 0, 1)));
  EXPECT_FALSE(backup::is_job_due(back, local(2026, 1, 14, 12, 30, 0, 1)));
  EXPECT_TRUE(backup::is_job_due(back, local(2026, 1, 14, 13, 15, 0, 1)));
}

TEST_F(BackupSchedule, WeeklyWorkedExample) {
  // 2026-01-05 is a Monday, 01-07 a Wednesday.
  auto j = job("weekly", "18:30", 2, local(2025, 12, 31, 18, 31, 0, 1));
  EXPECT_EQ(backup::next_run_at(j, local(2026, 1, 5, 9, 0, 0, 1)), secs(local(2026, 1, 7, 18, 30, 0, 1)));
  EXPECT_EQ(backup::next_run_at(j, local(2026, 1, 7, 18, 0, 0, 1)), secs(local(2026, 1, 7, 18, 30, 0, 1)));
  EXPECT_EQ(backup::next_run_at(j, local(2026, 1, 7, 19, 0, 0, 1)), secs(local(2026, 1, 14, 18, 30, 0, 1)));
  EXPECT_FALSE(backup::is_job_due(j, local(2026, 1, 7, 18, 29, 0, 1)));
  EXPECT_TRUE(backup::is_job_due(j, local(2026, 1, 7, 18, 30, 0, 1)));
  EXPECT_TRUE(backup::is_job_due(j, local(2026, 1, 7, 23, 59, 0, 1)));
  EXPECT_FALSE(backup::is_job_due(j, local(2026, 1, 8, 18, 30, 0, 1)));  // the missed week is not made up

  // Without a weekday: due every day, while the next start named is a Monday.
  auto daily = job("weekly", "18:30", {}, local(2026, 1, 6, 18, 31, 0, 1));
  EXPECT_TRUE(backup::is_job_due(daily, local(2026, 1, 7, 18, 30, 0, 1)));
  EXPECT_EQ(backup::next_run_at(daily, local(2026, 1, 7, 9, 0, 0, 1)), secs(local(2026, 1, 12, 18, 30, 0, 1)));
  EXPECT_EQ(backup::next_run_at(daily, local(2026, 1, 5, 19, 0, 0, 1)), secs(local(2026, 1, 12, 18, 30, 0, 1)));

  // A weekday of 7 or more is never due; its next start counts it modulo 7 (9 is a Wednesday).
  auto nine = job("weekly", "18:30", 9);
  EXPECT_FALSE(backup::is_job_due(nine, local(2026, 1, 7, 19, 0, 0, 1)));
  EXPECT_EQ(backup::next_run_at(nine, local(2026, 1, 5, 9, 0, 0, 1)), secs(local(2026, 1, 7, 18, 30, 0, 1)));
}

TEST_F(BackupSchedule, OtherKindsAreDailyAndBadTimesNeverRun) {
  for (const std::string kind : {"daily", "Hourly", "DAILY", "", "monthly"}) {
    SCOPED_TRACE(kind);
    auto j = job(kind, "7 : 5", {}, local(2026, 1, 13, 8, 0, 0, 1));
    EXPECT_FALSE(backup::is_job_due(j, local(2026, 1, 14, 7, 4, 59, 1)));
    EXPECT_TRUE(backup::is_job_due(j, local(2026, 1, 14, 7, 5, 0, 1)));
    EXPECT_EQ(backup::next_run_at(j, local(2026, 1, 14, 8, 0, 0, 1)), secs(local(2026, 1, 15, 7, 5, 0, 1)));
  }
  for (const std::string time : {"24:00", "12:60", "07:05:00", "x"}) {
    for (const std::string kind : {"daily", "weekly"}) {
      SCOPED_TRACE(kind + " " + time);
      EXPECT_FALSE(backup::is_job_due(job(kind, time), local(2026, 1, 14, 23, 59, 0, 1)));
      EXPECT_EQ(backup::next_run_at(job(kind, time), local(2026, 1, 14, 1, 0, 0, 1)), std::nullopt);
    }
  }
  auto off = job("hourly", "00:00");
  off.enabled = false;
  EXPECT_FALSE(backup::is_job_due(off, local(2026, 1, 14, 12, 0, 0, 1)));
  EXPECT_EQ(backup::next_run_at(off, local(2026, 1, 14, 12, 0, 0, 1)), std::nullopt);
}

TEST_F(BackupSchedule, SkippedAndRepeatedLocalTimes) {
  // 29 March: 02:00 becomes 03:00, so 02:30 does not exist that day.
  auto gap = job("daily", "02:30");
  EXPECT_FALSE(backup::is_job_due(gap, local(2026, 3, 29, 4, 0, 0, 2)));
  EXPECT_EQ(backup::next_run_at(gap, local(2026, 3, 29, 0, 30, 0, 1)), std::nullopt);
  EXPECT_EQ(backup::next_run_at(gap, local(2026, 3, 29, 23, 0, 0, 2)), std::nullopt);
  EXPECT_TRUE(backup::is_job_due(gap, local(2026, 3, 30, 2, 30, 0, 2)));
  // The day before, the start named is 24 hours after that day's 02:30: 03:30 by the new clock.
  EXPECT_EQ(backup::next_run_at(gap, local(2026, 3, 28, 23, 0, 0, 1)), secs(local(2026, 3, 29, 3, 30, 0, 2)));

  // 25 October: 03:00 becomes 02:00, so 02:30 happens twice.
  auto twice = job("daily", "02:30");
  EXPECT_FALSE(backup::is_job_due(twice, local(2026, 10, 25, 12, 0, 0, 1)));
  EXPECT_EQ(backup::next_run_at(twice, local(2026, 10, 25, 0, 30, 0, 2)), std::nullopt);
  EXPECT_TRUE(backup::is_job_due(twice, local(2026, 10, 26, 2, 30, 0, 1)));

  // Hourly: neither pass through the repeated hour has a slot; the hour after it does.
  auto hourly = job("hourly", "00:15", {}, local(2026, 10, 25, 1, 20, 0, 2));
  for (const Moment now : {local(2026, 10, 25, 2, 20, 0, 2), local(2026, 10, 25, 2, 20, 0, 1)}) {
    EXPECT_FALSE(backup::is_job_due(hourly, now));
    EXPECT_EQ(backup::next_run_at(hourly, now), std::nullopt);
  }
  EXPECT_TRUE(backup::is_job_due(hourly, local(2026, 10, 25, 3, 20, 0, 1)));
  EXPECT_EQ(backup::next_run_at(hourly, local(2026, 10, 25, 3, 20, 0, 1)), secs(local(2026, 10, 25, 4, 15, 0, 1)));

  // Next starts are days of 86400 s: across the change the clock time is off by the hour it moved.
  auto monday = job("weekly", "03:00");
  EXPECT_EQ(backup::next_run_at(monday, local(2026, 3, 28, 10, 0, 0, 1)), secs(local(2026, 3, 30, 4, 0, 0, 2)));
}

TEST_F(BackupSchedule, TheSystemZoneFollowsTz) {
  EXPECT_EQ(backup::system_zone().utc_offset(secs(local(2026, 1, 14, 12, 0, 0, 1))), 3600);
  EXPECT_EQ(backup::system_zone().utc_offset(secs(local(2026, 7, 14, 12, 0, 0, 2))), 7200);
}

}  // namespace
