// The JSON body reader: whatever the bytes, decoding a record or any JSON value never fails loudly, every
// refusal has a detail text, and a value read back from its own JSON text is the same value. (Records are not
// compared with the value reader: a record skips the members it does not know more leniently. Numbers that
// become doubles are read from their leading digits, as the peers' reader does, so they may differ in the last
// place.)

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/records.h"
#include "auth/records.h"
#include "backup/records.h"
#include "files/records.h"
#include "messages/records.h"
#include "server/request_body.h"
#include "wgqr/records.h"

using namespace tessary;

namespace {

template <class T>
void decodes(std::string_view text) {
  const auto result = server::decode_request_body<T>(text);
  if (!result && result.error().text.empty()) std::abort();
}

bool same(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.is_number_float() || b.is_number_float()) {
    if (!a.is_number() || !b.is_number()) return false;
    const double x = a.get<double>(), y = b.get<double>();
    return x == y || std::fabs(x - y) <= 1e-15 * std::max(std::fabs(x), std::fabs(y));
  }
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_object()) {
    for (auto it = a.begin(); it != a.end(); ++it)
      if (!b.contains(it.key()) || !same(it.value(), b.at(it.key()))) return false;
    return true;
  }
  if (a.is_array()) {
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = server::decode_json_value(text);
  const bool well_formed = value.has_value();
  if (!well_formed && value.error().text.empty()) std::abort();
  // Records of every shape: optional and defaulted members, nested objects and arrays, numbers, enumerations.
  decodes<app::SettingsBody>(text);
  decodes<auth::LoginBody>(text);
  decodes<files::SetPermissionsBody>(text);
  decodes<files::OpenFileBody>(text);
  decodes<backup::NewJob>(text);
  decodes<wgqr::ImportBody>(text);
  decodes<messages::SendBody>(text);
  decodes<messages::CreateGroupBody>(text);
  if (well_formed) {
    const auto& json = *value;
    const auto again = server::decode_json_value(json.dump());
    if (!again || !same(*again, json)) std::abort();
  }
  return 0;
}
