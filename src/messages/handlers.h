#pragma once
// The /api/messages, /api/blocks and /api/conversations routes.

#include "server/route_context.h"

namespace tessary::messages {

// POST /api/messages: any caller; the handler checks in its own order (accept_messages before the token).
server::HttpResponse handle_receive_message(server::RequestContext& ctx);
// The rest: this device's own UI or a UI session (the route table's policy).
server::HttpResponse handle_list_messages(server::RequestContext& ctx);
server::HttpResponse handle_send_message(server::RequestContext& ctx);
server::HttpResponse handle_send_file(server::RequestContext& ctx);
server::HttpResponse handle_message_file(server::RequestContext& ctx);
server::HttpResponse handle_react(server::RequestContext& ctx);
server::HttpResponse handle_delete_message(server::RequestContext& ctx);
server::HttpResponse handle_delete_conversation(server::RequestContext& ctx);
server::HttpResponse handle_list_blocks(server::RequestContext& ctx);
server::HttpResponse handle_set_block(server::RequestContext& ctx);
server::HttpResponse handle_typing(server::RequestContext& ctx);
server::HttpResponse handle_mark_read(server::RequestContext& ctx);
server::HttpResponse handle_list_conversations(server::RequestContext& ctx);
server::HttpResponse handle_create_group(server::RequestContext& ctx);

}  // namespace tessary::messages
