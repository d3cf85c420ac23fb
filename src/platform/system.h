#pragma once
// What the operating system tells about the user and the machine: known folders, host name and network
// adapters. Each source can be replaced (tests inject fixed values); the default asks this machine.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tessary::platform {

enum class KnownFolder { profile, roaming_app_data, local_app_data, downloads };

// None when the folder cannot be determined.
std::optional<std::filesystem::path> known_folder(KnownFolder folder);

// The machine's host name, letter case as the system gives it (asked again at most once a second).
std::string system_host_name();

struct NetworkAdapter {
  std::string name;
  std::vector<std::uint8_t> physical_address;  // empty when the adapter has none
  std::vector<std::string> ipv4;
  std::vector<std::string> ipv6;
  bool up = false;
  bool loopback = false;
};

// The adapters in the order the system lists them; an empty list when the listing fails. The listing is kept
// until network_generation() changes.
std::vector<NetworkAdapter> network_adapters();

// A count that changes whenever the system announces a change of its links, addresses, routes or routing rules
// (moments after it); facts derived from the network may be kept while it stays the same.
std::uint64_t network_generation();

// Replace the sources (tests). Passing an empty function restores the system's.
void set_host_name_source(std::function<std::string()> source);
void set_adapter_source(std::function<std::vector<NetworkAdapter>()> source);

}  // namespace tessary::platform
