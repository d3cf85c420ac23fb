#pragma once
// Query records of the API routes and the one decoder that reads every query string into them, plus the
// decoding of path parameters.
//
// A record is a plain struct with a `query_fields` table: one entry per key, in declared order, bound to the
// member that receives it. The member's type gives the kind: std::optional<std::string> is optional text,
// std::string required text, std::optional<bool> an optional flag ("true" / "false" only).

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "util/result.h"

namespace tessary::server {

enum class QueryKind { optional_text, required_text, optional_bool };

template <class T>
struct QueryField {
  using OptionalText = std::optional<std::string> T::*;
  using RequiredText = std::string T::*;
  using OptionalBool = std::optional<bool> T::*;

  constexpr QueryField(std::string_view k, OptionalText m) : key(k), member(m) {}
  constexpr QueryField(std::string_view k, RequiredText m) : key(k), member(m) {}
  constexpr QueryField(std::string_view k, OptionalBool m) : key(k), member(m) {}

  // Alternatives in the order of QueryKind.
  std::string_view key;
  std::variant<OptionalText, RequiredText, OptionalBool> member;
};

namespace detail {

struct QueryKey {
  std::string_view key;
  QueryKind kind;
};

// Reads the pairs of `raw_query` against `keys`: one slot per key, in the same order, holding the decoded
// text of its pair or nothing when the key was absent. Flags are checked here, so a flag slot holds exactly
// "true" or "false". The error text is the detail after "Failed to deserialize query string: ".
Result<std::vector<std::optional<std::string>>> decode_query_slots(std::span<const QueryKey> keys,
                                                                   std::optional<std::string_view> raw_query);

}  // namespace detail

// Decodes the raw query (none when the target has no '?') into the record; the error text is the detail
// that follows "Failed to deserialize query string: " (the caller adds that prefix).
template <class T>
Result<T> decode_query(std::optional<std::string_view> raw_query) {
  constexpr auto& fields = T::query_fields;
  std::array<detail::QueryKey, fields.size()> keys{};
  for (std::size_t i = 0; i < fields.size(); ++i)
    keys[i] = {fields[i].key, static_cast<QueryKind>(fields[i].member.index())};

  auto slots = detail::decode_query_slots(keys, raw_query);
  if (!slots) return error(slots.error());

  T record{};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    std::optional<std::string>& slot = slots.value()[i];
    std::visit(
        [&](auto member) {
          using Member = std::remove_cvref_t<decltype(record.*member)>;
          if constexpr (std::is_same_v<Member, std::optional<std::string>>) {
            record.*member = std::move(slot);
          } else if constexpr (std::is_same_v<Member, std::string>) {
            record.*member = std::move(*slot);  // present: a missing required key is refused above
          } else {
            if (slot) record.*member = (*slot == "true");
          }
        },
        fields[i].member);
  }
  return record;
}

// One path parameter: percent-decoded; the error text is the detail after "Invalid URL: ", e.g.
// "Invalid UTF-8 in `filename`".
Result<std::string> decode_path_param(std::string_view name, std::string_view raw_segment);

// ---- Records of the routes ----

struct PickFolderQuery {
  std::optional<std::string> title;
  static constexpr auto query_fields = std::to_array<QueryField<PickFolderQuery>>({
      {"title", &PickFolderQuery::title},
  });
  friend bool operator==(const PickFolderQuery&, const PickFolderQuery&) = default;
};

struct OAuthCallbackQuery {
  std::optional<std::string> s, token, email, error;
  static constexpr auto query_fields = std::to_array<QueryField<OAuthCallbackQuery>>({
      {"s", &OAuthCallbackQuery::s},
      {"token", &OAuthCallbackQuery::token},
      {"email", &OAuthCallbackQuery::email},
      {"error", &OAuthCallbackQuery::error},
  });
  friend bool operator==(const OAuthCallbackQuery&, const OAuthCallbackQuery&) = default;
};

struct OAuthPollQuery {
  std::string s;  // the sign-in nonce
  static constexpr auto query_fields = std::to_array<QueryField<OAuthPollQuery>>({
      {"s", &OAuthPollQuery::s},
  });
  friend bool operator==(const OAuthPollQuery&, const OAuthPollQuery&) = default;
};

struct VerifyTokenQuery {
  std::optional<std::string> token;
  static constexpr auto query_fields = std::to_array<QueryField<VerifyTokenQuery>>({
      {"token", &VerifyTokenQuery::token},
  });
  friend bool operator==(const VerifyTokenQuery&, const VerifyTokenQuery&) = default;
};

struct RemoteFilesQuery {
  std::optional<std::string> folder_id, subpath, password;
  static constexpr auto query_fields = std::to_array<QueryField<RemoteFilesQuery>>({
      {"folder_id", &RemoteFilesQuery::folder_id},
      {"subpath", &RemoteFilesQuery::subpath},
      {"password", &RemoteFilesQuery::password},
  });
  friend bool operator==(const RemoteFilesQuery&, const RemoteFilesQuery&) = default;
};

struct FolderListQuery {
  std::optional<std::string> device_id, device_owner, cap;
  static constexpr auto query_fields = std::to_array<QueryField<FolderListQuery>>({
      {"device_id", &FolderListQuery::device_id},
      {"device_owner", &FolderListQuery::device_owner},
      {"cap", &FolderListQuery::cap},
  });
  friend bool operator==(const FolderListQuery&, const FolderListQuery&) = default;
};

// The record gives no precedence between `folder` and `folder_id`: each handler picks.
struct FileQuery {
  std::optional<std::string> folder_id, folder, subpath, device_id, device_owner, cap, password;
  static constexpr auto query_fields = std::to_array<QueryField<FileQuery>>({
      {"folder_id", &FileQuery::folder_id},
      {"folder", &FileQuery::folder},
      {"subpath", &FileQuery::subpath},
      {"device_id", &FileQuery::device_id},
      {"device_owner", &FileQuery::device_owner},
      {"cap", &FileQuery::cap},
      {"password", &FileQuery::password},
  });
  friend bool operator==(const FileQuery&, const FileQuery&) = default;
};

struct UploadQuery {
  std::optional<std::string> subpath, device_id, device_owner, cap, password, channel, file_id;
  static constexpr auto query_fields = std::to_array<QueryField<UploadQuery>>({
      {"subpath", &UploadQuery::subpath},
      {"device_id", &UploadQuery::device_id},
      {"device_owner", &UploadQuery::device_owner},
      {"cap", &UploadQuery::cap},
      {"password", &UploadQuery::password},
      {"channel", &UploadQuery::channel},
      {"file_id", &UploadQuery::file_id},
  });
  friend bool operator==(const UploadQuery&, const UploadQuery&) = default;
};

struct SharesRemoteQuery {
  std::optional<std::string> cap;
  static constexpr auto query_fields = std::to_array<QueryField<SharesRemoteQuery>>({
      {"cap", &SharesRemoteQuery::cap},
  });
  friend bool operator==(const SharesRemoteQuery&, const SharesRemoteQuery&) = default;
};

struct PeerMessageQuery {
  std::optional<std::string> device_id, cap;
  static constexpr auto query_fields = std::to_array<QueryField<PeerMessageQuery>>({
      {"device_id", &PeerMessageQuery::device_id},
      {"cap", &PeerMessageQuery::cap},
  });
  friend bool operator==(const PeerMessageQuery&, const PeerMessageQuery&) = default;
};

struct MessageFileQuery {
  std::string rel;  // the stored file's path below the account's Messages folder
  static constexpr auto query_fields = std::to_array<QueryField<MessageFileQuery>>({
      {"rel", &MessageFileQuery::rel},
  });
  friend bool operator==(const MessageFileQuery&, const MessageFileQuery&) = default;
};

struct BackupPreviewQuery {
  std::string path;
  static constexpr auto query_fields = std::to_array<QueryField<BackupPreviewQuery>>({
      {"path", &BackupPreviewQuery::path},
  });
  friend bool operator==(const BackupPreviewQuery&, const BackupPreviewQuery&) = default;
};

struct BackupWhereQuery {
  std::optional<std::string> source, folder;
  std::optional<bool> compress;
  std::optional<std::string> cap, device_id;
  static constexpr auto query_fields = std::to_array<QueryField<BackupWhereQuery>>({
      {"source", &BackupWhereQuery::source},
      {"folder", &BackupWhereQuery::folder},
      {"compress", &BackupWhereQuery::compress},
      {"cap", &BackupWhereQuery::cap},
      {"device_id", &BackupWhereQuery::device_id},
  });
  friend bool operator==(const BackupWhereQuery&, const BackupWhereQuery&) = default;
};

struct BackupReceiveQuery {
  std::optional<std::string> cap, device_id;
  static constexpr auto query_fields = std::to_array<QueryField<BackupReceiveQuery>>({
      {"cap", &BackupReceiveQuery::cap},
      {"device_id", &BackupReceiveQuery::device_id},
  });
  friend bool operator==(const BackupReceiveQuery&, const BackupReceiveQuery&) = default;
};

struct BackupListQuery {
  std::optional<std::string> source, folder, cap, device_id;
  static constexpr auto query_fields = std::to_array<QueryField<BackupListQuery>>({
      {"source", &BackupListQuery::source},
      {"folder", &BackupListQuery::folder},
      {"cap", &BackupListQuery::cap},
      {"device_id", &BackupListQuery::device_id},
  });
  friend bool operator==(const BackupListQuery&, const BackupListQuery&) = default;
};

}  // namespace tessary::server
