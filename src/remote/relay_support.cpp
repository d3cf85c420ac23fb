/*
 * Sends requests to a peer as open streams, gathers the query that relayed file requests carry,
 * and builds a JSON upload body with the file as base64 text. That body can be made in two ways:
 * write_mobile_body writes it whole to a file, while Base64Pieces and mobile_body_after_data give
 * it in parts for a caller that sends as bytes arrive. For the second way the caller first sends
 * the opening up to the quote of `data`, then each result of add, then end, then the closing part.
 * Both take their members from the same helper.
 */
#include "remote/relay_support.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "config/data_folders.h"
#include "config/settings.h"
#include "remote/relay.h"
#include "util/encoding.h"
#include "util/json_store.h"

namespace tessary::remote {

namespace relay {

// The request is taken by value, so the URL set here never reaches the caller's template. Only a
// failure to get a reply is an error; a 404 or 500 from the peer comes back as a stream whose
// status the caller must check.
OrApiError<std::unique_ptr<util::HttpStream>> send(util::HttpRequest request, const PeerAddress& address,
                                                   const std::string& path, const QueryPairs& pairs) {
  // The "?" is added here, so `path` must not carry a query of its own.
  request.url = peer_url(address, pairs.empty() ? path : path + "?" + encode_query(pairs));
  request.on_body = nullptr;
  auto reply = util::open_http_stream(request);
  if (!reply) return peer_unreachable_error(address);
  return std::move(reply.value());
}

// A body that breaks off, one beyond the limit and one that is not JSON all give nullopt. It uses
// up the stream, so it works once per reply.
std::optional<nlohmann::json> read_json(util::HttpStream& reply) {
  auto body = reply.read_all(PEER_REPLY_LIMIT);
  if (!body) return std::nullopt;
  return util::parse_json_strict(*body);
}

}  // namespace relay

std::string encode_path_segment(std::string_view name) { return util::percent_encode(name); }

bool is_relayable_name(std::string_view name) { return !name.empty() && name != "." && name != ".."; }

// With a `folder_id` this costs two token requests and one folder request before the file request
// itself, since the lookup gathers its own peer pairs. A failed lookup is not reported: `folder`
// and `public` are left out and the peer judges by the rest. The password is passed on as given.
QueryPairs relayed_file_query(const util::HttpRequest& client, const PeerAddress& address, const std::string& device_id,
                              const RemoteFilesQuery& query) {
  PeerFolderInfo folder;
  if (query.folder_id) folder = lookup_peer_folder(client, address, device_id, *query.folder_id);
  QueryPairs pairs = peer_query_pairs(client, device_id);
  if (folder.path) pairs.emplace_back("folder", *folder.path);
  if (folder.is_public) pairs.emplace_back("public", "true");
  if (query.folder_id) pairs.emplace_back("folder_id", *query.folder_id);
  if (query.subpath) pairs.emplace_back("subpath", *query.subpath);
  if (query.password) pairs.emplace_back("password", *query.password);
  return pairs;
}

// Each early return gives the default value, no path and not public, so a failure never makes a
// folder look more open than the peer said. The client is copied because its method is changed for
// this GET.
PeerFolderInfo lookup_peer_folder(const util::HttpRequest& client, const PeerAddress& address,
                                  const std::string& device_id, const std::string& folder_id) {
  util::HttpRequest request = client;
  request.method = "GET";
  auto reply = relay::send(request, address, "/api/folders", peer_query_pairs(client, device_id));
  if (!reply) return {};
  const auto body = relay::read_json(**reply);  // whatever the status
  if (!body || !body->is_object()) return {};
  const auto folders = body->find("shared_folders");
  if (folders == body->end() || !folders->is_object()) return {};
  const auto folder = folders->find(folder_id);
  if (folder == folders->end()) return {};

  PeerFolderInfo info;
  if (folder->is_object()) {
    if (const auto path = folder->find("path"); path != folder->end() && path->is_string())
      info.path = path->get<std::string>();
    if (const auto permissions = folder->find("permissions");
        permissions != folder->end() && permissions->is_object()) {
      const auto type = permissions->find("type");
      info.is_public =
          type != permissions->end() && type->is_string() && (*type == "public" || *type == "account_wide");
    }
  }
  return info;
}

namespace {

// 786432 bytes become exactly 1048576 characters, so the encoded chunks can be joined into one
// valid base64 text.
constexpr std::size_t BASE64_CHUNK = 3 * 256 * 1024;  // a multiple of 3: no padding inside the text

// Yields the quoted and escaped JSON string. Bytes that are not UTF-8, which file names may hold,
// are replaced, as dump would otherwise throw.
std::string json_text(const std::string& value) {
  return nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Writes the bare base64 text; the quotes around it are the caller's. Memory use stays at one
// chunk and its encoding for a spooled file of any size, while a part held in memory is encoded in
// one go.
Result<void> write_base64_of(std::ofstream& out, const server::FormPart& file) {
  if (!file.is_file() || file.spool.empty()) {
    out << util::base64_encode(file.text);
    return ok();
  }
  std::ifstream in(file.spool, std::ios::binary);
  if (!in) return error("cannot read the spooled part");
  std::string chunk(BASE64_CHUNK, '\0');
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    // The last read usually comes up short and sets the fail bit, yet its bytes still count, so
    // gcount is used and not the stream state. For a file that is an exact multiple of the chunk,
    // one more read gets 0 bytes and writes nothing.
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got > 0) out << util::base64_encode(std::string_view(chunk.data(), got));
  }
  // Reaching the end also ends the loop; only `bad` tells a real read error from it.
  if (in.bad()) return error("cannot read the spooled part");
  return ok();
}

}  // namespace

// Escapes control bytes, CR and LF among them, since these would end a header line early: a
// newline becomes "%0A". Other bytes, UTF-8 ones included, are not selected.
std::string header_safe_name(std::string_view name) {
  return util::percent_escape(name, [](unsigned char b) { return b < 0x20 || b == 0x7F; });
}

namespace {

std::map<std::string, std::string> mobile_body_members(const std::string& filename,
                                                       const std::map<std::string, std::string>& fields) {
  // The three assignments come after the copy, so they win over form fields of the same name. The
  // map also fixes the order of the members: byte order of the keys.
  std::map<std::string, std::string> keys = fields;
  keys["filename"] = filename;
  keys["sender_id"] = config::local_device_id();
  keys["sender_name"] = config::effective_device_name();
  return keys;
}

}  // namespace

// Starts with the quote that closes the `data` string, so it must directly follow the last base64
// character. Each member brings its comma in front, as `data` always precedes it; the "}" ends the
// body.
std::string mobile_body_after_data(const std::string& filename, const std::map<std::string, std::string>& fields) {
  std::string out = "\"";
  for (const auto& [key, value] : mobile_body_members(filename, fields))
    out += "," + json_text(key) + ":" + json_text(value);
  return out + "}";
}

// Between calls `waiting_` holds 0 to 2 bytes, those that do not yet fill a group of three. With 2
// waiting and 5 new bytes, 1 completes the group, 3 more are encoded and 1 is kept: 8 characters
// come out. An empty result just means that more bytes are needed.
std::string Base64Pieces::add(std::string_view bytes) {
  if (!waiting_.empty()) {
    const std::size_t take = std::min(bytes.size(), 3 - waiting_.size());
    waiting_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (waiting_.size() < 3) return {};
  }
  const std::size_t whole = bytes.size() / 3 * 3;
  // The completed group must be encoded before `waiting_` takes the new remainder, or its three
  // bytes would be lost.
  std::string out = waiting_.empty() ? std::string() : util::base64_encode(waiting_);
  waiting_.assign(bytes.substr(whole));
  out += util::base64_encode(bytes.substr(0, whole));
  return out;
}

// Encodes the last 1 or 2 bytes, the one place where padding may appear, so call it once after the
// final add. Clearing leaves the object ready for another text.
std::string Base64Pieces::end() {
  std::string out = util::base64_encode(waiting_);
  waiting_.clear();
  return out;
}

// `data` is put at its place in the byte order of the keys: with a field "album" the order is
// album, data, filename, sender_id, sender_name. On an error the partly written file stays behind,
// and removing it is up to the caller.
Result<void> write_mobile_body(const std::filesystem::path& to, const server::FormPart& file,
                               const std::map<std::string, std::string>& fields) {
  const auto keys = mobile_body_members(file.filename.value_or(""), fields);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  if (!out) return error("cannot write the request body");
  out << "{";
  bool first = true, data_written = false;
  auto comma = [&] {
    if (!first) out << ",";
    first = false;
  };
  auto write_data = [&]() -> Result<void> {
    comma();
    out << "\"data\":\"";
    if (auto written = write_base64_of(out, file); !written) return written;
    out << "\"";
    data_written = true;
    return ok();
  };
  for (const auto& [key, value] : keys) {
    if (!data_written && key > "data")
      if (auto written = write_data(); !written) return written;
    comma();
    out << json_text(key) << ":" << json_text(value);
  }
  if (!data_written)
    if (auto written = write_data(); !written) return written;
  out << "}";
  // Output is buffered, so a full disk may show only at the flush; the stream is tested after it
  // to catch any write that failed on the way.
  out.flush();
  if (!out) return error("cannot write the request body");
  return ok();
}

}  // namespace tessary::remote
