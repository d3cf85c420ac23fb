#pragma once

#include <stop_token>

namespace tessary::auth {

// Fetches the key that verifies capability tokens: up to 12 attempts, 500 ms apart, then ends.
void load_capability_public_key(std::stop_token stop);

}  // namespace tessary::auth
