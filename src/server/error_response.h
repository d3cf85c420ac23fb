#pragma once

#include <cstdint>
#include <string>

#include "server/http_types.h"

namespace tessary::server {

// The JSON error answer of every handler: {"error": message}.
HttpResponse error_response(std::uint16_t status, const std::string& message);

}  // namespace tessary::server
