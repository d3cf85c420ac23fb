#pragma once

#include <stop_token>

namespace tessary::messages {

// Every 25 s, the first pass after 25 s: retries the undelivered messages of the outbox.
void run_outbox_sender(std::stop_token stop);

}  // namespace tessary::messages
