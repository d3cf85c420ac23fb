/*
 * Forwards each value kind to the matching JsonReader method, with the overload chosen by the
 * member's type and a false result passed on unchanged, so that headers declaring records need
 * only a forward declaration of the reader.
 */
#include "server/record_shape.h"

#include "server/json_reader.h"

namespace tessary::server::json_records {

bool read_kind(JsonReader& r, std::string& v) { return r.read_string(v); }
bool read_kind(JsonReader& r, bool& v) { return r.read_bool(v); }
bool read_kind(JsonReader& r, std::int64_t& v) { return r.read_i64(v); }
bool read_kind(JsonReader& r, std::uint8_t& v) { return r.read_u8(v); }
bool read_kind(JsonReader& r, std::vector<std::string>& v) { return r.read_string_list(v); }
bool read_kind(JsonReader& r, nlohmann::json& v) { return r.read_value(v); }
bool read_nested(JsonReader& r, const RecordShape& shape, void* record) { return r.read_record(shape, record); }
bool take_null(JsonReader& r, bool& was_null) { return r.take_null(was_null); }

}  // namespace tessary::server::json_records
