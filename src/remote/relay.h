#pragma once
// The routes under /api/remote/:device_id/ through which this device's UI browses, downloads from, uploads to
// and deletes on another device of the account. Each one checks that the caller is this device's own UI,
// finds the device's address, sends one request (two with a folder lookup) to the same API on that device
// with this device's id and a capability token, and turns the answer into its own.
//
// Bodies pass through: downloads relay the peer's bytes as they arrive, uploads send the browser's file parts
// on while they arrive. Nothing is kept on this device.

#include <optional>
#include <string>
#include <string_view>

#include "remote/peer_client.h"
#include "remote/records.h"
#include "server/route_context.h"

namespace tessary::remote {

// GET /api/remote/:device_id/folders: the peer's shared folders that it opens to this device.
server::HttpResponse handle_remote_folders(server::RequestContext& ctx);
// GET /api/remote/:device_id/smb-shares: the peer's network-share list, unchanged.
server::HttpResponse handle_remote_smb_shares(server::RequestContext& ctx);
// GET /api/remote/:device_id/files, query RemoteFilesQuery: the entries of one folder of the peer.
server::HttpResponse handle_remote_files(server::RequestContext& ctx);

// GET /api/remote/:device_id/files/:filename, query RemoteFilesQuery: one file, relayed.
server::HttpResponse handle_remote_file_download(server::RequestContext& ctx);
// GET /api/remote/:device_id/folders/:foldername/download, query RemoteFilesQuery: a zip the peer builds.
server::HttpResponse handle_remote_folder_download(server::RequestContext& ctx);

// POST /api/remote/:device_id/upload, multipart "file" and "folder_id".
server::HttpResponse handle_remote_upload(server::RequestContext& ctx);
// POST /api/remote/:device_id/upload-folder, multipart "files[]"/"files" and "folder_id".
server::HttpResponse handle_remote_upload_folder(server::RequestContext& ctx);
// DELETE /api/remote/:device_id/files/:filename, query RemoteFilesQuery.
server::HttpResponse handle_remote_file_delete(server::RequestContext& ctx);

// What the peer says of one of its folders.
struct PeerFolderInfo {
  std::optional<std::string> path;  // its `path` when that is text
  bool is_public = false;           // its permission type is "public" or "account_wide"
  friend bool operator==(const PeerFolderInfo&, const PeerFolderInfo&) = default;
};

// Asks the peer for its shared folders (GET /api/folders with the peer query pairs, on `client`) and picks the
// folder `folder_id`. Never fails: whatever goes wrong gives no path and not public.
PeerFolderInfo lookup_peer_folder(const util::HttpRequest& client, const PeerAddress& address,
                                  const std::string& device_id, const std::string& folder_id);

// The query a file request relayed to the peer carries: the peer query pairs, then what the peer says of the
// folder (its path, whether it is public) and the caller's folder_id, subpath and password.
QueryPairs relayed_file_query(const util::HttpRequest& client, const PeerAddress& address, const std::string& device_id,
                              const RemoteFilesQuery& query);

// A name as one path segment: everything but ASCII letters, digits and "-._~" percent-encoded, so "/", "?",
// "#", "%" and blanks reach the peer inside the segment.
std::string encode_path_segment(std::string_view name);

// The file names "." and ".." (and the empty name) cannot travel as a path segment: the peer's URL handling
// would take them as a step within the path, not as a name.
bool is_relayable_name(std::string_view name);

}  // namespace tessary::remote
