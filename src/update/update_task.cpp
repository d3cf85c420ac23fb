/*
 * Drives updates from one loop that moves between checking, looking at the request flags, waiting
 * and installing. The state lock is held only for brief reads and changes, never across a feed
 * request, a download or an install, so status requests are not blocked by them. Each check or
 * install obtains its own facility, so one that was unavailable is tried afresh the next time. A
 * stop ends the loop at the next step.
 */
#include "update/update_task.h"

#include <condition_variable>
#include <mutex>

#include "update/feed_updater.h"
#include "update/update_state.h"
#include "util/log.h"

namespace tessary::update {

namespace {

bool real_sleep(std::stop_token stop, std::chrono::seconds interval) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // Nothing notifies this local condition variable and the predicate stays false, so only the
  // timeout or a stop ends the wait.
  cv.wait_for(lock, stop, interval, [] { return false; });
  return !stop.stop_requested();
}

// `change` runs with the lock held, so it must not call functions that take the lock, such as
// `record_update_error`.
template <class F>
void with_state(F change) {
  std::lock_guard guard(update_state_lock());
  change(update_state());
}

// An "available" status survives a re-check, even one that fails or finds nothing, so the user can
// still request the install; `install` asks the feed again anyway.
void check(const FacilityFactory& obtain, std::stop_token stop) {
  with_state([](UpdateState& s) {
    if (s.status != "available") {
      s.status = "checking";
      s.error.reset();
    }
  });
  auto facility = obtain();
  if (!facility) {
    util::log_prefixed("[updater] ", "unavailable: " + facility.error());
    with_state([&](UpdateState& s) {
      if (s.status != "available") s.status = "error";
      s.error = "updater unavailable: " + facility.error();
    });
    return;
  }
  auto found = (*facility)->check(stop);
  if (!found && stop.stop_requested()) return;
  if (!found) {
    with_state([&](UpdateState& s) {
      if (s.status != "available") s.status = "error";
      s.error = found.error();
    });
    util::log_prefixed("[updater] ", "check failed: " + found.error());
    return;
  }
  with_state([&](UpdateState& s) {
    if (*found) {
      s.status = "available";
      s.version = (*found)->version;
      s.notes = (*found)->notes;
    } else if (s.status != "available") {
      s.status = "up_to_date";
    }
  });
}

void install(const FacilityFactory& obtain, std::stop_token stop) {
  auto facility = obtain();
  if (!facility) {
    record_update_error("updater unavailable: " + facility.error());
    return;
  }
  // The shared state keeps only version and notes, so the URL and signature must come from a fresh
  // check. The release installed may thus be newer than the one shown.
  auto found = (*facility)->check(stop);
  if (!found && stop.stop_requested()) return;
  if (!found) {
    record_update_error("re-check before install failed: " + found.error());
    return;
  }
  if (!*found) {
    with_state([](UpdateState& s) { s.status = "up_to_date"; });
    return;
  }
  // Refers into `found`, which has to live until verification is done.
  const Release& release = **found;
  with_state([](UpdateState& s) { s.status = "downloading"; });
  auto downloaded = (*facility)->download(release, stop);
  // Stopping ends the task: a download broken off for it is no failure to report.
  if (!downloaded && stop.stop_requested()) return;
  if (!downloaded) {
    record_update_error("install failed: " + downloaded.error());
    return;
  }
  // Only a package whose signature verifies with the feed's key ever reaches the installer.
  auto verified = verify_package(std::move(*downloaded), release, (*facility)->public_key());
  if (!verified) {
    record_update_error("install failed: " + verified.error());
    return;
  }
  if (auto installed = (*facility)->install(*verified); !installed) {
    record_update_error("install failed: " + installed.error());
    return;
  }
  (*facility)->restart();
}

}  // namespace

void run_update_task(std::stop_token stop) { run_update_task(stop, {}); }

void run_update_task(std::stop_token stop, UpdateTaskOptions options) {
  const FacilityFactory obtain = options.obtain ? options.obtain : FacilityFactory(obtain_feed_updater);
  const auto sleep = options.sleep ? options.sleep : real_sleep;
  enum class Step { check, look, wait, install } step = Step::check;
  std::chrono::seconds elapsed{0};
  while (!stop.stop_requested()) {
    switch (step) {
      case Step::check:
        check(obtain, stop);
        // Counts from the end of the latest check, whether requested or periodic.
        elapsed = std::chrono::seconds{0};
        step = Step::look;
        break;
      case Step::look: {
        // Only the next step is chosen under the lock; the work runs in the next pass, after the
        // guard is gone. A check request goes first, and a pending install is seen on the
        // following look.
        std::lock_guard guard(update_state_lock());
        UpdateState& s = update_state();
        if (s.check_requested) {
          // Cleared before the check starts, so a request arriving during it leads to another
          // check.
          s.check_requested = false;
          step = Step::check;
        } else if (s.install_requested) {
          step = Step::install;
        } else {
          step = Step::wait;
        }
        break;
      }
      case Step::wait:
        if (!sleep(stop, UPDATE_POLL_INTERVAL)) return;
        // Adds up waits, not the time spent installing: 21600 / 5 makes 4320 waits until the
        // periodic check.
        elapsed += UPDATE_POLL_INTERVAL;
        step = elapsed >= UPDATE_RECHECK_INTERVAL ? Step::check : Step::look;
        break;
      case Step::install:
        install(obtain, stop);
        // Reached only when the install returned without a restart. Clearing the flag afterwards
        // also drops requests repeated in the meantime, so a failed install is not retried by
        // itself.
        with_state([](UpdateState& s) { s.install_requested = false; });
        step = Step::wait;
        break;
    }
  }
}

}  // namespace tessary::update
