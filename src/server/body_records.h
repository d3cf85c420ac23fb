#pragma once
// The JSON request-body records of the API, decoded with `decode_request_body<T>` (server/request_body.h).
//
// Every member is named after its JSON key. A body is either an object with these keys or an array of the
// values in the declared order. What an absent member gives is noted per member:
//   required  - the body is refused ("missing field"; in the array form "invalid length")
//   optional  - no value; in the array form the element must still be there (null allowed)
//   default   - the member's initial value below, in both forms
// Optional kinds treat null like absence. Unknown keys are skipped. Checking the values (empty texts, ids
// that match nothing) is the handlers' business, not decoding's.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tessary::server {

// ---- settings, device, account and open routes ----

// POST /api/settings. All default (no value).
struct SettingsBody {
  std::optional<std::string> download_dir;
  std::optional<bool> accept_incoming;
  std::optional<bool> accept_backups;
  std::optional<std::string> vpn_ip;
};

// POST /api/save. All required.
struct SaveBody {
  std::string url;       // path on this server to fetch
  std::string filename;  // name to save under
};

// POST /api/device/discoverable, POST /api/auth/device-lock and POST /api/backups/jobs/:id/enabled.
struct EnabledBody {
  bool enabled = false;  // required
};

// POST /api/auth/login. All optional.
struct LoginBody {
  std::optional<std::string> email;
  std::optional<std::string> username;
  std::optional<std::string> password;
};

// POST /api/auth/signup.
struct SignupBody {
  std::string email;                 // required
  std::string password;              // required
  std::optional<std::string> name;   // optional
  std::optional<std::string> phone;  // optional
};

// POST /api/auth/oauth/start.
struct OAuthStartBody {
  std::string provider;  // required
};

// POST /api/auth/set-credentials. All required.
struct CredsBody {
  std::string username;
  std::string password;
};

// POST /api/account/2fa-elevate.
struct ElevateBody {
  std::string code;  // required
};

// POST /api/account/remove-device.
struct RemoveDeviceBody {
  std::string device_id;            // required
  std::optional<std::string> code;  // default (no value)
};

// POST /api/open.
struct OpenFileBody {
  std::optional<std::string> folder_id;  // optional
  std::optional<std::string> folder;     // optional; used when folder_id has no value
  std::optional<std::string> subpath;    // optional
  std::string filename;                  // required
};

// POST /api/open-path.
struct OpenPathBody {
  std::string path;  // required
};

// POST /api/open-url.
struct OpenUrlBody {
  std::string url;  // required
};

// ---- folder, Windows integration, backup and VPN routes ----

// POST /api/folders/add.
struct AddFolderBody {
  std::string name;                 // required
  std::optional<std::string> path;  // optional (the array form must still reach it)
};

// POST /api/folders/update.
struct UpdateFolderBody {
  std::string folder_id;            // required
  std::optional<std::string> name;  // default (no value)
  std::optional<std::string> path;  // default (no value)
};

// POST /api/folders/remove, set-default, create-shortcut and remove-smb-share.
struct FolderIdBody {
  std::string folder_id;  // required
};

// POST /api/folders/set-permissions.
struct SetPermissionsBody {
  std::string folder_id;       // required
  nlohmann::json permissions;  // default JSON null; any JSON value, checked by the handler
};

// POST /api/folders/share-with-device and unshare-with-device. All required.
struct DeviceShareBody {
  std::string folder_id;
  std::string device_id;
};

// POST /api/folders/set-password.
struct SetPasswordBody {
  std::string folder_id;         // required
  std::string password;          // default ""; the empty text removes the protection
  std::string current_password;  // default ""
};

// POST /api/folders/verify-password.
struct VerifyPasswordBody {
  std::string folder_id;  // required
  std::string password;   // default ""
};

// POST /api/folders/create-smb-share.
struct SmbBody {
  std::string folder_id;                  // required
  std::optional<std::string> share_name;  // default (no value)
  bool read_only = false;                 // default false
  bool private_ = false;                  // key "private"; default false
};

// POST /api/smb/stop.
struct ShareNameBody {
  std::string name;  // required
};

// POST /api/smb/map.
struct MapDriveBody {
  std::string unc;                    // required
  std::optional<std::string> letter;  // default (no value)
  bool persistent = true;             // default true
};

// POST /api/smb/unmap.
struct UnmapDriveBody {
  std::string letter;  // required
};

// POST /api/smb/pin. All required.
struct PinShareBody {
  std::string unc;
  std::string name;
};

// When a backup job runs; carried in `NewJob` and stored with each job.
struct Schedule {
  std::string kind;                     // required; "hourly", "daily" or "weekly" (not checked here)
  std::string time;                     // required; "HH:MM" (not checked here)
  std::optional<std::uint8_t> weekday;  // default (no value); 0 Monday .. 6 Sunday, any 0..255 decodes
};

// POST /api/backups/jobs and PUT /api/backups/jobs/:id.
struct NewJob {
  std::string name;                       // required
  std::string source_path;                // required
  std::vector<std::string> destinations;  // required; may be empty
  Schedule schedule;                      // required
  bool compress = true;                   // default true
  bool prune_deleted = false;             // default false
};

// POST /api/backups/jobs/:id/enabled: the same record as the device toggles, texts included
// ("struct EnabledBody"); true enables the job named by the path.
using BackupEnabledBody = EnabledBody;

// POST /api/vpn/import.
struct ImportBody {
  std::string config;               // required
  std::optional<std::string> name;  // optional (the array form must still reach it)
};

// ---- messaging ----

// POST /api/messages from another node of the account: one shape for messages and read, typing and
// reaction notices. Nothing is required; `text` and `participants` are defaults (null is refused for them),
// every other member is optional, so the array form must hold all 22 elements.
struct IncomingMessage {
  std::optional<std::string> id;
  std::optional<std::string> type;  // "text"/"file" message, or "read", "typing", "reaction" notice
  std::optional<std::string> sender_id;
  std::optional<std::string> sender_name;
  std::optional<std::int64_t> sent_at;  // Unix seconds
  std::string text;
  std::optional<std::string> conversation_id;    // "all", "grp:…" or "dm:…"
  std::optional<std::string> conversation_kind;  // "all", "group" or "direct"
  std::optional<std::string> conversation_name;
  std::vector<std::string> participants;
  std::optional<std::string> target_id;  // reaction notice
  std::optional<std::string> emoji;      // reaction notice
  std::optional<std::string> action;     // reaction notice: "add" or "remove"
  std::optional<nlohmann::json> reply_to;
  std::optional<nlohmann::json> forwarded_from;
  std::optional<std::string> file_id;
  std::optional<std::string> file_name;
  std::optional<std::int64_t> file_size;
  std::optional<std::string> mime_type;
  std::optional<std::string> rel_path;
  std::optional<bool> is_typing;      // typing notice
  std::optional<std::int64_t> up_to;  // read notice: Unix seconds
};

// POST /api/messages/send.
struct SendBody {
  std::string text;                              // required (may be empty)
  std::optional<std::string> conversation_id;    // optional
  std::optional<nlohmann::json> reply_to;        // optional
  std::optional<nlohmann::json> forwarded_from;  // optional
};

// POST /api/messages/react.
struct ReactBody {
  std::optional<std::string> conversation_id;  // optional
  std::string target_id;                       // required
  std::string emoji;                           // required
};

// POST /api/messages/delete.
struct DeleteBody {
  std::string id;  // required
};

// POST /api/messages/delete-conversation.
struct DeleteConversationBody {
  std::string conversation_id;  // required
};

// POST /api/blocks/set. All required.
struct BlockBody {
  std::string device_id;
  bool blocked = false;
};

// POST /api/messages/typing.
struct TypingBody {
  std::optional<std::string> conversation_id;  // optional
  bool is_typing = false;                      // required
};

// POST /api/messages/read.
struct ReadBody {
  std::optional<std::string> conversation_id;  // optional
  std::int64_t up_to = 0;                      // required
};

// POST /api/conversations/create.
struct CreateGroupBody {
  std::string name;                  // required
  std::vector<std::string> members;  // default empty
};

}  // namespace tessary::server
