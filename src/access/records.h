#pragma once
// The query record of the token check route.
// It reads as server/query_records.h tells.

#include <optional>
#include <string>

#include "server/query_records.h"

namespace tessary::access {

struct VerifyTokenQuery {
  std::optional<std::string> token;
  static constexpr auto query_fields = std::to_array<server::QueryField<VerifyTokenQuery>>({
      {"token", &VerifyTokenQuery::token},
  });
  friend bool operator==(const VerifyTokenQuery&, const VerifyTokenQuery&) = default;
};

}  // namespace tessary::access
