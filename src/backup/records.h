#pragma once
// The JSON body records of the backup routes (server/record_shape.h tells how a record reads).

#include <string>
#include <vector>

#include "backup/jobs.h"
#include "server/record_shape.h"
#include "server/shared_records.h"

namespace tessary::backup {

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

}  // namespace tessary::backup
