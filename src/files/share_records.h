#pragma once
// The records of the network-share lists (this machine's shares, the shares another device may see, the hosts
// of the local network) and the readers of the folder configuration that feed them.

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessary::files {

// One network share of this machine as the Windows integration lists it.
struct LocalSmbShare {
  std::string name;
  std::string path;  // empty when none is reported
  bool read_only = false;
};

struct AppShareFlags {
  bool read_only = false;
  bool is_private = false;
};

// Share name -> the flags of the folder that names it (`smb_share_name`); a later folder in id order wins.
std::map<std::string, AppShareFlags> collect_app_smb_shares(const nlohmann::json& config);

// (path, name) of a folder for its desktop shortcut; none without a text path; name "Folder" when not a text.
std::optional<std::pair<std::string, std::string>> folder_name_and_path(const nlohmann::json& folder);

// One record per input item, in input order.
nlohmann::json network_host_entries(const std::vector<std::string>& hosts);
// `mappings`: upper-case UNC path -> drive letter.
nlohmann::json smb_share_entries(const std::vector<LocalSmbShare>& shares, const std::string& lan_address,
                                 const std::map<std::string, std::string>& mappings,
                                 const std::map<std::string, AppShareFlags>& app_shares);
nlohmann::json remote_smb_share_entries(const std::vector<LocalSmbShare>& shares, const std::string& lan_address);

// Full Unicode upper-case form (locale independent), as the drive-mapping table is keyed.
std::string unicode_upper(const std::string& text);

}  // namespace tessary::files
