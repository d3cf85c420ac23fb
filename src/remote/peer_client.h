#pragma once
// Calling another device of the account: which of its addresses to use (probing when it has two), the
// capability token the account server gives for the call, the query pairs every peer request carries, the
// HTTP clients for peer requests, the unreachable answer, and the delivery of one message.
//
// A peer request, step by step (the remote relays, messaging and backups do exactly this):
//   auto address = resolve_peer_address(id);            // 404 "Device not found or offline" when none
//   auto client = peer_client();                        // or peer_transfer_client(): 20 s / 600 s
//   client.url = peer_url(*address, "/api/files") + "?" + encode_query(peer_query_pairs(client, id));
//   auto reply = util::http_request(client);            // transport failure: peer_unreachable_error(*address)

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "discovery/devices.h"
#include "server/http_types.h"
#include "util/http_client.h"
#include "util/result.h"

namespace tessary::remote {

using discovery::PeerAddress;

inline constexpr const char* HTTP_USER_AGENT = util::USER_AGENT;
inline constexpr std::chrono::seconds PEER_HTTP_TIMEOUT{20};
inline constexpr std::chrono::seconds PEER_TRANSFER_TIMEOUT{600};
inline constexpr std::chrono::seconds MESSAGE_DELIVERY_TIMEOUT{5};
inline constexpr std::chrono::milliseconds PEER_PROBE_TIMEOUT{900};
// Replies kept in memory (bodies relayed as they arrive through `on_body` are not counted).
inline constexpr std::size_t PEER_REPLY_LIMIT = 64u << 20;
// The account server's reply to a token request.
inline constexpr std::size_t TOKEN_REPLY_LIMIT = 64u << 10;

// An error answer: status and the text of {"error": message}.
struct ApiError {
  int status = 500;
  std::string message;
  server::HttpResponse response() const;
  friend bool operator==(const ApiError&, const ApiError&) = default;
};

// A value, or the error answer the caller returns as its own.
template <class T>
using OrApiError = Result<T, ApiError>;

// The address to call: none listed gives 404 {"error":"Device not found or offline"}; one is returned as it
// is; of several, the first that accepts a TCP connection within 900 ms (probes one after another, nothing
// sent; names are not probed), else the first.
OrApiError<PeerAddress> resolve_peer_address(const std::string& device_id);
// One probe: whether a TCP connection to an IP literal and port opens within `timeout`. Names are not probed.
bool probe_peer_address(const PeerAddress& address, std::chrono::milliseconds timeout = PEER_PROBE_TIMEOUT);

// POSTs {"scope":"read","target_device_id":id} to the account server's "/api/access/token" with the account's
// bearer token, on `client`'s time-out and user agent; the reply's string `token`, whatever the status. None
// when signed out or on any failure. Nothing is cached.
std::optional<std::string> fetch_capability_token(const util::HttpRequest& client, const std::string& target_device_id);

using QueryPairs = std::vector<std::pair<std::string, std::string>>;
// ("device_id", this device's id), then ("cap", token) when one was obtained.
QueryPairs peer_query_pairs(const util::HttpRequest& client, const std::string& target_device_id);
// "k=v&k=v", each form-URL-encoded.
std::string encode_query(const QueryPairs& pairs);

// Request templates for peer calls: user agent "Tessary/1.0", 20 s (listings, single downloads, deletions)
// or 600 s (uploads, archives, message files), no redirects, no proxy, reply size capped. The error variant is
// kept for callers that treat a client failure as 500 {"error":"client error"}.
OrApiError<util::HttpRequest> peer_client();
OrApiError<util::HttpRequest> peer_transfer_client();

// "http://host:port" followed by `path_and_query`; an IPv6 host in brackets.
std::string peer_url(const PeerAddress& address, const std::string& path_and_query);

// 502 "Could not connect to this device at {host}:{port}. …" for a request that failed before any reply.
ApiError peer_unreachable_error(const std::string& host, std::uint16_t port);
inline ApiError peer_unreachable_error(const PeerAddress& a) { return peer_unreachable_error(a.host, a.port); }

inline constexpr const char* DID_NOT_ACCEPT = "Device did not accept the message";

// Where one device takes messages: the address chosen and the query pairs (with the capability token when one
// was given). Worked out once, it serves every message to that device in a row.
struct MessageRoute {
  PeerAddress address;
  QueryPairs pairs;
};
// The address rule of resolve_peer_address (its 404 when none), then the token request (5 s).
OrApiError<MessageRoute> message_route(const std::string& device_id);
// POSTs one message along a route (5 s), as deliver_message_to_peer does after choosing the route.
std::optional<ApiError> deliver_message_on(const MessageRoute& route, const nlohmann::json& message);

// POSTs a message to the device's "/api/messages" (5 s) with `device_id` and `cap` in the query and, for an
// object, as members of the body. None on a 2xx reply; else 404 (no address), 500 "client error", the 502
// unreachable answer, or 502 "Device did not accept the message".
std::optional<ApiError> deliver_message_to_peer(const std::string& device_id, const nlohmann::json& message);

}  // namespace tessary::remote
