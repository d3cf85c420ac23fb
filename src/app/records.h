#pragma once
// The JSON body records of the general routes: settings and save (server/record_shape.h tells how a record
// reads).

#include <optional>
#include <string>

#include "server/record_shape.h"

namespace tessary::app {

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

}  // namespace tessary::app
