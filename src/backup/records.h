#pragma once
// The request records of the backup routes.
// A body record reads as server/record_shape.h tells, a query record as server/query_records.h tells.

#include <string>
#include <vector>

#include "backup/jobs.h"
#include "server/query_records.h"
#include "server/record_shape.h"
#include "server/shared_records.h"

namespace tessary::backup {

// ---- body records ----

// POST /api/backups/jobs and PUT /api/backups/jobs/:id.
struct NewJob {
  std::string name;
  std::string source_path;
  std::vector<std::string> destinations;  // may be empty
  Schedule schedule;
  bool compress = true;
  bool prune_deleted = false;

  TESSARY_BODY_FIELDS(NewJob, required<&NewJob::name>("name"), required<&NewJob::source_path>("source_path"),
                      required<&NewJob::destinations>("destinations"), required<&NewJob::schedule>("schedule"),
                      defaulted<&NewJob::compress>("compress"), defaulted<&NewJob::prune_deleted>("prune_deleted"));
};

// POST /api/backups/jobs/:id/enabled: the same record as the device toggles, texts included
// ("struct EnabledBody"); true enables the job named by the path.
using BackupEnabledBody = server::EnabledBody;

// ---- query records ----

struct BackupPreviewQuery {
  std::string path;
  static constexpr auto query_fields = std::to_array<server::QueryField<BackupPreviewQuery>>({
      {"path", &BackupPreviewQuery::path},
  });
  friend bool operator==(const BackupPreviewQuery&, const BackupPreviewQuery&) = default;
};

struct BackupWhereQuery {
  std::optional<std::string> source, folder;
  std::optional<bool> compress;
  std::optional<std::string> cap, device_id;
  static constexpr auto query_fields = std::to_array<server::QueryField<BackupWhereQuery>>({
      {"source", &BackupWhereQuery::source},
      {"folder", &BackupWhereQuery::folder},
      {"compress", &BackupWhereQuery::compress},
      {"cap", &BackupWhereQuery::cap},
      {"device_id", &BackupWhereQuery::device_id},
  });
  friend bool operator==(const BackupWhereQuery&, const BackupWhereQuery&) = default;
};

struct BackupReceiveQuery {
  std::optional<std::string> cap, device_id;
  static constexpr auto query_fields = std::to_array<server::QueryField<BackupReceiveQuery>>({
      {"cap", &BackupReceiveQuery::cap},
      {"device_id", &BackupReceiveQuery::device_id},
  });
  friend bool operator==(const BackupReceiveQuery&, const BackupReceiveQuery&) = default;
};

struct BackupListQuery {
  std::optional<std::string> source, folder, cap, device_id;
  static constexpr auto query_fields = std::to_array<server::QueryField<BackupListQuery>>({
      {"source", &BackupListQuery::source},
      {"folder", &BackupListQuery::folder},
      {"cap", &BackupListQuery::cap},
      {"device_id", &BackupListQuery::device_id},
  });
  friend bool operator==(const BackupListQuery&, const BackupListQuery&) = default;
};

}  // namespace tessary::backup
