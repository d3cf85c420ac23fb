#pragma once
// The request records of the system integration routes: shares and mapped drives.
// A body record reads as server/record_shape.h tells, a query record as server/query_records.h tells.

#include <optional>
#include <string>

#include "server/query_records.h"
#include "server/record_shape.h"
#include "server/shared_records.h"

namespace tessary::osint {

// ---- body records ----

// POST /api/folders/create-smb-share.
struct SmbBody {
  std::string folder_id;
  std::optional<std::string> share_name;
  bool read_only = false;
  bool private_ = false;  // key "private"

  TESSARY_BODY_FIELDS(SmbBody, required<&SmbBody::folder_id>("folder_id"),
                      defaulted<&SmbBody::share_name>("share_name"), defaulted<&SmbBody::read_only>("read_only"),
                      defaulted<&SmbBody::private_>("private"));
};

// POST /api/smb/stop.
struct ShareNameBody {
  std::string name;

  TESSARY_BODY_FIELDS(ShareNameBody, required<&ShareNameBody::name>("name"));
};

// POST /api/smb/map.
struct MapDriveBody {
  std::string unc;
  std::optional<std::string> letter;
  bool persistent = true;

  TESSARY_BODY_FIELDS(MapDriveBody, required<&MapDriveBody::unc>("unc"), defaulted<&MapDriveBody::letter>("letter"),
                      defaulted<&MapDriveBody::persistent>("persistent"));
};

// POST /api/smb/unmap.
struct UnmapDriveBody {
  std::string letter;

  TESSARY_BODY_FIELDS(UnmapDriveBody, required<&UnmapDriveBody::letter>("letter"));
};

// POST /api/smb/pin.
struct PinShareBody {
  std::string unc;
  std::string name;

  TESSARY_BODY_FIELDS(PinShareBody, required<&PinShareBody::unc>("unc"), required<&PinShareBody::name>("name"));
};

// ---- query records ----

struct SharesRemoteQuery {
  std::optional<std::string> cap;
  static constexpr auto query_fields = std::to_array<server::QueryField<SharesRemoteQuery>>({
      {"cap", &SharesRemoteQuery::cap},
  });
  friend bool operator==(const SharesRemoteQuery&, const SharesRemoteQuery&) = default;
};

}  // namespace tessary::osint
