#pragma once
// Uploads: one file into a shared folder (this device's own user), into the Received inbox or the Messages
// folder (other devices), and many files with their folder structure into a shared folder.
//
// Who may send a body is decided from the request line and headers before any of it is read. File parts are
// spooled to temporary files under the data folder's `tmp` and moved into place, so memory use does not grow
// with the size of an upload.

#include <optional>
#include <string>
#include <string_view>

#include "server/route_context.h"

namespace tessary::files {

// POST /api/upload, query UploadQuery, multipart parts `file`, `folder_id`, `sender_name`, `device_owner`.
server::HttpResponse handle_upload(server::RequestContext& ctx);
// POST /api/upload-folder, query UploadQuery, multipart parts `files` / `files[]`, `folder_id`, `subpath`.
server::HttpResponse handle_upload_folder(server::RequestContext& ctx);

// The name an uploaded file is stored under: the last component of the name it was sent with, '/' and '\'
// both separating components ("photos/2024/a.jpg" -> "a.jpg"). None when there is no usable last component:
// nothing but separators and "." components, a last component "..", or a NUL byte.
std::optional<std::string> upload_file_name(std::string_view sent);

}  // namespace tessary::files
