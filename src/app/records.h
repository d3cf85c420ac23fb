#pragma once
// The request records of the general routes: settings, save and the folder picker.
// A body record reads as server/record_shape.h tells, a query record as server/query_records.h tells.

#include <optional>
#include <string>

#include "server/query_records.h"
#include "server/record_shape.h"

namespace tessary::app {

// ---- body records ----

// POST /api/settings. Every member absent gives no value.
struct SettingsBody {
  std::optional<std::string> download_dir;
  std::optional<bool> accept_incoming;
  std::optional<bool> accept_backups;
  std::optional<std::string> vpn_ip;

  TESSARY_BODY_FIELDS(SettingsBody, defaulted<&SettingsBody::download_dir>("download_dir"),
                      defaulted<&SettingsBody::accept_incoming>("accept_incoming"),
                      defaulted<&SettingsBody::accept_backups>("accept_backups"),
                      defaulted<&SettingsBody::vpn_ip>("vpn_ip"));
};

// POST /api/save.
struct SaveBody {
  std::string url;       // path on this server to fetch
  std::string filename;  // name to save under

  TESSARY_BODY_FIELDS(SaveBody, required<&SaveBody::url>("url"), required<&SaveBody::filename>("filename"));
};

// ---- query records ----

struct PickFolderQuery {
  std::optional<std::string> title;
  static constexpr auto query_fields = std::to_array<server::QueryField<PickFolderQuery>>({
      {"title", &PickFolderQuery::title},
  });
  friend bool operator==(const PickFolderQuery&, const PickFolderQuery&) = default;
};

}  // namespace tessary::app
