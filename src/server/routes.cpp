// The route table: every method and path of the API, in registration order.

#include "access/handlers.h"
#include "server/body_records.h"
#include "server/error_response.h"
#include "server/extract.h"
#include "server/handlers.h"
#include "server/router.h"

namespace tessary::server {

namespace {

// Routes whose feature this node does not offer yet: their inputs are still read (so malformed requests get
// the usual refusals), then the answer says the feature is unavailable.
Handler unavailable() {
  return [](RequestContext&) { return error_response(501, "This feature is not available on this node"); };
}

Extractor raw_body() {
  return [](RequestContext&) -> std::optional<HttpResponse> { return std::nullopt; };
}

}  // namespace

std::vector<Route> route_table() {
  const auto na = unavailable();
  return {
      {"GET", "/api/status", handle_status, {}},
      {"GET", "/api/settings", handle_get_settings, {}},
      {"POST", "/api/settings", handle_update_settings, {json_body<SettingsBody>()}},
      {"POST", "/api/pick-folder", handle_pick_folder, {query_record<PickFolderQuery>()}},
      {"POST", "/api/save", handle_save, {json_body<SaveBody>()}},
      {"POST", "/api/telemetry/error", handle_telemetry_error, {any_json_body()}},
      {"GET", "/api/auth/get-token", na, {}},
      {"GET", "/api/auth/status", na, {}},
      {"POST", "/api/auth/oauth/start", na, {json_body<OAuthStartBody>()}},
      {"GET", "/api/auth/oauth/callback", na, {query_record<OAuthCallbackQuery>()}},
      {"GET", "/api/auth/oauth/poll", na, {query_record<OAuthPollQuery>()}},
      {"GET", "/api/auth/device-credentials-status", na, {}},
      {"GET", "/api/auth/server-status", na, {}},
      {"POST", "/api/auth/remove-credentials", na, {}},
      {"POST", "/api/auth/skip-device-login", na, {}},
      {"POST", "/api/auth/device-lock", na, {json_body<EnabledBody>()}},
      {"GET", "/api/account/devices", na, {}},
      {"POST", "/api/account/remove-device", na, {json_body<RemoveDeviceBody>()}},
      {"GET", "/api/account/2fa-status", na, {}},
      {"POST", "/api/account/2fa-elevate", na, {json_body<ElevateBody>()}},
      {"GET", "/api/device/info", handle_device_info, {}},
      {"POST", "/api/device/update", handle_device_update, {any_json_body()}},
      {"POST", "/api/device/discoverable", handle_set_discoverable, {json_body<EnabledBody>()}},
      {"GET", "/download/installer", handle_download_installer, {}},
      {"GET", "/api/network/nodes", na, {}},
      {"POST", "/api/network/register", na, {any_json_body()}},
      {"POST", "/api/network/announce", na, {any_json_body()}},
      {"GET", "/api/network/discover", na, {}},
      {"GET", "/api/folders", na, {query_record<FolderListQuery>()}},
      {"POST", "/api/folders/add", na, {json_body<AddFolderBody>()}},
      {"POST", "/api/folders/update", na, {json_body<UpdateFolderBody>()}},
      {"POST", "/api/folders/remove", na, {json_body<FolderIdBody>()}},
      {"POST", "/api/folders/set-default", na, {json_body<FolderIdBody>()}},
      {"POST", "/api/folders/set-permissions", na, {json_body<SetPermissionsBody>()}},
      {"POST", "/api/folders/share-with-device", na, {json_body<DeviceShareBody>()}},
      {"POST", "/api/folders/unshare-with-device", na, {json_body<DeviceShareBody>()}},
      {"GET", "/api/folders/permissions/:folder_id", na, {}},
      {"GET", "/api/folders/account-path", na, {}},
      {"POST", "/api/folders/set-password", na, {json_body<SetPasswordBody>()}},
      {"POST", "/api/folders/verify-password", na, {json_body<VerifyPasswordBody>()}},
      {"POST", "/api/folders/create-shortcuts", na, {}},
      {"POST", "/api/folders/create-shortcut", na, {json_body<FolderIdBody>()}},
      {"POST", "/api/folders/create-smb-share", na, {json_body<SmbBody>()}},
      {"POST", "/api/folders/remove-smb-share", na, {json_body<FolderIdBody>()}},
      {"GET", "/api/smb/shares", na, {}},
      {"GET", "/api/smb/shares-remote", na, {query_record<SharesRemoteQuery>()}},
      {"GET", "/api/smb/network-hosts", na, {}},
      {"POST", "/api/smb/stop", na, {json_body<ShareNameBody>()}},
      {"POST", "/api/smb/map", na, {json_body<MapDriveBody>()}},
      {"POST", "/api/smb/unmap", na, {json_body<UnmapDriveBody>()}},
      {"POST", "/api/smb/pin", na, {json_body<PinShareBody>()}},
      {"POST", "/api/open-path", na, {json_body<OpenPathBody>()}},
      {"POST", "/api/open-url", na, {json_body<OpenUrlBody>()}},
      {"GET", "/api/files", na, {query_record<FileQuery>()}},
      {"GET", "/api/files/:filename", na, {query_record<FileQuery>()}},
      {"DELETE", "/api/files/:filename", na, {query_record<FileQuery>()}},
      {"GET", "/api/folders/:foldername/download", na, {query_record<FileQuery>()}},
      {"POST", "/api/upload", na, {query_record<UploadQuery>(), multipart_body()}},
      {"POST", "/api/upload-folder", na, {query_record<UploadQuery>(), multipart_body()}},
      {"POST", "/api/open", na, {json_body<OpenFileBody>()}},
      {"GET", "/api/updates/status", na, {}},
      {"POST", "/api/updates/install", na, {}},
      {"POST", "/api/updates/check", na, {}},
      {"GET", "/api/backups/jobs", na, {}},
      {"POST", "/api/backups/jobs", na, {json_body<NewJob>()}},
      {"DELETE", "/api/backups/jobs/:id", na, {}},
      {"PUT", "/api/backups/jobs/:id", na, {json_body<NewJob>()}},
      {"POST", "/api/backups/jobs/:id/run", na, {}},
      {"POST", "/api/backups/jobs/:id/cancel", na, {}},
      {"POST", "/api/backups/jobs/:id/enabled", na, {json_body<BackupEnabledBody>()}},
      {"GET", "/api/backups/preview", na, {query_record<BackupPreviewQuery>()}},
      {"GET", "/api/backups/where", na, {query_record<BackupWhereQuery>()}},
      {"POST", "/api/backups/receive", na, {query_record<BackupReceiveQuery>(), multipart_body()}},
      {"POST", "/api/backups/receive-files", na, {query_record<BackupReceiveQuery>(), multipart_body()}},
      {"POST", "/api/backups/receive-file", na, {query_record<BackupReceiveQuery>(), raw_body()}},
      {"GET", "/api/backups/list", na, {query_record<BackupListQuery>()}},
      {"POST", "/api/vpn/scan-qr", na, {}},
      {"POST", "/api/vpn/scan-clipboard", na, {}},
      {"POST", "/api/vpn/scan-file", na, {}},
      {"POST", "/api/vpn/import", na, {json_body<ImportBody>()}},
      {"GET", "/api/remote/:device_id/folders", na, {}},
      {"GET", "/api/remote/:device_id/smb-shares", na, {}},
      {"GET", "/api/remote/:device_id/files", na, {query_record<RemoteFilesQuery>()}},
      {"GET", "/api/remote/:device_id/files/:filename", na, {query_record<RemoteFilesQuery>()}},
      {"DELETE", "/api/remote/:device_id/files/:filename", na, {query_record<RemoteFilesQuery>()}},
      {"GET", "/api/remote/:device_id/folders/:foldername/download", na, {query_record<RemoteFilesQuery>()}},
      {"POST", "/api/remote/:device_id/upload", na, {multipart_body()}},
      {"POST", "/api/remote/:device_id/upload-folder", na, {multipart_body()}},
      {"GET", "/api/messages", na, {}},
      {"POST", "/api/messages", na, {query_record<PeerMessageQuery>(), json_body<IncomingMessage>()}},
      {"POST", "/api/messages/send", na, {json_body<SendBody>()}},
      {"POST", "/api/messages/send-file", na, {multipart_body()}},
      {"GET", "/api/messages/file", na, {query_record<MessageFileQuery>()}},
      {"POST", "/api/messages/react", na, {json_body<ReactBody>()}},
      {"POST", "/api/messages/delete", na, {json_body<DeleteBody>()}},
      {"POST", "/api/messages/delete-conversation", na, {json_body<DeleteConversationBody>()}},
      {"GET", "/api/blocks", na, {}},
      {"POST", "/api/blocks/set", na, {json_body<BlockBody>()}},
      {"POST", "/api/messages/typing", na, {json_body<TypingBody>()}},
      {"POST", "/api/messages/read", na, {json_body<ReadBody>()}},
      {"GET", "/api/conversations", na, {}},
      {"POST", "/api/conversations/create", na, {json_body<CreateGroupBody>()}},
      {"POST", "/api/auth/login", na, {json_body<LoginBody>()}},
      {"POST", "/api/auth/signup", na, {json_body<SignupBody>()}},
      {"POST", "/api/auth/logout", na, {}},
      {"POST", "/api/auth/set-credentials", na, {json_body<CredsBody>()}},
      {"GET", "/api/auth/verify-token", access::handle_verify_token, {query_record<VerifyTokenQuery>()}},
  };
}

}  // namespace tessary::server
