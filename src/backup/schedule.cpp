/*
 * Turns a job's stored "H:M" text into instants and decides from them whether the job is due and
 * when it starts next. Both questions take the same path: parse the time, read the local date and
 * hour of `now` through the zone's offset, map the wanted local time back to Unix seconds, then
 * compare with `now` and, for dueness, with the last run. Nothing is kept between calls, so a
 * caller can pass its own moment and zone. A time that does not parse or cannot be placed on the
 * local clock makes the job not due and its next start empty.
 */
#include "backup/schedule.h"

#include <algorithm>
#include <ctime>
#include <vector>

#include "util/text.h"

namespace tessary::backup {

namespace {

using std::chrono::seconds;

class SystemZone final : public LocalZone {
 public:
  // A failed conversion counts as UTC, offset 0.
  long utc_offset(std::int64_t t) const override {
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    if (::localtime_r(&tt, &tm) == nullptr) return 0;
    return tm.tm_gmtoff;
  }
};

struct LocalFields {
  std::chrono::year_month_day date;
  int hour = 0;
  int weekday = 0;  // 0 = Monday
};

std::int64_t floor_seconds(Moment m) { return std::chrono::floor<seconds>(m.time_since_epoch()).count(); }

// Adds the offset and then splits the sum as if it were UTC. Flooring, not truncating, keeps
// instants before 1970 right: t = 0 at offset -3600 gives local -3600, day -1, hour (-3600 +
// 86400) / 3600 = 23, weekday (3 + 6) % 7 = 2, a Wednesday.
LocalFields local_fields(Moment now, const LocalZone& zone) {
  const std::int64_t t = floor_seconds(now);
  const std::int64_t local = t + zone.utc_offset(t);
  const auto days = std::chrono::floor<std::chrono::days>(seconds(local));
  const std::chrono::sys_days day{days};
  LocalFields out;
  out.date = std::chrono::year_month_day{day};
  out.hour = static_cast<int>((local - std::chrono::duration_cast<seconds>(days).count()) / 3600);
  out.weekday = static_cast<int>((std::chrono::weekday{day}.c_encoding() + 6) % 7);
  return out;
}

// The one instant at which the local clock shows `date` hour:minute:00; none when the zone skips that time or
// shows it twice.
std::optional<std::int64_t> unique_local_time(const std::chrono::year_month_day& date, int hour, int minute,
                                              const LocalZone& zone) {
  const std::int64_t naive = std::chrono::sys_days{date}.time_since_epoch().count() * 86400 + hour * 3600 + minute * 60;
  std::vector<std::int64_t> found;
  // Probing a day to either side finds the offsets before and after a nearby clock change. A
  // candidate stays only if its offset is in effect at the resulting instant. When +1 h becomes +2
  // h at 02:00, 02:30 yields 01:30 and 00:30 UTC, and both fail the check; when the clock goes
  // back, both pass and the time is ambiguous.
  for (const std::int64_t probe : {naive - 86400, naive, naive + 86400}) {
    const long offset = zone.utc_offset(probe);
    const std::int64_t t = naive - offset;
    if (zone.utc_offset(t) != offset) continue;
    if (std::find(found.begin(), found.end(), t) == found.end()) found.push_back(t);
  }
  if (found.size() != 1) return std::nullopt;
  return found.front();
}

// Takes decimal digits after at most one '+'. The limit is tested after each digit, so a long
// number is refused before `value` can overflow: "+7" and "007" give 7, "256" and "+" give none.
std::optional<std::uint8_t> parse_u8(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

// The hourly slot: now's local date and hour at minute M, with now's sub-second part.
std::optional<Moment> hourly_slot(unsigned minute, Moment now, const LocalZone& zone) {
  // The parser lets values up to 255 through, so the clock range is checked here.
  if (minute >= 60) return std::nullopt;
  const LocalFields local = local_fields(now, zone);
  const auto t = unique_local_time(local.date, local.hour, static_cast<int>(minute), zone);
  if (!t) return std::nullopt;
  // With the same fraction on both sides, comparing the slot with `now` amounts to comparing whole
  // seconds.
  const auto sub = now.time_since_epoch() - std::chrono::floor<seconds>(now.time_since_epoch());
  return Moment(seconds(*t)) + sub;
}

std::optional<std::int64_t> todays_moment(unsigned hour, unsigned minute, Moment now, const LocalZone& zone) {
  if (hour >= 24 || minute >= 60) return std::nullopt;
  return unique_local_time(local_fields(now, zone).date, static_cast<int>(hour), static_cast<int>(minute), zone);
}

}  // namespace

const LocalZone& system_zone() {
  static const SystemZone zone;
  return zone;
}

// Splits at the first colon, so "7:30:00" fails on its second part, "30:00". " 7 : 05 " gives 7
// and 5. The 24 and 60 limits are left to the slot functions.
std::optional<std::pair<std::uint8_t, std::uint8_t>> parse_schedule_time(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto hour = parse_u8(util::trim_unicode(text.substr(0, colon)));
  const auto minute = parse_u8(util::trim_unicode(text.substr(colon + 1)));
  if (!hour || !minute) return std::nullopt;
  return std::make_pair(*hour, *minute);
}

bool is_job_due(const BackupJob& job, Moment now, const LocalZone& zone) {
  if (!job.enabled) return false;
  const auto time = parse_schedule_time(job.schedule.time);
  if (!time) return false;
  const auto [hour, minute] = *time;

  // Only the minute matters here, though the hour must still parse.
  if (job.schedule.kind == "hourly") {
    auto slot = hourly_slot(minute, now, zone);
    if (!slot) return false;
    // This hour's slot is still ahead, so the previous one decides. With minute 45 at 10:20 the
    // slot becomes 09:45: a last run at 09:40 makes the job due, one at 09:50 does not.
    if (*slot > now) *slot -= seconds(3600);
    return !job.last_run || *job.last_run < floor_seconds(*slot);
  }
  if (job.schedule.kind == "weekly" && job.schedule.weekday && *job.schedule.weekday != local_fields(now, zone).weekday)
    return false;
  const auto moment = todays_moment(hour, minute, now, zone);
  if (!moment || now < Moment(seconds(*moment))) return false;
  // A run recorded in the very second of the slot counts as that slot's run.
  return !job.last_run || *job.last_run < *moment;
}

std::optional<std::int64_t> next_run_at(const BackupJob& job, Moment now, const LocalZone& zone) {
  if (!job.enabled) return std::nullopt;
  const auto time = parse_schedule_time(job.schedule.time);
  if (!time) return std::nullopt;
  const auto [hour, minute] = *time;

  if (job.schedule.kind == "hourly") {
    const auto slot = hourly_slot(minute, now, zone);
    if (!slot) return std::nullopt;
    const std::int64_t secs = floor_seconds(*slot);
    // A slot equal to `now` has already started, so the answer is an hour later.
    return *slot > now ? secs : secs + 3600;
  }
  const auto moment = todays_moment(hour, minute, now, zone);
  if (!moment) return std::nullopt;
  const bool ahead = Moment(seconds(*moment)) > now;
  if (job.schedule.kind == "weekly") {
    const int target = job.schedule.weekday.value_or(0) % 7;
    // Adding 7 keeps the difference from going negative: target 2 on weekday 4 gives (2 - 4 + 7) %
    // 7 = 5 days. A result of 0 means today, or 7 days on if today's time has been reached.
    int d = (target - local_fields(now, zone).weekday + 7) % 7;
    if (d == 0) d = ahead ? 0 : 7;
    return *moment + std::int64_t{d} * 86400;
  }
  return ahead ? *moment : *moment + 86400;
}

}  // namespace tessary::backup
