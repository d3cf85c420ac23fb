// The route table: every method and path of the API, in registration order.

#include "access/handlers.h"
#include "auth/handlers.h"
#include "discovery/handlers.h"
#include "files/folder_handlers.h"
#include "files/open_handlers.h"
#include "files/transfer_handlers.h"
#include "files/upload_handlers.h"
#include "osint/handlers.h"
#include "remote/relay.h"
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
  // The answer ignores the context, so whatever the extractors stored is simply dropped. By the
  // time it runs, Router::route has decoded the path parameters, run the row's extractors and
  // applied the caller check, and a refusal from any of them is sent instead of the 501. The
  // method must fit too: PATCH on "/api/backups/jobs/7" never gets here but is answered 405 with
  // "DELETE,PUT" in the allow header. Giving a row a real handler leaves these earlier steps as
  // they are.
  return [](RequestContext&) { return error_response(501, "This feature is not available on this node"); };
}

// Accepts every request and touches nothing, so it marks in the table that the route takes its
// body as plain bytes instead of a decoded record. RequestContext::body stays empty as far as this
// step goes, and a handler calling body_as on an empty body would get a bad_any_cast, which the
// router turns into a 500. A handler behind it has to take the bytes from the request itself. Its
// row lists it after the query record, so a refused query still ends the request first.
Extractor raw_body() {
  return [](RequestContext&) -> std::optional<HttpResponse> { return std::nullopt; };
}

}  // namespace

// Row order does not decide which pattern wins. "/api/folders/permissions/download" fits both
// "/api/folders/permissions/:folder_id" and "/api/folders/:foldername/download"; the first wins
// because its third segment is literal. Order does set the allow text: GET then DELETE on
// "/api/files/:filename" gives "GET,HEAD,DELETE". Rows sharing a path must spell its parameters
// alike, or they become separate entries and one hides the other's methods. The names after ':'
// are the keys handlers pass to param(), and the record type in an extractor must be the one the
// handler asks for, as a mismatch throws at run time.
std::vector<Route> route_table() {
  const auto na = unavailable();
  return {
      {"GET", "/api/status", handle_status, {}},
      {"GET", "/api/settings", handle_get_settings, {}},
      {"POST", "/api/settings", handle_update_settings, {json_body<SettingsBody>()}},
      {"POST", "/api/pick-folder", handle_pick_folder, {query_record<PickFolderQuery>()}},
      {"POST", "/api/save", handle_save, {json_body<SaveBody>()}},
      {"POST", "/api/telemetry/error", handle_telemetry_error, {any_json_body()}},
      {"GET", "/api/auth/get-token", auth::handle_get_token, {}},
      {"GET", "/api/auth/status", auth::handle_auth_status, {}},
      {"POST", "/api/auth/oauth/start", auth::handle_oauth_start, {json_body<OAuthStartBody>()}},
      {"GET", "/api/auth/oauth/callback", auth::handle_oauth_callback, {query_record<OAuthCallbackQuery>()}},
      {"GET", "/api/auth/oauth/poll", auth::handle_oauth_poll, {query_record<OAuthPollQuery>()}},
      {"GET", "/api/auth/device-credentials-status", auth::handle_device_credentials_status, {}},
      {"GET", "/api/auth/server-status", auth::handle_server_status, {}},
      {"POST", "/api/auth/remove-credentials", auth::handle_remove_credentials, {}},
      {"POST", "/api/auth/skip-device-login", auth::handle_skip_device_login, {}},
      {"POST", "/api/auth/device-lock", auth::handle_device_lock, {json_body<EnabledBody>()}},
      {"GET", "/api/account/devices", auth::handle_account_devices, {}},
      {"POST", "/api/account/remove-device", auth::handle_remove_account_device, {json_body<RemoveDeviceBody>()}},
      {"GET", "/api/account/2fa-status", auth::handle_2fa_status, {}},
      {"POST", "/api/account/2fa-elevate", auth::handle_2fa_elevate, {json_body<ElevateBody>()}},
      {"GET", "/api/device/info", handle_device_info, {}},
      {"POST", "/api/device/update", handle_device_update, {any_json_body()}},
      {"POST", "/api/device/discoverable", handle_set_discoverable, {json_body<EnabledBody>()}},
      {"GET", "/download/installer", handle_download_installer, {}},
      {"GET", "/api/network/nodes", discovery::handle_network_nodes, {}},
      // The caller is checked before the body is read: the handler reads it.
      {"POST", "/api/network/register", discovery::handle_network_register, {}},
      {"POST", "/api/network/announce", discovery::handle_network_announce, {}},
      {"GET", "/api/network/discover", discovery::handle_network_discover, {}},
      {"GET", "/api/folders", files::handle_list_folders, {query_record<FolderListQuery>()}},
      {"POST", "/api/folders/add", files::handle_add_folder, {json_body<AddFolderBody>()}},
      {"POST", "/api/folders/update", files::handle_update_folder, {json_body<UpdateFolderBody>()}},
      {"POST", "/api/folders/remove", files::handle_remove_folder, {json_body<FolderIdBody>()}},
      {"POST", "/api/folders/set-default", files::handle_set_default_folder, {json_body<FolderIdBody>()}},
      {"POST", "/api/folders/set-permissions", files::handle_set_folder_permissions, {json_body<SetPermissionsBody>()}},
      {"POST", "/api/folders/share-with-device", files::handle_share_folder_with_device, {json_body<DeviceShareBody>()}},
      {"POST", "/api/folders/unshare-with-device", files::handle_unshare_folder_with_device, {json_body<DeviceShareBody>()}},
      {"GET", "/api/folders/permissions/:folder_id", files::handle_get_folder_permissions, {}},
      {"GET", "/api/folders/account-path", files::handle_account_folder_path, {}},
      {"POST", "/api/folders/set-password", files::handle_set_folder_password, {json_body<SetPasswordBody>()}},
      {"POST", "/api/folders/verify-password", files::handle_verify_folder_password, {json_body<VerifyPasswordBody>()}},
      {"POST", "/api/folders/create-shortcuts", osint::handle_create_folder_shortcuts, {}},
      {"POST", "/api/folders/create-shortcut", osint::handle_create_folder_shortcut, {json_body<FolderIdBody>()}},
      {"POST", "/api/folders/create-smb-share", osint::handle_create_smb_share, {json_body<SmbBody>()}},
      {"POST", "/api/folders/remove-smb-share", osint::handle_remove_folder_smb_share, {json_body<FolderIdBody>()}},
      {"GET", "/api/smb/shares", osint::handle_list_smb_shares, {}},
      {"GET", "/api/smb/shares-remote", osint::handle_list_smb_shares_remote, {query_record<SharesRemoteQuery>()}},
      {"GET", "/api/smb/network-hosts", osint::handle_list_network_hosts, {}},
      {"POST", "/api/smb/stop", osint::handle_stop_smb_share, {json_body<ShareNameBody>()}},
      {"POST", "/api/smb/map", osint::handle_map_drive, {json_body<MapDriveBody>()}},
      {"POST", "/api/smb/unmap", osint::handle_unmap_drive, {json_body<UnmapDriveBody>()}},
      {"POST", "/api/smb/pin", osint::handle_pin_share, {json_body<PinShareBody>()}},
      {"POST", "/api/open-path", files::handle_open_path, {json_body<OpenPathBody>()}},
      {"POST", "/api/open-url", files::handle_open_url, {json_body<OpenUrlBody>()}},
      {"GET", "/api/files", files::handle_list_files, {query_record<FileQuery>()}},
      {"GET", "/api/files/:filename", files::handle_download_file, {query_record<FileQuery>()}},
      {"DELETE", "/api/files/:filename", files::handle_delete_file, {query_record<FileQuery>()}},
      {"GET", "/api/folders/:foldername/download", files::handle_download_folder_zip, {query_record<FileQuery>()}},
      {"POST", "/api/upload", files::handle_upload, {query_record<UploadQuery>(), multipart_body()}},
      {"POST", "/api/upload-folder", files::handle_upload_folder, {query_record<UploadQuery>(), multipart_body()}},
      {"POST", "/api/open", files::handle_open_file, {json_body<OpenFileBody>()}},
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
      {"GET", "/api/remote/:device_id/folders", remote::handle_remote_folders, {}},
      {"GET", "/api/remote/:device_id/smb-shares", remote::handle_remote_smb_shares, {}},
      {"GET", "/api/remote/:device_id/files", remote::handle_remote_files, {query_record<RemoteFilesQuery>()}},
      {"GET", "/api/remote/:device_id/files/:filename", remote::handle_remote_file_download, {query_record<RemoteFilesQuery>()}},
      {"DELETE", "/api/remote/:device_id/files/:filename", remote::handle_remote_file_delete, {query_record<RemoteFilesQuery>()}},
      {"GET", "/api/remote/:device_id/folders/:foldername/download", remote::handle_remote_folder_download, {query_record<RemoteFilesQuery>()}},
      {"POST", "/api/remote/:device_id/upload", remote::handle_remote_upload, {multipart_body()}},
      {"POST", "/api/remote/:device_id/upload-folder", remote::handle_remote_upload_folder, {multipart_body()}},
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
      {"POST", "/api/auth/login", auth::handle_login, {json_body<LoginBody>()}},
      {"POST", "/api/auth/signup", auth::handle_signup, {json_body<SignupBody>()}},
      {"POST", "/api/auth/logout", auth::handle_logout, {}},
      {"POST", "/api/auth/set-credentials", auth::handle_set_credentials, {json_body<CredsBody>()}},
      {"GET", "/api/auth/verify-token", access::handle_verify_token, {query_record<VerifyTokenQuery>()}},
  };
}

}  // namespace tessary::server
