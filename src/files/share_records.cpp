/*
 * Shapes share listings into JSON records and reads from the folder configuration which shares
 * belong to the app. The flags collected by share name are meant for the join in the local list,
 * where drive letters are joined by upper-cased UNC path.
 */
#include "files/share_records.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "files/folder_config.h"

using nlohmann::json;

namespace tessary::files {

namespace {

std::string unc_of(const std::string& lan_address, const std::string& share) {
  return "\\\\" + lan_address + "\\" + share;
}

}  // namespace

std::map<std::string, AppShareFlags> collect_app_smb_shares(const json& config) {
  std::map<std::string, AppShareFlags> out;
  if (!config.is_object()) return out;
  const auto folders = config.find("shared_folders");
  if (folders == config.end() || !folders->is_object()) return out;
  for (const auto& [id, folder] : folders->items()) {
    const auto name = json_text(folder, "smb_share_name");
    if (!name) continue;
    // The flags sit on the folder record itself, not under its "permissions".
    out[*name] = AppShareFlags{json_flag(folder, "smb_read_only"), json_flag(folder, "smb_private")};
  }
  return out;
}

std::optional<std::pair<std::string, std::string>> folder_name_and_path(const json& folder) {
  auto path = json_text(folder, "path");
  if (!path) return std::nullopt;
  return std::pair{std::move(*path), json_text(folder, "name").value_or("Folder")};
}

json network_host_entries(const std::vector<std::string>& hosts) {
  json out = json::array();
  for (const auto& host : hosts) out.push_back({{"name", host}, {"unc", "\\\\" + host}});
  return out;
}

json smb_share_entries(const std::vector<LocalSmbShare>& shares, const std::string& lan_address,
                       const std::map<std::string, std::string>& mappings,
                       const std::map<std::string, AppShareFlags>& app_shares) {
  json out = json::array();
  for (const auto& share : shares) {
    const std::string unc = unc_of(lan_address, share.name);
    const auto app = app_shares.find(share.name);
    const bool is_app = app != app_shares.end();
    // Only the lookup key is upper-cased; the record keeps the case as listed. Share "Docs" on
    // host "pc" is looked up as \\PC\DOCS and reported as \\pc\Docs. The app lookup above compares
    // the bare name, case included.
    const auto mapped = mappings.find(unicode_upper(unc));
    // For a share the app knows, the configured read_only replaces the listed one. Other shares
    // are reported as not private, and a null mapped_letter means that no drive is mapped.
    out.push_back({{"is_app", is_app},
                   {"mapped_letter", mapped == mappings.end() ? json(nullptr) : json(mapped->second)},
                   {"name", share.name},
                   {"path", share.path},
                   {"private", is_app && app->second.is_private},
                   {"read_only", is_app ? app->second.read_only : share.read_only},
                   {"unc", unc}});
  }
  return out;
}

// Leaves out the local path, the drive letter and the app flags; read_only is the listed value.
json remote_smb_share_entries(const std::vector<LocalSmbShare>& shares, const std::string& lan_address) {
  json out = json::array();
  for (const auto& share : shares)
    out.push_back({{"name", share.name}, {"read_only", share.read_only}, {"unc", unc_of(lan_address, share.name)}});
  return out;
}

// The root locale keeps keys equal on machines with different languages: "i" becomes "I" even
// under Turkish settings. The result may be longer than the input, since "ß" becomes "SS".
std::string unicode_upper(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).toUpper(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

}  // namespace tessary::files
