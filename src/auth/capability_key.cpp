#include "auth/capability_key.h"

namespace tessary::auth {

// Capability tokens are refused until the accounts module can fetch the verifying key.
void load_capability_public_key(std::stop_token) {}

}  // namespace tessary::auth
