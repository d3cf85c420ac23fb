#pragma once
// The /api/network/ routes: the UI's device list, and the LAN node table that other nodes register with.

#include "server/route_context.h"

namespace tessary::discovery {

// GET /api/network/nodes: this device's UI only.
server::HttpResponse handle_network_nodes(server::RequestContext& ctx);
// POST /api/network/register, POST /api/network/announce, GET /api/network/discover: this device itself, or
// another device with a capability token. The caller is checked before the body is read.
server::HttpResponse handle_network_register(server::RequestContext& ctx);
server::HttpResponse handle_network_announce(server::RequestContext& ctx);
server::HttpResponse handle_network_discover(server::RequestContext& ctx);

// Installs what the sign-in module takes from this one: the sign-out's reset of the permissions marker.
void install_discovery_hooks();

}  // namespace tessary::discovery
