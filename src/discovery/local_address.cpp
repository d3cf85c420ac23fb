/*
 * Finds this device's LAN address by asking the system which local address it would use towards
 * the internet, and formats times as RFC 3339 text. The address is cached in each thread with the
 * network generation it was read under, and is asked for again once that number changes.
 */
#include "discovery/local_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <ctime>
#include <optional>
#include <utility>

#include "platform/system.h"

namespace tessary::discovery {

namespace {

std::string ask_lan_address() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "127.0.0.1";
  std::string result = "127.0.0.1";
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(80);
  ::inet_pton(AF_INET, "8.8.8.8", &remote.sin_addr);
  // Binding to address and port zero leaves the choice to the system; connect then looks up the
  // route and fixes the local address, which getsockname reads back. If a step fails, the loopback
  // fallback stays.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    char text[INET_ADDRSTRLEN] = {0};
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr && local.sin_addr.s_addr != 0)
      result = text;  // never the unspecified address: no peer could reach it
  }
  ::close(fd);
  return result;
}

}  // namespace

std::string local_lan_address() {
  // Kept per thread, as a thread may have a network namespace of its own.
  thread_local std::optional<std::pair<std::uint64_t, std::string>> kept;
  // Read before the address is asked for: if the network changes meanwhile, the kept number is
  // already out of date and the next call asks again.
  const std::uint64_t generation = platform::network_generation();
  if (kept && kept->first == generation) return kept->second;
  kept.emplace(generation, ask_lan_address());
  return kept->second;
}

std::string rfc3339(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(when.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  // Division rounds towards zero, so times before 1970 can leave a negative remainder. Half a
  // second before the epoch gives secs 0 and frac -500000000, corrected to -1 and 500000000:
  // 1969-12-31T23:59:59.5Z.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (::gmtime_r(&t, &tm) == nullptr) return "";
  const long year = static_cast<long>(tm.tm_year) + 1900;
  if (year < 0 || year > 9999) return "";
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Padded to nine digits so that leading zeros survive: 5000000 ns becomes "005000000" and then
    // "005". The trimming stops because frac is not zero.
    std::string digits = fmt::format("{:09}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "Z";
}

std::string now_rfc3339() { return rfc3339(std::chrono::system_clock::now()); }

}  // namespace tessary::discovery
