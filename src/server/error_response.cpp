/*
 * Passing the message through nlohmann::json escapes quotes and control characters in it.
 */
#include "server/error_response.h"

namespace tessary::server {

HttpResponse error_response(std::uint16_t status, const std::string& message) {
  return json_response(nlohmann::json{{"error", message}}, status);
}

}  // namespace tessary::server
