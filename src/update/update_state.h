#pragma once
// The process-wide update state: what the update task found and what the user asked for. The routes and the
// task meet only here, under its one lock.

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace tessary::update {

// "idle", "checking", "available", "up_to_date", "downloading", "error".
using UpdateStatus = std::string;

struct UpdateState {
  UpdateStatus status = "idle";
  std::optional<std::string> version;
  std::optional<std::string> notes;
  std::optional<std::string> error;
  bool install_requested = false;
  bool check_requested = false;
};

// The state and its lock (created on first use, never freed).
UpdateState& update_state();
std::mutex& update_state_lock();

// {available, current_version, error, notes, status, version}.
nlohmann::json update_status_json();
// Raises the check flag; unless a release is available or being installed, shows "checking" at once.
void request_update_check();
// Raises the install flag, only while a release is available.
void request_update_install();
// Status "error" with `message`, and the line "[updater] <message>".
void record_update_error(const std::string& message);

// Back to the initial state (tests).
void reset_update_state();

}  // namespace tessary::update
