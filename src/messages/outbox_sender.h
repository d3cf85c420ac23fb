#pragma once

#include <chrono>
#include <stop_token>

namespace tessary::messages {

// The outbox sender: a pass `interval` after the start, then `interval` after the end of each pass; every
// entry is delivered as a message to its device.
void run_outbox_sender(std::stop_token stop);
void run_outbox_sender(std::stop_token stop, std::chrono::milliseconds interval);

#ifdef TESSARY_TEST_SEAMS
// Test builds: TESSARY_TEST_OUTBOX_INTERVAL_MS=<n> shortens the wait between passes of a node under test.
std::chrono::milliseconds outbox_interval_for_tests();
#endif

}  // namespace tessary::messages
