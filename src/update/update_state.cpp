/*
 * Holds the single update state and the short locked operations through which it is read and
 * changed. Requests only raise flags and adjust the shown status; the work is done later by
 * whoever polls the flags. The mutex is not recursive, so the functions here that take it must not
 * be called with it held.
 */
#include "update/update_state.h"

#include "lib/version.h"
#include "util/log.h"

namespace tessary::update {

UpdateState& update_state() {
  // Never destroyed, so a thread still running during process exit can use it.
  static auto* state = new UpdateState();
  return *state;
}

std::mutex& update_state_lock() {
  static auto* lock = new std::mutex();
  return *lock;
}

nlohmann::json update_status_json() {
  std::lock_guard guard(update_state_lock());
  const UpdateState& s = update_state();
  auto optional = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
  // Stays true while downloading, since the release is still on offer then.
  return nlohmann::json{{"available", s.status == "available" || s.status == "downloading"},
                        {"current_version", APP_VERSION},
                        {"error", optional(s.error)},
                        {"notes", optional(s.notes)},
                        {"status", s.status},
                        {"version", optional(s.version)}};
}

void request_update_check() {
  std::lock_guard guard(update_state_lock());
  UpdateState& s = update_state();
  s.check_requested = true;
  // A known release or a running download keeps its status; the raised flag still causes a later
  // check.
  if (s.status != "available" && s.status != "downloading") {
    s.status = "checking";
    s.error.reset();
  }
}

void request_update_install() {
  std::lock_guard guard(update_state_lock());
  UpdateState& s = update_state();
  if (s.status == "available") s.install_requested = true;
}

void record_update_error(const std::string& message) {
  std::lock_guard guard(update_state_lock());
  UpdateState& s = update_state();
  // Version and notes stay, but install requests are ignored until a check sets "available" again.
  s.status = "error";
  s.error = message;
  util::log_prefixed("[updater] ", message);
}

void reset_update_state() {
  std::lock_guard guard(update_state_lock());
  update_state() = UpdateState{};
}

}  // namespace tessary::update
