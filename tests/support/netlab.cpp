/*
 * Builds a small network out of Linux namespaces, bridges and veth pairs by running the ip and tc
 * commands. A lab first claims a number, and its bridge names, host names and subnets are derived
 * from that number, which keeps labs running side by side apart. The constructor makes the two
 * bridges, add_host() joins namespaces to them, and the other methods change a host's links from
 * outside. The destructor removes it all by the same naming scheme.
 */
#include "netlab.h"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

extern char** environ;

namespace tessary::test {

namespace {

// For steps the lab cannot do without. Clean-up calls run_command directly, since there the thing
// to delete is often absent.
void must(const std::vector<std::string>& argv) {
  if (run_command(argv) != 0) {
    std::string line;
    for (const auto& a : argv) line += a + " ";
    throw std::runtime_error("netlab: command failed: " + line);
  }
}

// Labs of concurrent test processes must not collide (a lab clears its names before it makes them): each claims
// its number with a lock on a file of its own, held until the lab goes and released by the system if the process
// dies. The process id only picks where the search starts.
int claim_lab_id(int& claim) {
  static std::atomic<int> counter{0};
  const int start = static_cast<int>((::getpid() * 7 + counter++) % 200);
  for (int k = 0; k < 200; ++k) {
    // Numbers run from 20 to 219, so each fits one part of an IPv4 address. With process id 1000
    // the first lab starts at 7000 % 200 = 0 and tries 20, the next one 21.
    const int id = (start + k) % 200 + 20;
    const std::string path = "/tmp/tessary-netlab-" + std::to_string(id) + ".lock";
    // Close-on-exec keeps the ip and tc children from inheriting the lock and holding it past the
    // lab's end.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    // The lock belongs to this opening of the file, so it also keeps apart two labs within one
    // process.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      claim = fd;
      return id;
    }
    ::close(fd);
  }
  throw std::runtime_error("netlab: every lab number is taken");
}

}  // namespace

int run_command(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal gives -1, the same as one that could not be started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool NetLab::available(std::string* why) {
  if (::geteuid() != 0) {
    if (why) *why = "network namespaces need root";
    return false;
  }
  // Only making a namespace proves that it works here; the process id keeps concurrent probes from
  // using the same name.
  const std::string probe = "tsyprobe" + std::to_string(::getpid());
  if (run_command({"ip", "netns", "add", probe}) != 0) {
    if (why) *why = "`ip netns add` failed (no iproute2 or no namespace support)";
    return false;
  }
  run_command({"ip", "netns", "del", probe});
  return true;
}

NetLab::NetLab() : id_(claim_lab_id(claim_)) {
  lan_bridge_ = "tsl" + std::to_string(id_);
  vpn_bridge_ = "tsv" + std::to_string(id_);
  lan_gateway_ = "10.201." + std::to_string(id_) + ".1";
  vpn_gateway_ = "10.202." + std::to_string(id_) + ".1";
  for (const auto& [bridge, gateway] : {std::pair{lan_bridge_, lan_gateway_}, std::pair{vpn_bridge_, vpn_gateway_}}) {
    // Clears a bridge left by a run that died; normally there is none and the failure is ignored.
    run_command({"ip", "link", "del", bridge});
    must({"ip", "link", "add", bridge, "type", "bridge"});
    must({"ip", "addr", "add", gateway + "/24", "dev", bridge});
    must({"ip", "link", "set", bridge, "up"});
  }
}

NetLab::~NetLab() {
  for (const auto& ns : namespaces_) run_command({"ip", "netns", "del", ns});
  // Goes by the host counter, which add_host() raises before it makes anything, so a host that was
  // only partly built is covered too.
  for (int i = 1; i <= hosts_; ++i) {
    run_command({"ip", "link", "del", "tl" + std::to_string(id_) + "h" + std::to_string(i)});
    run_command({"ip", "link", "del", "tv" + std::to_string(id_) + "h" + std::to_string(i)});
  }
  run_command({"ip", "link", "del", lan_bridge_});
  run_command({"ip", "link", "del", vpn_bridge_});
  // The number is given up last, since another lab that claimed it earlier would have its new
  // devices deleted here.
  if (claim_ >= 0) ::close(claim_);
}

TestHost NetLab::add_host() {
  const int n = ++hosts_;
  TestHost host;
  host.name = "tsy" + std::to_string(id_) + "h" + std::to_string(n);
  host.lan_ip = "10.201." + std::to_string(id_) + "." + std::to_string(10 + n);
  host.vpn_ip = "10.202." + std::to_string(id_) + "." + std::to_string(10 + n);
  run_command({"ip", "netns", "del", host.name});
  must({"ip", "netns", "add", host.name});
  // Noted as soon as it exists, so that the destructor removes it even when a later step throws.
  namespaces_.push_back(host.name);
  must({"ip", "-n", host.name, "link", "set", "lo", "up"});

  auto link = [&](const std::string& kind, const std::string& bridge, const std::string& ip, int mac_tag) {
    // The destructor rebuilds these names, such as tl20h1, so both places must change together.
    const std::string outside = "t" + kind + std::to_string(id_) + "h" + std::to_string(n);
    const std::string inside = kind == "l" ? "eth0" : "wg0";
    run_command({"ip", "link", "del", outside});
    // The inner end is created straight inside the namespace, so its name cannot clash with an
    // eth0 of the machine.
    must({"ip", "link", "add", outside, "type", "veth", "peer", "name", inside, "netns", host.name});
    char mac[32];
    // The leading 02 marks a locally administered address. Host 1 of lab 20 gets 02:1a:14:00:01:1a
    // on its LAN side.
    std::snprintf(mac, sizeof mac, "02:%02x:%02x:00:%02x:%02x", mac_tag, id_ & 0xff, n & 0xff, mac_tag);
    must({"ip", "-n", host.name, "link", "set", inside, "address", mac});
    must({"ip", "link", "set", outside, "master", bridge});
    must({"ip", "link", "set", outside, "up"});
    must({"ip", "-n", host.name, "addr", "add", ip + "/24", "dev", inside});
    must({"ip", "-n", host.name, "link", "set", inside, "up"});
  };
  link("l", lan_bridge_, host.lan_ip, 0x1a);
  link("v", vpn_bridge_, host.vpn_ip, 0x2b);
  // Must follow the LAN link's set-up, because the gateway is reachable only through the subnet of
  // eth0's address.
  must({"ip", "-n", host.name, "route", "replace", "default", "via", dead_end_gateway(), "dev", "eth0"});
  return host;
}

std::string NetLab::dead_end_gateway() const { return "10.201." + std::to_string(id_) + ".254"; }

void NetLab::set_lan_link(const TestHost& host, bool up) {
  must({"ip", "-n", host.name, "link", "set", "eth0", up ? "up" : "down"});
  // Taking the link down drops the routes through it.
  if (up) must({"ip", "-n", host.name, "route", "replace", "default", "via", dead_end_gateway(), "dev", "eth0"});
}

void NetLab::set_upload_rate(const TestHost& host, std::optional<unsigned> kbit, unsigned burst_kb) {
  for (const char* dev : {"eth0", "wg0"}) {
    if (!kbit) {
      // Fails harmlessly when no cap was set.
      run_command({"tc", "-n", host.name, "qdisc", "del", "dev", dev, "root"});
      continue;
    }
    // Each link gets a bucket of its own, so the two do not share the rate. Packets that would
    // wait longer than two seconds are dropped.
    must({"tc", "-n", host.name, "qdisc", "replace", "dev", dev, "root", "tbf", "rate", std::to_string(*kbit) + "kbit",
          "burst", std::to_string(burst_kb) + "kb", "latency", "2s"});
  }
}

void NetLab::change_lan_address(TestHost& host) {
  // Moved hosts count up from .101 across the whole lab, clear of the first addresses as long as
  // there are fewer than 91 hosts.
  const std::string next = "10.201." + std::to_string(id_) + "." + std::to_string(100 + ++moves_);
  must({"ip", "-n", host.name, "addr", "del", host.lan_ip + "/24", "dev", "eth0"});
  must({"ip", "-n", host.name, "addr", "add", next + "/24", "dev", "eth0"});
  // The default route goes when the interface loses its only address, so it is set again once the
  // new one is there.
  must({"ip", "-n", host.name, "route", "replace", "default", "via", dead_end_gateway(), "dev", "eth0"});
  host.lan_ip = next;
}

bool run_in_netns(const std::string& netns, const std::function<void()>& body) {
  bool entered = false;
  // Entering a namespace affects just the calling thread, so a separate one leaves the caller
  // where it was. The body must not throw, as an exception leaving a thread ends the process.
  std::thread worker([&] {
    const int fd = ::open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    entered = ::setns(fd, CLONE_NEWNET) == 0;  // this thread only
    ::close(fd);
    if (entered) body();
  });
  worker.join();
  return entered;
}

}  // namespace tessary::test
