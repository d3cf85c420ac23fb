#pragma once
// The request records of the folder, file and open routes.
// A body record reads as server/record_shape.h tells, a query record as server/query_records.h tells.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "server/query_records.h"
#include "server/record_shape.h"
#include "server/shared_records.h"

namespace tessary::files {

// ---- body records ----

// POST /api/open.
struct OpenFileBody {
  std::optional<std::string> folder_id;
  std::optional<std::string> folder;  // used when folder_id has no value
  std::optional<std::string> subpath;
  std::string filename;

  TESSARY_BODY_FIELDS(OpenFileBody, optional<&OpenFileBody::folder_id>("folder_id"),
                      optional<&OpenFileBody::folder>("folder"), optional<&OpenFileBody::subpath>("subpath"),
                      required<&OpenFileBody::filename>("filename"));
};

// POST /api/open-path.
struct OpenPathBody {
  std::string path;

  TESSARY_BODY_FIELDS(OpenPathBody, required<&OpenPathBody::path>("path"));
};

// POST /api/open-url.
struct OpenUrlBody {
  std::string url;

  TESSARY_BODY_FIELDS(OpenUrlBody, required<&OpenUrlBody::url>("url"));
};

// POST /api/folders/add.
struct AddFolderBody {
  std::string name;
  std::optional<std::string> path;  // the array form must still reach it

  TESSARY_BODY_FIELDS(AddFolderBody, required<&AddFolderBody::name>("name"), optional<&AddFolderBody::path>("path"));
};

// POST /api/folders/update.
struct UpdateFolderBody {
  std::string folder_id;
  std::optional<std::string> name;
  std::optional<std::string> path;

  TESSARY_BODY_FIELDS(UpdateFolderBody, required<&UpdateFolderBody::folder_id>("folder_id"),
                      defaulted<&UpdateFolderBody::name>("name"), defaulted<&UpdateFolderBody::path>("path"));
};

// POST /api/folders/set-permissions.
struct SetPermissionsBody {
  std::string folder_id;
  nlohmann::json permissions;  // default JSON null; any JSON value, checked by the handler

  TESSARY_BODY_FIELDS(SetPermissionsBody, required<&SetPermissionsBody::folder_id>("folder_id"),
                      defaulted<&SetPermissionsBody::permissions>("permissions"));
};

// POST /api/folders/share-with-device and unshare-with-device.
struct DeviceShareBody {
  std::string folder_id;
  std::string device_id;

  TESSARY_BODY_FIELDS(DeviceShareBody, required<&DeviceShareBody::folder_id>("folder_id"),
                      required<&DeviceShareBody::device_id>("device_id"));
};

// POST /api/folders/set-password.
struct SetPasswordBody {
  std::string folder_id;
  std::string password;  // the empty text removes the protection
  std::string current_password;

  TESSARY_BODY_FIELDS(SetPasswordBody, required<&SetPasswordBody::folder_id>("folder_id"),
                      defaulted<&SetPasswordBody::password>("password"),
                      defaulted<&SetPasswordBody::current_password>("current_password"));
};

// POST /api/folders/verify-password.
struct VerifyPasswordBody {
  std::string folder_id;
  std::string password;

  TESSARY_BODY_FIELDS(VerifyPasswordBody, required<&VerifyPasswordBody::folder_id>("folder_id"),
                      defaulted<&VerifyPasswordBody::password>("password"));
};

// ---- query records ----

struct FolderListQuery {
  std::optional<std::string> device_id, device_owner, cap;
  static constexpr auto query_fields = std::to_array<server::QueryField<FolderListQuery>>({
      {"device_id", &FolderListQuery::device_id},
      {"device_owner", &FolderListQuery::device_owner},
      {"cap", &FolderListQuery::cap},
  });
  friend bool operator==(const FolderListQuery&, const FolderListQuery&) = default;
};

// The record gives no precedence between `folder` and `folder_id`: each handler picks.
struct FileQuery {
  std::optional<std::string> folder_id, folder, subpath, device_id, device_owner, cap, password;
  static constexpr auto query_fields = std::to_array<server::QueryField<FileQuery>>({
      {"folder_id", &FileQuery::folder_id},
      {"folder", &FileQuery::folder},
      {"subpath", &FileQuery::subpath},
      {"device_id", &FileQuery::device_id},
      {"device_owner", &FileQuery::device_owner},
      {"cap", &FileQuery::cap},
      {"password", &FileQuery::password},
  });
  friend bool operator==(const FileQuery&, const FileQuery&) = default;
};

struct UploadQuery {
  std::optional<std::string> subpath, device_id, device_owner, cap, password, channel, file_id;
  static constexpr auto query_fields = std::to_array<server::QueryField<UploadQuery>>({
      {"subpath", &UploadQuery::subpath},
      {"device_id", &UploadQuery::device_id},
      {"device_owner", &UploadQuery::device_owner},
      {"cap", &UploadQuery::cap},
      {"password", &UploadQuery::password},
      {"channel", &UploadQuery::channel},
      {"file_id", &UploadQuery::file_id},
  });
  friend bool operator==(const UploadQuery&, const UploadQuery&) = default;
};

}  // namespace tessary::files
