/*
 * Runs outbox passes on a timer until a stop is requested. The loop waits first, runs one pass to
 * its end and then waits again, so the passes of one sender do not overlap; each pass reaches its
 * devices through open_device.
 */
#include "messages/outbox_sender.h"

#include "lib/error_reports.h"
#include "messages/delivery.h"
#include "messages/outbox.h"
#include "util/stoppable.h"

#ifdef TESSARY_TEST_SEAMS
#include <cstdlib>
#endif

namespace tessary::messages {

namespace {
void outbox_pass() { (void)run_outbox_pass(unix_now(), OpenDevice(open_device)); }
}  // namespace

#ifdef TESSARY_TEST_SEAMS
std::chrono::milliseconds outbox_interval_for_tests() {
  const char* v = std::getenv("TESSARY_TEST_OUTBOX_INTERVAL_MS");
  const long ms = v ? std::strtol(v, nullptr, 10) : 0;
  // An unset, non-numeric, zero or negative value falls back to OUTBOX_INTERVAL, which is 25000
  // ms.
  return ms > 0 ? std::chrono::milliseconds(ms) : std::chrono::milliseconds(OUTBOX_INTERVAL);
}
#endif

void run_outbox_sender(std::stop_token stop, std::chrono::milliseconds interval) {
  while (util::sleep_for(stop, interval)) lib::run_guarded(outbox_pass);
}

void run_outbox_sender(std::stop_token stop) {
#ifdef TESSARY_TEST_SEAMS
  run_outbox_sender(std::move(stop), outbox_interval_for_tests());
#else
  run_outbox_sender(std::move(stop), OUTBOX_INTERVAL);
#endif
}

}  // namespace tessary::messages
