#include "network_manager_standin.h"

#include <unistd.h>

#include <atomic>
#include <fstream>

namespace fs = std::filesystem;
using nlohmann::json;

namespace tessary::test {

namespace {
std::atomic<int> started{0};
}  // namespace

NetworkManagerStandIn::NetworkManagerStandIn(TempHome& home, Mode mode)
    : dir_(home.path() / ("nm-" + std::to_string(++started))), record_(dir_ / "calls.jsonl") {
  fs::create_directories(dir_);
  // The service opens this file for appending, so it starts empty here.
  write_file(record_, "");
  // A test may have left only stand-in programs on PATH; the bus daemon is the system's own.
  auto daemon = find_program("dbus-daemon");
  if (!daemon && ::access("/usr/bin/dbus-daemon", X_OK) == 0) daemon = "/usr/bin/dbus-daemon";
  if (!daemon) {
    trouble_ = "dbus-daemon is not installed (Debian package dbus-daemon)";
    return;
  }
  // A bus of its own that lets anyone own any name and call anything; no service is ever started for a name.
  const fs::path config = dir_ / "bus.conf";
  write_file(config,
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig>\n"
             "  <listen>unix:path=" +
                 (dir_ / "bus").string() +
                 "</listen>\n"
                 "  <auth>EXTERNAL</auth>\n"
                 "  <policy context=\"default\">\n"
                 "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                 "    <allow eavesdrop=\"true\"/>\n"
                 "    <allow own=\"*\"/>\n"
                 "  </policy>\n"
                 "</busconfig>\n");
  bus_.emplace(*daemon,
               std::vector<std::string>{"--config-file=" + config.string(), "--nofork", "--print-address={fd}"});
  if (bus_->announced().empty()) {
    trouble_ = "dbus-daemon did not start";
    return;
  }
  // Set before the mode is looked at, so an absent service still means the private bus and not the
  // system's.
  home.set_env("DBUS_SYSTEM_BUS_ADDRESS", bus_->announced());
  if (mode == Mode::absent) return;
  std::vector<std::string> args = {"--address", bus_->announced(), "--record", record_.string(), "--ready-fd", "{fd}"};
  if (mode == Mode::refuses) args.push_back("--refuse");
  service_.emplace(TESSARY_NM_STANDIN_BINARY, args);
  // The service announces "ready" only once it owns the name.
  if (service_->announced() != "ready") trouble_ = "the stand-in NetworkManager did not start";
}

std::vector<json> NetworkManagerStandIn::records() const {
  std::vector<json> out;
  std::ifstream in(record_);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(json::parse(line));
  return out;
}

// An entry reads "ListConnections /org/freedesktop/NetworkManager/Settings".
std::vector<std::string> NetworkManagerStandIn::calls() const {
  std::vector<std::string> out;
  for (const auto& r : records())
    if (r.contains("call")) out.push_back(r["call"].get<std::string>() + " " + r["path"].get<std::string>());
  return out;
}

// Refused profiles are included, because the service records the settings before it decides.
std::vector<json> NetworkManagerStandIn::additions() const {
  std::vector<json> out;
  for (const auto& r : records())
    if (r.contains("settings")) out.push_back(r);
  return out;
}

}  // namespace tessary::test
