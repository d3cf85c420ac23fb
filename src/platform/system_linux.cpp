#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/system.h"

namespace fs = std::filesystem;

namespace tessary::platform {

namespace {

std::mutex sources_lock;
std::function<std::string()> host_name_source;
std::function<std::vector<NetworkAdapter>()> adapter_source;

std::optional<std::string> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0' || v[0] != '/') return std::nullopt;
  return std::string(v);
}

// The account's home from the password database, looked up once (it does not change while we run).
const std::optional<fs::path>& password_db_home() {
  static const std::optional<fs::path> home = []() -> std::optional<fs::path> {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    while (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
      buf.resize(buf.size() * 2);
    if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') return std::nullopt;
    return fs::path(found->pw_dir);
  }();
  return home;
}

std::optional<fs::path> profile_folder() {
  if (auto home = env_path("HOME")) return fs::path(*home);
  return password_db_home();
}

// The Downloads entry of the XDG user-dirs file, "$HOME/..." or an absolute path.
std::optional<fs::path> xdg_user_dir(const fs::path& config_home, const fs::path& home, const std::string& key) {
  std::ifstream in(config_home / "user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with(key + "=\"")) continue;
    std::string value = line.substr(key.size() + 2);
    if (value.empty() || value.back() != '"') return std::nullopt;
    value.pop_back();
    if (value.starts_with("$HOME/")) return home / value.substr(6);
    if (value.starts_with("/")) return fs::path(value);
    return std::nullopt;
  }
  return std::nullopt;
}

std::string read_host_name() {
  char buf[256] = {0};
  if (::gethostname(buf, sizeof buf - 1) == 0 && buf[0] != '\0') return buf;
  std::ifstream in("/etc/hostname");
  std::string name;
  if (std::getline(in, name) && !name.empty()) return name;
  return "localhost";
}

std::vector<NetworkAdapter> read_adapters() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::vector<NetworkAdapter> adapters;
  std::map<std::string, std::size_t> index;
  auto adapter = [&](const char* name) -> NetworkAdapter& {
    auto [it, inserted] = index.emplace(name, adapters.size());
    if (inserted) adapters.push_back(NetworkAdapter{name, {}, {}, {}, false, false});
    return adapters[it->second];
  };
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    NetworkAdapter& ad = adapter(a->ifa_name);
    ad.up = ad.up || (a->ifa_flags & IFF_UP) != 0;
    ad.loopback = ad.loopback || (a->ifa_flags & IFF_LOOPBACK) != 0;
    if (a->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {0};
    switch (a->ifa_addr->sa_family) {
      case AF_PACKET: {
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
        ad.physical_address.assign(ll->sll_addr, ll->sll_addr + std::min<int>(ll->sll_halen, 8));
        break;
      }
      case AF_INET:
        if (::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text))
          ad.ipv4.emplace_back(text);
        break;
      case AF_INET6:
        if (::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, text, sizeof text))
          ad.ipv6.emplace_back(text);
        break;
      default: break;
    }
  }
  ::freeifaddrs(list);
  return adapters;
}

// Changes of links, addresses, routes and routing rules as the kernel announces them on a route netlink socket.
// A thread started at the first question waits on the socket and counts what arrives (an overflowed socket
// counts too), so a cached fact costs no system call until something changed. Without the socket the count is
// the second of a monotonic clock: facts then live at most a second.
class NetworkWatch {
 public:
  std::uint64_t generation() {
    std::call_once(started_, [this] { start(); });
    if (watching_.load(std::memory_order_acquire)) return changes_.load(std::memory_order_acquire);
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    return (1ull << 63) | static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
  }

 private:
  void start() {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE |
                      RTMGRP_IPV4_RULE;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return;
    }
    watching_.store(true, std::memory_order_release);
    // Lives as long as the process; it holds nothing but the socket.
    std::thread([this, fd] { listen(fd); }).detach();
  }

  void listen(int fd) {
    std::vector<char> buffer(64 * 1024);
    while (true) {
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      changes_.fetch_add(1, std::memory_order_acq_rel);
      if (n < 0 && errno != ENOBUFS) break;  // the socket is unusable: fall back on the clock
    }
    watching_.store(false, std::memory_order_release);
    ::close(fd);
  }

  std::once_flag started_;
  std::atomic<bool> watching_{false};
  std::atomic<std::uint64_t> changes_{0};
};

NetworkWatch& network_watch() {
  static auto* watch = new NetworkWatch;  // never destroyed: its thread may outlive static destruction
  return *watch;
}

// The adapters as last listed, with the change count they were listed at; kept per thread, as a thread may have
// a network namespace of its own.
std::vector<NetworkAdapter> cached_adapters() {
  thread_local std::optional<std::pair<std::uint64_t, std::vector<NetworkAdapter>>> kept;
  const std::uint64_t generation = network_watch().generation();
  if (!kept || kept->first != generation) kept.emplace(generation, read_adapters());
  return kept->second;
}

// The system announces no host name change: the name is asked for again after a second.
constexpr std::chrono::seconds HOST_NAME_LIFETIME{1};

std::string cached_host_name() {
  static std::mutex lock;
  static std::optional<std::pair<std::chrono::steady_clock::time_point, std::string>> kept;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard guard(lock);
    if (kept && now - kept->first < HOST_NAME_LIFETIME) return kept->second;
  }
  std::string name = read_host_name();
  std::lock_guard guard(lock);
  kept.emplace(now, name);
  return name;
}

}  // namespace

std::uint64_t network_generation() { return network_watch().generation(); }

std::optional<fs::path> known_folder(KnownFolder folder) {
  const auto home = profile_folder();
  switch (folder) {
    case KnownFolder::profile: return home;
    case KnownFolder::roaming_app_data:
      if (auto config = env_path("XDG_CONFIG_HOME")) return fs::path(*config);
      if (home) return *home / ".config";
      return std::nullopt;
    case KnownFolder::local_app_data:
      if (auto data = env_path("XDG_DATA_HOME")) return fs::path(*data);
      if (home) return *home / ".local" / "share";
      return std::nullopt;
    case KnownFolder::downloads: {
      if (!home) return std::nullopt;
      const fs::path config = env_path("XDG_CONFIG_HOME").value_or((*home / ".config").string());
      if (auto dir = xdg_user_dir(config, *home, "XDG_DOWNLOAD_DIR")) return dir;
      return *home / "Downloads";
    }
  }
  return std::nullopt;
}

std::string system_host_name() {
  std::function<std::string()> source;
  {
    std::lock_guard guard(sources_lock);
    source = host_name_source;
  }
  return source ? source() : cached_host_name();
}

std::vector<NetworkAdapter> network_adapters() {
  std::function<std::vector<NetworkAdapter>()> source;
  {
    std::lock_guard guard(sources_lock);
    source = adapter_source;
  }
  return source ? source() : cached_adapters();
}

void set_host_name_source(std::function<std::string()> source) {
  std::lock_guard guard(sources_lock);
  host_name_source = std::move(source);
}

void set_adapter_source(std::function<std::vector<NetworkAdapter>()> source) {
  std::lock_guard guard(sources_lock);
  adapter_source = std::move(source);
}

}  // namespace tessary::platform
