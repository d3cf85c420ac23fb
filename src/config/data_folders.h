#pragma once
// Where the node keeps its files and how it names itself. Computed anew on every call.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace tessary::config {

// ".tessary" in the user's profile folder ("./.tessary" when the profile is unknown).
std::filesystem::path data_dir();
// "Tessary" in the roaming application-data folder ("./Tessary" when it is unknown).
std::filesystem::path app_data_dir();
// Creates data_dir (mode 0700) with its missing parents; errors are left to the write that follows.
void ensure_data_dir();

// Removes what an earlier run left behind when it was killed: upload, relay and zip spools in data_dir's "tmp"
// folder and the temporaries of state-file writes in data_dir and app_data_dir. Only the first node on these
// folders sweeps (it keeps a lock on "tmp/.owner" for its whole life); another one finds the lock held and
// touches nothing. Returns how many entries went.
std::size_t sweep_node_temporaries();

// Keeps Unicode letters and digits, '-', '@' and '_'; every other character becomes one '_'.
std::string sanitize_file_key(std::string_view key);

std::filesystem::path device_credentials_path(std::string_view account_key);

std::string host_name();
// "<host>_<mac>" with the first adapter whose physical address is not all zero; the host name alone otherwise.
std::string local_device_id();

}  // namespace tessary::config
