#pragma once
// When a job is due and when it starts next, in local time. Pure functions of the job, the moment and the zone.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "backup/jobs.h"

namespace tessary::backup {

// A time zone as the schedule rules need it: the offset from UTC in effect at an instant.
class LocalZone {
 public:
  virtual ~LocalZone() = default;
  // Seconds east of UTC at Unix time `t`.
  virtual long utc_offset(std::int64_t t) const = 0;
};

// The operating system's zone (the TZ rules localtime uses).
const LocalZone& system_zone();

using Moment = std::chrono::system_clock::time_point;

// "H:M" as two unsigned 8-bit numbers; white space around each part allowed.
std::optional<std::pair<std::uint8_t, std::uint8_t>> parse_schedule_time(std::string_view text);

bool is_job_due(const BackupJob& job, Moment now, const LocalZone& zone = system_zone());
// Unix seconds of the next scheduled start; none for a disabled job or a time that cannot be placed.
std::optional<std::int64_t> next_run_at(const BackupJob& job, Moment now, const LocalZone& zone = system_zone());

}  // namespace tessary::backup
