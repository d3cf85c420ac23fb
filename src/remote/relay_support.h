#pragma once
// The steps every relay under /api/remote/:device_id/ shares.

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "remote/peer_client.h"
#include "server/multipart.h"
#include "server/route_context.h"
#include "util/http_client.h"

namespace tessary::remote::relay {

// Sends `request` (a client template of peer_client/peer_transfer_client, with method and body set) to
// `path` on the peer with `pairs` as its query, and waits for the reply's status and headers; the body is
// still to be read. A failure before the reply is the unreachable answer for that address.
OrApiError<std::unique_ptr<util::HttpStream>> send(util::HttpRequest request, const PeerAddress& address,
                                                   const std::string& path, const QueryPairs& pairs);

// The rest of the reply read whole and parsed as one JSON value; none when it cannot be read or parsed.
std::optional<nlohmann::json> read_json(util::HttpStream& reply);

inline bool is_success(long status) { return status >= 200 && status <= 299; }

}  // namespace tessary::remote::relay

namespace tessary::remote {

// A file name as it goes into a part header: control characters (CR and LF among them) written as %XX, as
// browsers write line breaks, so none reaches the header; quotes and '\' are escaped by the client
// (`multipart_backslash_escape`).
std::string header_safe_name(std::string_view name);

// Writes the JSON document that carries one file to a mobile device: "data" (the file's bytes as standard
// padded base64, streamed from the spooled part so the file is never held whole), "filename" (the part's),
// "sender_id", "sender_name" and `fields`, keys in byte order.
Result<void> write_mobile_body(const std::filesystem::path& to, const server::FormPart& file,
                               const std::map<std::string, std::string>& fields);

// The end of the upload document whose "data" member (the first in byte order) was written in pieces: from the
// quote that closes the data text to the closing brace, with "filename", "sender_id", "sender_name" and
// `fields` (keys that sort after "data").
std::string mobile_body_after_data(const std::string& filename, const std::map<std::string, std::string>& fields);

// Base64 text of bytes that arrive in pieces: each piece's text is given out at once, but for the up to two
// bytes that wait for the next piece so no padding lands inside the text.
class Base64Pieces {
 public:
  std::string add(std::string_view bytes);
  std::string end();  // the text of what waits, padded

 private:
  std::string waiting_;
};

// Whether a device takes the JSON upload document instead of a form.
inline bool is_mobile_device(const std::string& device_id) { return device_id.starts_with("mobile_"); }

}  // namespace tessary::remote
