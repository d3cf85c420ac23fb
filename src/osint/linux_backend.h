#pragma once
// The Linux backend: Samba user shares ("net usershare"), mDNS host browsing ("avahi-browse"), gvfs mounts
// ("gio mount") under a remembered drive letter, GTK bookmarks and desktop entries.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "osint/integration.h"

namespace tessary::osint {

struct LinuxBackendOptions {
  std::chrono::milliseconds command_limit{std::chrono::minutes(2)};
};

std::shared_ptr<OsIntegration> make_linux_backend(LinuxBackendOptions options = {});

// The pieces, for the tests that check them one by one.
// "net usershare info -l" output: one [name] section per share with path= and usershare_acl=.
std::vector<files::LocalSmbShare> parse_usershare_info(const std::string& output);
// "\\host\share\sub" or "smb://host/share/sub" -> "smb://host/share/sub" (components percent-encoded); none
// for anything else.
std::optional<std::string> smb_uri_for(const std::string& unc);
// An absolute path as a file:// URI, or a network path as an smb:// URI; none otherwise.
std::optional<std::string> location_uri(const std::string& target);
// Where GTK keeps its bookmarks, and the desktop folder the user's XDG settings name.
std::filesystem::path gtk_bookmarks_path();
std::filesystem::path xdg_desktop_dir();
// Host names from "avahi-browse -tpk _smb._tcp" output.
std::vector<std::string> parse_avahi_hosts(const std::string& output);

}  // namespace tessary::osint
