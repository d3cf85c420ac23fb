#pragma once

#include <stop_token>

namespace tessary::discovery {

// At once and then every 15 s: keeps the account's device list and this device's entry current.
void account_sync_loop(std::stop_token stop);

}  // namespace tessary::discovery
