#pragma once
// The update task: checks the update feed at start-up, every six hours and on request, and downloads,
// verifies and installs a release on request, for the life of the process.

#include <chrono>
#include <functional>
#include <stop_token>

#include "update/update_facility.h"

namespace tessary::update {

inline constexpr std::chrono::seconds UPDATE_POLL_INTERVAL{5};
inline constexpr std::chrono::seconds UPDATE_RECHECK_INTERVAL{21600};

struct UpdateTaskOptions {
  FacilityFactory obtain;  // empty: the feed facility from the configuration
  // Waits `interval`; false when the stop was requested. Empty: a real wait that wakes on stop.
  std::function<bool(std::stop_token, std::chrono::seconds)> sleep;
};

// Runs until `stop` is requested.
void run_update_task(std::stop_token stop);
void run_update_task(std::stop_token stop, UpdateTaskOptions options);

}  // namespace tessary::update
