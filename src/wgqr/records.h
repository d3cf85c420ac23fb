#pragma once
// The request record of the VPN import route.
// It reads as server/record_shape.h tells.

#include <optional>
#include <string>

#include "server/record_shape.h"

namespace tessary::wgqr {

// POST /api/vpn/import.
struct ImportBody {
  std::string config;
  std::optional<std::string> name;  // the array form must still reach it

  TESSARY_BODY_FIELDS(ImportBody, required<&ImportBody::config>("config"), optional<&ImportBody::name>("name"));
};

}  // namespace tessary::wgqr
