// The route table: every method and path of the API, in registration order.

#include "app/routes.h"

#include "access/callers.h"
#include "access/handlers.h"
#include "app/handlers.h"
#include "auth/handlers.h"
#include "discovery/handlers.h"
#include "files/folder_handlers.h"
#include "files/open_handlers.h"
#include "files/transfer_handlers.h"
#include "files/upload_handlers.h"
#include "lib/error_reports.h"
#include "remote/relay.h"
#include "server/body_records.h"
#include "server/error_response.h"
#include "server/extract.h"
#include "osint/handlers.h"
#include "server/router.h"
#include "update/handlers.h"
#include "wgqr/handlers.h"

namespace tessary::app {

using namespace server;

namespace {

// Routes whose feature this node does not offer yet: their inputs are still read (so malformed requests get
// the usual refusals), then the answer says the feature is unavailable.
Handler unavailable() {
  // The lambda ignores its request and captures nothing, so one handler can serve many rows. A
  // POST to /api/blocks/set whose body does not fit BlockBody is turned away by the reader of that
  // body; a well-formed one gets as far as this 501.
  return [](RequestContext&) { return error_response(501, "This feature is not available on this node"); };
}

// An extractor returns nullopt to let the request go on, or a response to end it there. This one
// accepts whatever comes: it neither parses the body nor stores anything in the context, so a
// handler behind it finds no body record and has to take the bytes from the request itself. The
// receive-file row uses it next to its query record, where the content is a plain file and has no
// shape to check.
Extractor raw_body() {
  return [](RequestContext&) -> std::optional<HttpResponse> { return std::nullopt; };
}

// The capability token a peer may offer in the query instead of the Authorization header.
struct CapQuery {
  // Stays empty when the query carries no cap; check_caller then passes on "no token" and leaves
  // it to the token check to look at the headers.
  std::optional<std::string> cap;
  // decode_query uses this list to learn which query name fills which member. The text is what
  // peers write in the URL, so changing it would stop their tokens from being found, while the
  // member itself can be renamed freely.
  static constexpr auto query_fields = std::to_array<QueryField<CapQuery>>({
      {"cap", &CapQuery::cap},
  });
};

}  // namespace

// Decides whether a caller may use a route: nullopt lets the request through, a response is the
// refusal to send. The router gets it as a hook from build_router, so the rules stand here once
// and a table row only names its policy. On the register and announce rows it runs before the body
// is read, so no case may depend on a body record; what it needs must come from the request head
// and the connection.
std::optional<HttpResponse> check_caller(const Route& route, RequestContext& ctx) {
  // Both branches yield a temporary string, a copy in the case of route.denial, and binding it to
  // a const reference keeps it alive until the function returns. The text matters for own_device
  // and own_device_or_session; the two peer policies get their refusal from the token check
  // instead.
  const std::string& denial = route.denial.empty() ? std::string("Local access only") : route.denial;
  switch (route.policy) {
    // Both policies pass here without a look at the caller. For per_folder that means this
    // function protects nothing: whether the caller may use the folder depends on the folder named
    // in the inputs, so the route's handler has to decide it. A new per_folder row therefore needs
    // a handler that does so.
    case CallerPolicy::open:
    case CallerPolicy::per_folder:
      return std::nullopt;
    // A UI session does not help here. A signed-in browser on another machine that asks for
    // /api/auth/get-token gets the 403, while the same page opened on this device gets through.
    case CallerPolicy::own_device:
      if (access::is_own_device_caller(ctx.request, ctx.server_port)) return std::nullopt;
      return error_response(403, denial);
    case CallerPolicy::own_device_or_session:
      // The helper does both tests and builds the refusal, so the route's own text goes in with
      // the request. Its result is returned unchanged because it follows the same convention:
      // nullopt means allowed.
      return access::require_local_or_session(ctx.request, ctx.server_port, denial);
    case CallerPolicy::session_or_peer:
    // The two peer policies share this path and differ in one step, the session test. In both,
    // this device itself needs no token, and anyone not accepted earlier must offer a valid
    // capability token.
    case CallerPolicy::peer_with_token: {
      if (access::is_own_device_caller(ctx.request, ctx.server_port)) return std::nullopt;
      // Only session_or_peer accepts a UI session. A browser with a valid session may thus read
      // /api/smb/shares-remote from another machine, but with the same session and no capability
      // token it is refused on /api/network/discover.
      if (route.policy == CallerPolicy::session_or_peer && access::has_valid_ui_session_token(ctx.headers()))
        return std::nullopt;
      // Decoded here and not taken from the row's extractors: the register and announce rows are
      // checked before their inputs are read, and none of the peer rows lists CapQuery. The
      // route's own query record, such as SharesRemoteQuery, is read separately.
      auto query = decode_query<CapQuery>(ctx.request.query());
      std::optional<std::string> cap = query ? query->cap : std::nullopt;  // an unreadable query offers no token
      // The headers and the query token go in together, so a peer may use either way to present
      // it. The answer, including the wording of a refusal, is the token check's own.
      return access::verify_capability_token(ctx.headers(), cap);
    }
  }
  // Each case above returns, so this is reached only by a policy value that has no case. It
  // refuses, which means that a policy added to the enum but forgotten here closes its routes
  // instead of opening them.
  return error_response(403, denial);
}

// Builds the table anew on each call; build_router hands the result to the router. A row ties
// three things together that the compiler does not compare: the policy, the handler and the
// inputs. The record type listed in the inputs must be the one the handler asks the context for.
// handle_save calls body_as<SaveBody>, so its row lists json_body<SaveBody>();
// handle_device_update asks for plain json, so its row lists any_json_body(). When a handler
// changes its record, its row has to change with it.
std::vector<Route> route_table() {
  // Shared by the backup, message, block and conversation rows. Those rows are all open, which
  // gives nothing away as long as this handler answers. When one of them gets a real handler, its
  // policy must be chosen at the same time, or the feature starts out open to every caller.
  const auto na = unavailable();
  // Members are filled by position: method, path, policy, handler, inputs, the point at which the
  // caller is checked, and the denial text. A row that wants its own text must therefore also give
  // the sixth value, as the shortcut and SMB rows do; rows that stop earlier fall back to "Local
  // access only" in check_caller. GET and DELETE on the same path are separate rows with separate
  // policies, so a change to one leaves the other alone. The braces copy each row into the vector,
  // so what a row holds must be copyable.
  return {
      {"GET", "/api/status", CallerPolicy::open, handle_status, {}},
      {"GET", "/api/settings", CallerPolicy::own_device_or_session, handle_get_settings, {}},
      {"POST", "/api/settings", CallerPolicy::own_device_or_session, handle_update_settings, {json_body<SettingsBody>()}},
      {"POST", "/api/pick-folder", CallerPolicy::own_device_or_session, handle_pick_folder, {query_record<PickFolderQuery>()}},
      {"POST", "/api/save", CallerPolicy::own_device_or_session, handle_save, {json_body<SaveBody>()}},
      {"POST", "/api/telemetry/error", CallerPolicy::own_device_or_session, handle_telemetry_error, {any_json_body()}},
      // Only this device itself: to a browser on another machine the bearer token would cross the network in clear.
      {"GET", "/api/auth/get-token", CallerPolicy::own_device, auth::handle_get_token, {}},
      {"GET", "/api/auth/status", CallerPolicy::open, auth::handle_auth_status, {}},
      {"POST", "/api/auth/oauth/start", CallerPolicy::own_device_or_session, auth::handle_oauth_start, {json_body<OAuthStartBody>()}},
      {"GET", "/api/auth/oauth/callback", CallerPolicy::open, auth::handle_oauth_callback, {query_record<OAuthCallbackQuery>()}},
      {"GET", "/api/auth/oauth/poll", CallerPolicy::own_device_or_session, auth::handle_oauth_poll, {query_record<OAuthPollQuery>()}},
      {"GET", "/api/auth/device-credentials-status", CallerPolicy::own_device_or_session, auth::handle_device_credentials_status, {}},
      {"GET", "/api/auth/server-status", CallerPolicy::open, auth::handle_server_status, {}},
      {"POST", "/api/auth/remove-credentials", CallerPolicy::own_device_or_session, auth::handle_remove_credentials, {}},
      {"POST", "/api/auth/skip-device-login", CallerPolicy::own_device_or_session, auth::handle_skip_device_login, {}},
      {"POST", "/api/auth/device-lock", CallerPolicy::own_device_or_session, auth::handle_device_lock, {json_body<EnabledBody>()}},
      {"GET", "/api/account/devices", CallerPolicy::own_device_or_session, auth::handle_account_devices, {}},
      {"POST", "/api/account/remove-device", CallerPolicy::own_device_or_session, auth::handle_remove_account_device, {json_body<RemoveDeviceBody>()}},
      {"GET", "/api/account/2fa-status", CallerPolicy::own_device_or_session, auth::handle_2fa_status, {}},
      {"POST", "/api/account/2fa-elevate", CallerPolicy::own_device_or_session, auth::handle_2fa_elevate, {json_body<ElevateBody>()}},
      {"GET", "/api/device/info", CallerPolicy::own_device_or_session, handle_device_info, {}},
      {"POST", "/api/device/update", CallerPolicy::own_device_or_session, handle_device_update, {any_json_body()}},
      {"POST", "/api/device/discoverable", CallerPolicy::own_device_or_session, handle_set_discoverable, {json_body<EnabledBody>()}},
      {"GET", "/download/installer", CallerPolicy::open, handle_download_installer, {}},
      {"GET", "/api/network/nodes", CallerPolicy::own_device_or_session, discovery::handle_network_nodes, {}},
      // The caller is checked before the body is read.
      {"POST", "/api/network/register", CallerPolicy::peer_with_token, discovery::handle_network_register, {any_json_body()}, 0},
      {"POST", "/api/network/announce", CallerPolicy::peer_with_token, discovery::handle_network_announce, {any_json_body()}, 0},
      {"GET", "/api/network/discover", CallerPolicy::peer_with_token, discovery::handle_network_discover, {}},
      {"GET", "/api/folders", CallerPolicy::per_folder, files::handle_list_folders, {query_record<FolderListQuery>()}},
      {"POST", "/api/folders/add", CallerPolicy::own_device_or_session, files::handle_add_folder, {json_body<AddFolderBody>()}},
      {"POST", "/api/folders/update", CallerPolicy::own_device_or_session, files::handle_update_folder, {json_body<UpdateFolderBody>()}},
      {"POST", "/api/folders/remove", CallerPolicy::own_device_or_session, files::handle_remove_folder, {json_body<FolderIdBody>()}},
      {"POST", "/api/folders/set-default", CallerPolicy::own_device_or_session, files::handle_set_default_folder, {json_body<FolderIdBody>()}},
      {"POST", "/api/folders/set-permissions", CallerPolicy::own_device_or_session, files::handle_set_folder_permissions, {json_body<SetPermissionsBody>()}},
      {"POST", "/api/folders/share-with-device", CallerPolicy::own_device_or_session, files::handle_share_folder_with_device, {json_body<DeviceShareBody>()}},
      {"POST", "/api/folders/unshare-with-device", CallerPolicy::own_device_or_session, files::handle_unshare_folder_with_device, {json_body<DeviceShareBody>()}},
      {"GET", "/api/folders/permissions/:folder_id", CallerPolicy::own_device_or_session, files::handle_get_folder_permissions, {}},
      {"GET", "/api/folders/account-path", CallerPolicy::own_device_or_session, files::handle_account_folder_path, {}},
      {"POST", "/api/folders/set-password", CallerPolicy::own_device_or_session, files::handle_set_folder_password, {json_body<SetPasswordBody>()}},
      {"POST", "/api/folders/verify-password", CallerPolicy::per_folder, files::handle_verify_folder_password, {json_body<VerifyPasswordBody>()}},
      {"POST", "/api/folders/create-shortcuts", CallerPolicy::own_device_or_session, osint::handle_create_folder_shortcuts, {}, CHECK_AFTER_INPUTS,
       osint::ONLY_THIS_DEVICE},
      {"POST", "/api/folders/create-shortcut", CallerPolicy::own_device_or_session, osint::handle_create_folder_shortcut,
       {json_body<FolderIdBody>()}, CHECK_AFTER_INPUTS, osint::ONLY_THIS_DEVICE},
      {"POST", "/api/folders/create-smb-share", CallerPolicy::own_device_or_session, osint::handle_create_smb_share, {json_body<SmbBody>()},
       CHECK_AFTER_INPUTS, osint::ONLY_THIS_DEVICE},
      {"POST", "/api/folders/remove-smb-share", CallerPolicy::own_device_or_session, osint::handle_remove_folder_smb_share,
       {json_body<FolderIdBody>()}, CHECK_AFTER_INPUTS, osint::ONLY_THIS_DEVICE},
      {"GET", "/api/smb/shares", CallerPolicy::own_device_or_session, osint::handle_list_smb_shares, {}, CHECK_AFTER_INPUTS, osint::ONLY_THIS_DEVICE},
      {"GET", "/api/smb/shares-remote", CallerPolicy::session_or_peer, osint::handle_list_smb_shares_remote,
       {query_record<SharesRemoteQuery>()}},
      {"GET", "/api/smb/network-hosts", CallerPolicy::own_device_or_session, osint::handle_list_network_hosts, {}, CHECK_AFTER_INPUTS,
       osint::ONLY_THIS_DEVICE},
      {"POST", "/api/smb/stop", CallerPolicy::own_device_or_session, osint::handle_stop_smb_share, {json_body<ShareNameBody>()}, CHECK_AFTER_INPUTS,
       osint::ONLY_THIS_DEVICE},
      {"POST", "/api/smb/map", CallerPolicy::own_device_or_session, osint::handle_map_drive, {json_body<MapDriveBody>()}, CHECK_AFTER_INPUTS,
       osint::ONLY_THIS_DEVICE},
      {"POST", "/api/smb/unmap", CallerPolicy::own_device_or_session, osint::handle_unmap_drive, {json_body<UnmapDriveBody>()}, CHECK_AFTER_INPUTS,
       osint::ONLY_THIS_DEVICE},
      {"POST", "/api/smb/pin", CallerPolicy::own_device_or_session, osint::handle_pin_share, {json_body<PinShareBody>()}, CHECK_AFTER_INPUTS,
       osint::ONLY_THIS_DEVICE},
      {"POST", "/api/open-path", CallerPolicy::own_device_or_session, files::handle_open_path, {json_body<OpenPathBody>()}},
      {"POST", "/api/open-url", CallerPolicy::own_device_or_session, files::handle_open_url, {json_body<OpenUrlBody>()}},
      {"GET", "/api/files", CallerPolicy::per_folder, files::handle_list_files, {query_record<FileQuery>()}},
      {"GET", "/api/files/:filename", CallerPolicy::per_folder, files::handle_download_file, {query_record<FileQuery>()}},
      {"DELETE", "/api/files/:filename", CallerPolicy::per_folder, files::handle_delete_file, {query_record<FileQuery>()}},
      {"GET", "/api/folders/:foldername/download", CallerPolicy::per_folder, files::handle_download_folder_zip, {query_record<FileQuery>()}},
      {"POST", "/api/upload", CallerPolicy::per_folder, files::handle_upload, {query_record<UploadQuery>(), multipart_body()}},
      {"POST", "/api/upload-folder", CallerPolicy::per_folder, files::handle_upload_folder, {query_record<UploadQuery>(), multipart_body()}},
      {"POST", "/api/open", CallerPolicy::own_device_or_session, files::handle_open_file, {json_body<OpenFileBody>()}, CHECK_AFTER_INPUTS, "Opening files is only allowed from this device"},
      {"GET", "/api/updates/status", CallerPolicy::open, update::handle_update_status, {}},
      {"POST", "/api/updates/install", CallerPolicy::own_device_or_session, update::handle_update_install, {}, CHECK_AFTER_INPUTS,
       "Updates can only be installed from this device"},
      {"POST", "/api/updates/check", CallerPolicy::own_device_or_session, update::handle_update_check, {}, CHECK_AFTER_INPUTS,
       "Updates can only be checked from this device"},
      {"GET", "/api/backups/jobs", CallerPolicy::open, na, {}},
      {"POST", "/api/backups/jobs", CallerPolicy::open, na, {json_body<NewJob>()}},
      {"DELETE", "/api/backups/jobs/:id", CallerPolicy::open, na, {}},
      {"PUT", "/api/backups/jobs/:id", CallerPolicy::open, na, {json_body<NewJob>()}},
      {"POST", "/api/backups/jobs/:id/run", CallerPolicy::open, na, {}},
      {"POST", "/api/backups/jobs/:id/cancel", CallerPolicy::open, na, {}},
      {"POST", "/api/backups/jobs/:id/enabled", CallerPolicy::open, na, {json_body<BackupEnabledBody>()}},
      {"GET", "/api/backups/preview", CallerPolicy::open, na, {query_record<BackupPreviewQuery>()}},
      {"GET", "/api/backups/where", CallerPolicy::open, na, {query_record<BackupWhereQuery>()}},
      {"POST", "/api/backups/receive", CallerPolicy::open, na, {query_record<BackupReceiveQuery>(), multipart_body()}},
      {"POST", "/api/backups/receive-files", CallerPolicy::open, na, {query_record<BackupReceiveQuery>(), multipart_body()}},
      {"POST", "/api/backups/receive-file", CallerPolicy::open, na, {query_record<BackupReceiveQuery>(), raw_body()}},
      {"GET", "/api/backups/list", CallerPolicy::open, na, {query_record<BackupListQuery>()}},
      {"POST", "/api/vpn/scan-qr", CallerPolicy::own_device_or_session, wgqr::handle_vpn_scan_screen, {}, CHECK_AFTER_INPUTS,
       "Screen scanning is only allowed from this device"},
      {"POST", "/api/vpn/scan-clipboard", CallerPolicy::own_device_or_session, wgqr::handle_vpn_scan_clipboard, {},
       CHECK_AFTER_INPUTS, "Scanning is only allowed from this device"},
      {"POST", "/api/vpn/scan-file", CallerPolicy::own_device_or_session, wgqr::handle_vpn_scan_file, {}, CHECK_AFTER_INPUTS,
       "Scanning is only allowed from this device"},
      {"POST", "/api/vpn/import", CallerPolicy::own_device_or_session, wgqr::handle_vpn_import, {json_body<ImportBody>()},
       CHECK_AFTER_INPUTS, "Importing a VPN is only allowed from this device"},
      {"GET", "/api/remote/:device_id/folders", CallerPolicy::own_device_or_session, remote::handle_remote_folders, {}},
      {"GET", "/api/remote/:device_id/smb-shares", CallerPolicy::own_device_or_session, remote::handle_remote_smb_shares, {}},
      {"GET", "/api/remote/:device_id/files", CallerPolicy::own_device_or_session, remote::handle_remote_files, {query_record<RemoteFilesQuery>()}},
      {"GET", "/api/remote/:device_id/files/:filename", CallerPolicy::own_device_or_session, remote::handle_remote_file_download, {query_record<RemoteFilesQuery>()}},
      {"DELETE", "/api/remote/:device_id/files/:filename", CallerPolicy::own_device_or_session, remote::handle_remote_file_delete, {query_record<RemoteFilesQuery>()}},
      {"GET", "/api/remote/:device_id/folders/:foldername/download", CallerPolicy::own_device_or_session, remote::handle_remote_folder_download, {query_record<RemoteFilesQuery>()}},
      {"POST", "/api/remote/:device_id/upload", CallerPolicy::own_device_or_session, remote::handle_remote_upload, {multipart_body()}},
      {"POST", "/api/remote/:device_id/upload-folder", CallerPolicy::own_device_or_session, remote::handle_remote_upload_folder, {multipart_body()}},
      {"GET", "/api/messages", CallerPolicy::open, na, {}},
      {"POST", "/api/messages", CallerPolicy::open, na, {query_record<PeerMessageQuery>(), json_body<IncomingMessage>()}},
      {"POST", "/api/messages/send", CallerPolicy::open, na, {json_body<SendBody>()}},
      {"POST", "/api/messages/send-file", CallerPolicy::open, na, {multipart_body()}},
      {"GET", "/api/messages/file", CallerPolicy::open, na, {query_record<MessageFileQuery>()}},
      {"POST", "/api/messages/react", CallerPolicy::open, na, {json_body<ReactBody>()}},
      {"POST", "/api/messages/delete", CallerPolicy::open, na, {json_body<DeleteBody>()}},
      {"POST", "/api/messages/delete-conversation", CallerPolicy::open, na, {json_body<DeleteConversationBody>()}},
      {"GET", "/api/blocks", CallerPolicy::open, na, {}},
      {"POST", "/api/blocks/set", CallerPolicy::open, na, {json_body<BlockBody>()}},
      {"POST", "/api/messages/typing", CallerPolicy::open, na, {json_body<TypingBody>()}},
      {"POST", "/api/messages/read", CallerPolicy::open, na, {json_body<ReadBody>()}},
      {"GET", "/api/conversations", CallerPolicy::open, na, {}},
      {"POST", "/api/conversations/create", CallerPolicy::open, na, {json_body<CreateGroupBody>()}},
      {"POST", "/api/auth/login", CallerPolicy::open, auth::handle_login, {json_body<LoginBody>()}},
      {"POST", "/api/auth/signup", CallerPolicy::own_device_or_session, auth::handle_signup, {json_body<SignupBody>()}},
      {"POST", "/api/auth/logout", CallerPolicy::own_device_or_session, auth::handle_logout, {}},
      {"POST", "/api/auth/set-credentials", CallerPolicy::own_device_or_session, auth::handle_set_credentials, {json_body<CredsBody>()}},
      {"GET", "/api/auth/verify-token", CallerPolicy::open, access::handle_verify_token, {query_record<VerifyTokenQuery>()}},
  };
}

// Joins the table, the caller rules and the error reporting into one router that the caller owns.
// The web root is taken by value and moved on, so the caller's path need not outlive this call.
std::unique_ptr<Router> build_router(std::filesystem::path web_root) {
  // The first hook is check_caller, which the router can call before or after reading the inputs,
  // as the row asks. The second receives an exception as an exception_ptr and passes it to the
  // error reports; it returns nothing, so it has no say in the answer that the client gets.
  return std::make_unique<Router>(route_table(), std::move(web_root),
                                  RouterHooks{check_caller, [](const std::exception_ptr& e) { lib::report_exception(e); }});
}

}  // namespace tessary::app
