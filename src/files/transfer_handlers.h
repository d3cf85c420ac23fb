#pragma once
// The routes through which this device's own UI and the other devices of the account browse, download and
// delete the contents of shared folders.

#include "server/route_context.h"

namespace tessary::files {

// GET /api/folders, query FolderListQuery
server::HttpResponse handle_list_folders(server::RequestContext& ctx);
// GET /api/files, query FileQuery
server::HttpResponse handle_list_files(server::RequestContext& ctx);
// GET /api/files/:filename, query FileQuery: the file, streamed
server::HttpResponse handle_download_file(server::RequestContext& ctx);
// GET /api/folders/:foldername/download, query FileQuery: the folder as a zip archive, streamed
server::HttpResponse handle_download_folder_zip(server::RequestContext& ctx);
// DELETE /api/files/:filename, query FileQuery
server::HttpResponse handle_delete_file(server::RequestContext& ctx);

}  // namespace tessary::files
