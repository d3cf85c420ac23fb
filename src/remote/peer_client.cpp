/*
 * Works out how to reach another device of the account and delivers messages to it. An address is
 * picked first, then a capability token is asked of the account server, and both end up in the URL
 * of the request. Nothing is remembered between calls, so each call resolves and asks again; a
 * MessageRoute lets a caller keep that work for several messages. A missing address or failed
 * delivery comes back as an ApiError value, while a missing token merely leaves the "cap" pair
 * out.
 */
#include "remote/peer_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "auth/account_session.h"
#include "config/data_folders.h"
#include "config/settings.h"
#include "server/error_response.h"
#include "util/encoding.h"
#include "util/json_store.h"

using nlohmann::json;

namespace tessary::remote {

namespace {

// The common base of the peer requests: it carries limits and user agent but neither method nor
// URL, which the caller must fill in before sending.
util::HttpRequest client_with(std::chrono::milliseconds timeout) {
  util::HttpRequest request;
  request.user_agent = HTTP_USER_AGENT;
  request.timeout = timeout;
  request.max_response_bytes = PEER_REPLY_LIMIT;
  return request;
}

// inet_pton takes the bare form only, so "fd00::7" passes while a name, an IPv4 address or an
// already bracketed "[fd00::7]" does not.
bool is_ipv6_literal(const std::string& host) {
  in6_addr v6{};
  return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// Whether a connect on a non-blocking socket completes within `timeout`.
bool connect_within(const sockaddr* addr, socklen_t len, int family, std::chrono::milliseconds timeout) {
  // Non-blocking, so that connect returns at once and the poll below bounds the wait; a blocking
  // connect would wait as long as the system's own time-out.
  const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool connected = false;
  // A connect may finish at once, for instance to a local address. Any errno other than
  // EINPROGRESS is a final failure and leaves `connected` false.
  if (::connect(fd, addr, len) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    // The end is fixed once, on the steady clock: a poll interrupted by a signal goes round again
    // with only the time that is left, and a change of the wall clock does not matter.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // The cast cuts fractions, so less than one millisecond left counts as none and the attempt
      // ends as not connected.
      if (left.count() <= 0) break;
      const int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        // Poll also wakes up for a connect that failed, so readiness alone proves nothing.
        // SO_ERROR holds the outcome: 0 when connected, ECONNREFUSED for example when nothing
        // listens on the port.
        int err = 0;
        socklen_t err_len = sizeof err;
        connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) == 0 && err == 0;
      }
      break;
    }
  }
  ::close(fd);
  return connected;
}

}  // namespace

server::HttpResponse ApiError::response() const {
  return server::error_response(static_cast<std::uint16_t>(status), message);
}

// Tries the host as IPv4, then as IPv6, since each needs its own socket address type. inet_pton
// fills in just the address bytes; family and port are set afterwards, the port in network byte
// order. The socket is closed again whatever the result, so a later request opens its own
// connection.
bool probe_peer_address(const PeerAddress& address, std::chrono::milliseconds timeout) {
  sockaddr_in v4{};
  if (::inet_pton(AF_INET, address.host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(address.port);
    return connect_within(reinterpret_cast<const sockaddr*>(&v4), sizeof v4, AF_INET, timeout);
  }
  sockaddr_in6 v6{};
  if (::inet_pton(AF_INET6, address.host.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(address.port);
    return connect_within(reinterpret_cast<const sockaddr*>(&v6), sizeof v6, AF_INET6, timeout);
  }
  return false;  // a name: never probed
}

OrApiError<PeerAddress> resolve_peer_address(const std::string& device_id) {
  const auto candidates = discovery::candidate_peer_addresses(device_id);
  if (candidates.empty()) return ApiError{404, "Device not found or offline"};
  // A single candidate is not probed: there is nothing to choose between, and if it is dead the
  // request itself will fail and say so.
  if (candidates.size() == 1) return candidates.front();
  // Probes run in turn, so silent addresses add up: with three IP literals that never answer, this
  // takes about 3 x 900 ms = 2.7 s before the fallback.
  for (const auto& candidate : candidates)
    if (discovery::is_ip_literal(candidate.host) && probe_peer_address(candidate)) return candidate;
  // When no probe succeeds the first candidate is still returned, so the caller's request fails
  // with an unreachable answer that names an address, not with the 404 for an unlisted device.
  return candidates.front();
}

// Every failure collapses into nullopt: signed out, no reply, a reply that is not a JSON object,
// or a `token` that is not a string. An error reply in JSON without a `token` ends the same way,
// which is why the status need not be checked.
std::optional<std::string> fetch_capability_token(const util::HttpRequest& client,
                                                  const std::string& target_device_id) {
  const auto access_token = auth::account_access_token();
  if (!access_token) return std::nullopt;
  util::HttpRequest request = client;
  request.method = "POST";
  request.url = config::account_server_url() + "/api/access/token";
  request.headers = {{"Authorization", "Bearer " + *access_token}, {"Content-Type", "application/json"}};
  // The replace handler puts U+FFFD in place of bytes that are not valid UTF-8; the default
  // handler would throw from dump.
  request.body = json{{"scope", "read"}, {"target_device_id", target_device_id}}.dump(-1, ' ', false,
                                                                                      json::error_handler_t::replace);
  // Only the time-outs and user agent come from the caller's client: a form or file it carries is not ours.
  request.body_file.clear();
  request.multipart.clear();
  request.multipart_backslash_escape = false;
  request.max_response_bytes = TOKEN_REPLY_LIMIT;
  request.on_body = nullptr;
  const auto reply = util::http_request(request);
  if (!reply) return std::nullopt;
  const auto body = util::parse_json_strict(reply->body);  // the status is not looked at
  if (!body || !body->is_object()) return std::nullopt;
  const auto token = body->find("token");
  if (token == body->end() || !token->is_string()) return std::nullopt;
  return token->get<std::string>();
}

// The token is optional: without it the list holds just `device_id`, and the peer decides what it
// answers to that. This makes a blocking request to the account server when signed in, so call it
// once per peer request.
QueryPairs peer_query_pairs(const util::HttpRequest& client, const std::string& target_device_id) {
  QueryPairs pairs{{"device_id", config::local_device_id()}};
  if (auto token = fetch_capability_token(client, target_device_id)) pairs.emplace_back("cap", std::move(*token));
  return pairs;
}

// Names and values are encoded before they are joined, so a separator inside a value cannot start
// a new pair: ("device_id","a"), ("cap","x&y") gives "device_id=a&cap=x%26y". An empty list gives
// an empty string, without a "?".
std::string encode_query(const QueryPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += util::percent_encode(name) + "=" + util::percent_encode(value);
  }
  return out;
}

OrApiError<util::HttpRequest> peer_client() { return client_with(PEER_HTTP_TIMEOUT); }
OrApiError<util::HttpRequest> peer_transfer_client() { return client_with(PEER_TRANSFER_TIMEOUT); }

std::string peer_url(const PeerAddress& address, const std::string& path_and_query) {
  const std::string host = is_ipv6_literal(address.host) ? "[" + address.host + "]" : address.host;
  return fmt::format("http://{}:{}{}", host, address.port, path_and_query);
}

ApiError peer_unreachable_error(const std::string& host, std::uint16_t port) {
  return ApiError{502, fmt::format("Could not connect to this device at {}:{}. It shows online via the account, but "
                                   "this device can't reach it directly \u2014 they may be on different "
                                   "networks/Wi-Fi, or client isolation is blocking device-to-device connections.",
                                   host, port)};
}

// Only a missing address makes this fail. The token request gets the short delivery time-out, and
// a token that could not be had just leaves the route without `cap`.
OrApiError<MessageRoute> message_route(const std::string& device_id) {
  auto address = resolve_peer_address(device_id);
  if (!address) return address.error();
  return MessageRoute{*address, peer_query_pairs(client_with(MESSAGE_DELIVERY_TIMEOUT), device_id)};
}

// An empty optional means delivered; a value is the error to answer with, so the test is the
// reverse of the one for OrApiError.
std::optional<ApiError> deliver_message_on(const MessageRoute& route, const json& message) {
  util::HttpRequest request = client_with(MESSAGE_DELIVERY_TIMEOUT);
  // The pairs go into a copy, and they replace members of the same name: a `device_id` already in
  // the message gives way to this device's own. A message that is not an object is sent without
  // them in the body, and they travel in the query alone.
  json body = message;
  if (body.is_object())
    for (const auto& [name, value] : route.pairs) body[name] = value;
  request.method = "POST";
  request.url = peer_url(route.address, "/api/messages?" + encode_query(route.pairs));
  request.headers = {{"Content-Type", "application/json"}};
  request.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  request.max_response_bytes = TOKEN_REPLY_LIMIT;
  // The reply body is not read: anything past the status is dropped as it arrives.
  request.on_body = [](std::string_view) { return true; };
  const auto reply = util::http_request(request);
  if (!reply) return peer_unreachable_error(route.address);
  // Any other status, a redirect such as 302 included, counts as a refusal and is reported as 502,
  // not under the peer's own number.
  if (reply->status >= 200 && reply->status <= 299) return std::nullopt;
  return ApiError{502, DID_NOT_ACCEPT};
}

// Resolves the address and asks for a token on each call. For several messages to one device, get
// the route once with message_route and pass it to deliver_message_on.
std::optional<ApiError> deliver_message_to_peer(const std::string& device_id, const json& message) {
  auto route = message_route(device_id);
  if (!route) return route.error();
  return deliver_message_on(*route, message);
}

}  // namespace tessary::remote
