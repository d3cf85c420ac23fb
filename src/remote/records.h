#pragma once
// The query record of the routes that relay another device's files.
// It reads as server/query_records.h tells.

#include <optional>
#include <string>

#include "server/query_records.h"

namespace tessary::remote {

struct RemoteFilesQuery {
  std::optional<std::string> folder_id, subpath, password;
  static constexpr auto query_fields = std::to_array<server::QueryField<RemoteFilesQuery>>({
      {"folder_id", &RemoteFilesQuery::folder_id},
      {"subpath", &RemoteFilesQuery::subpath},
      {"password", &RemoteFilesQuery::password},
  });
  friend bool operator==(const RemoteFilesQuery&, const RemoteFilesQuery&) = default;
};

}  // namespace tessary::remote
