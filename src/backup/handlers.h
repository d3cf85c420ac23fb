#pragma once
// The routes other devices use to deliver backups to this one, and to ask where and what it keeps.

#include <cstddef>

#include "backup/delivery_meta.h"
#include "server/route_context.h"

namespace tessary::backup {

inline constexpr const char* BACKUPS_REFUSED = "This device isn't accepting backups";

// Refuses every backup route while this device does not accept backups, before the caller is looked at.
server::Extractor backups_accepted();

server::HttpResponse handle_backup_where(server::RequestContext& ctx);
server::HttpResponse handle_backup_receive(server::RequestContext& ctx);
server::HttpResponse handle_backup_receive_files(server::RequestContext& ctx);
server::HttpResponse handle_backup_receive_file(server::RequestContext& ctx);
server::HttpResponse handle_backup_list(server::RequestContext& ctx);

}  // namespace tessary::backup
