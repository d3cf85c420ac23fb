#pragma once
// The steps every relay under /api/remote/:device_id/ shares.

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "remote/peer_client.h"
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
