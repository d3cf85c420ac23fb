#pragma once
// Small facts about this device that several modules share: its LAN address and the time as RFC 3339 text.

#include <chrono>
#include <string>

namespace tessary::discovery {

// The address of the interface that carries the default route: the local side of a UDP socket connected
// towards a public address (a UDP connect sends nothing). "127.0.0.1" when there is no such route or the
// system names no address for it. Kept until the system announces a change of its network.
std::string local_lan_address();

// UTC as "YYYY-MM-DDTHH:MM:SS[.fraction]Z", the fraction only when not zero and without trailing zeros; the
// empty text for a year outside 0 to 9999.
std::string rfc3339(std::chrono::system_clock::time_point when);
std::string now_rfc3339();

}  // namespace tessary::discovery
