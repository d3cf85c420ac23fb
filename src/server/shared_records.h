#pragma once
// The JSON body records that routes of several modules share (server/record_shape.h tells how a record
// reads); the others live next to the module that uses them.

#include <string>

#include "server/record_shape.h"

namespace tessary::server {

// POST /api/device/discoverable, POST /api/auth/device-lock and POST /api/backups/jobs/:id/enabled.
struct EnabledBody {
  bool enabled = false;

  TESSARY_BODY_FIELDS(EnabledBody, required<&EnabledBody::enabled>("enabled"));
};

// POST /api/folders/remove, set-default, create-shortcut and remove-smb-share.
struct FolderIdBody {
  std::string folder_id;

  TESSARY_BODY_FIELDS(FolderIdBody, required<&FolderIdBody::folder_id>("folder_id"));
};

}  // namespace tessary::server
