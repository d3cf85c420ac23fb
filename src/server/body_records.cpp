// How each body record is read: one field table per record, in declared order. The shared reader
// (server/json_reader.h) applies the object and array forms, absence rules and failure texts.

#include "server/body_records.h"

#include <array>

#include "server/json_reader.h"
#include "server/request_body.h"

namespace tessary::server {

namespace {

using json::Absence;
using json::FieldDecl;
using json::JsonReader;
using json::RecordShape;

// The shape of each record; specialised below.
template <class R>
struct Shape;

// True only for types that have a table below: `Shape` has no general definition, so for other
// types `Shape<R>::value` is not a valid expression and the answer is false instead of a compile
// error. A table has to stand before the first point where its record is tested or read, because
// the answer may not change within one program.
template <class R>
concept Record = requires {
  Shape<R>::value;
};

// Value kinds, chosen by the member's C++ type.
bool read_kind(JsonReader& r, std::string& v) { return r.read_string(v); }
// These overloads take non-const references, so a member has to have exactly one of the listed
// types. An `int` member, for example, binds to neither the 64-bit nor the 8-bit overload and
// stops the build instead of being narrowed.
bool read_kind(JsonReader& r, bool& v) { return r.read_bool(v); }
bool read_kind(JsonReader& r, std::int64_t& v) { return r.read_i64(v); }
bool read_kind(JsonReader& r, std::uint8_t& v) { return r.read_u8(v); }
// Covers lists of strings alone; a list with another element type needs an overload of its own.
bool read_kind(JsonReader& r, std::vector<std::string>& v) { return r.read_string_list(v); }
// Almost every type converts to `nlohmann::json`, but a converted temporary cannot bind to this
// reference, so members of other types do not end up here by accident.
bool read_kind(JsonReader& r, nlohmann::json& v) { return r.read_value(v); }

// A nested record is read through its own table. The constraint makes a member type without a
// table fail as "no matching overload" at the call, not deep inside this body.
template <Record R>
bool read_kind(JsonReader& r, R& v) {
  // The table and the address both come from `R`. They have to stay paired, since `read_member`
  // later casts the untyped address back without a check.
  return r.read_record(Shape<R>::value, &v);
}

// Optional kinds: null gives no value, as absence does.
template <class T>
bool read_kind(JsonReader& r, std::optional<T>& v) {
  // Two separate answers: the return value of `take_null` says whether reading may go on, and
  // `was_null` whether a null was there. A false return is passed up as a failure, not taken as
  // "no null".
  bool was_null = false;
  if (!r.take_null(was_null)) return false;
  if (was_null) {
    // Clears a value the member may have started with, so an explicit null ends as "no value"
    // whatever the record's initial state.
    v.reset();
    return true;
  }
  // Read into a local first, so `v` keeps its former state when the inner read fails. `T` has to
  // be default-constructible for this.
  T value{};
  // Picks the overload for the inner type, so `std::optional<std::string>` goes on to
  // `read_string`. An overload for a standard type has to be declared above this template: one
  // added further down is not found from here.
  if (!read_kind(r, value)) return false;
  v = std::move(value);
  return true;
}

// Declared without a body because it is named only inside `decltype`: it deduces the class from a
// member pointer, so `&SaveBody::url` gives `SaveBody`.
template <class R, class V>
R record_of(V R::*);

// Turns a member pointer into a plain function with one common signature. As the member is a
// template argument, each field gets its own function whose address is a constant, which lets the
// tables be `constexpr`.
template <auto Member>
bool read_member(JsonReader& r, void* record) {
  using R = decltype(record_of(Member));
  // `record` has to point to an `R`. For an inherited member, `R` would be the base class that
  // declares it, not the record whose address was passed in.
  return read_kind(r, static_cast<R*>(record)->*Member);
}

// The key is given apart from the member because the two can differ: "private" is read into
// `private_`, as `private` is a C++ keyword. Keys are string literals, so the view stored in the
// table stays valid.
template <auto Member>
constexpr FieldDecl required(std::string_view key) {
  return {key, Absence::required, &read_member<Member>};
}
// This mark concerns a missing key. An explicit null is handled by the `std::optional` overload of
// `read_kind`, which is chosen by the member's type and not by this mark.
template <auto Member>
constexpr FieldDecl optional(std::string_view key) {
  return {key, Absence::optional, &read_member<Member>};
}
// Absent: the member's initial value in the record.
template <auto Member>
constexpr FieldDecl defaulted(std::string_view key) {
  // Changing a member's initializer in the record therefore changes what a request without that
  // key means.
  return {key, Absence::defaulted, &read_member<Member>};
}

// Variadic because the commas between field entries split the macro's arguments; `__VA_ARGS__`
// joins them again. `fields` comes before `value`, which is built from it, and needs at least one
// entry since an array cannot be empty. `#Type` stores the C++ type name as text, so renaming a
// record changes that text too.
#define TESSARY_RECORD(Type, ...)                        \
  template <>                                            \
  struct Shape<Type> {                                   \
    static constexpr FieldDecl fields[] = {__VA_ARGS__}; \
    static constexpr RecordShape value{#Type, fields};   \
  };

// ---- settings, device, account and open routes ----

TESSARY_RECORD(SettingsBody, defaulted<&SettingsBody::download_dir>("download_dir"),
               defaulted<&SettingsBody::accept_incoming>("accept_incoming"),
               defaulted<&SettingsBody::accept_backups>("accept_backups"), defaulted<&SettingsBody::vpn_ip>("vpn_ip"))

TESSARY_RECORD(SaveBody, required<&SaveBody::url>("url"), required<&SaveBody::filename>("filename"))

TESSARY_RECORD(EnabledBody, required<&EnabledBody::enabled>("enabled"))

TESSARY_RECORD(LoginBody, optional<&LoginBody::email>("email"), optional<&LoginBody::username>("username"),
               optional<&LoginBody::password>("password"))

TESSARY_RECORD(SignupBody, required<&SignupBody::email>("email"), required<&SignupBody::password>("password"),
               optional<&SignupBody::name>("name"), optional<&SignupBody::phone>("phone"))

TESSARY_RECORD(OAuthStartBody, required<&OAuthStartBody::provider>("provider"))

TESSARY_RECORD(CredsBody, required<&CredsBody::username>("username"), required<&CredsBody::password>("password"))

TESSARY_RECORD(ElevateBody, required<&ElevateBody::code>("code"))

TESSARY_RECORD(RemoveDeviceBody, required<&RemoveDeviceBody::device_id>("device_id"),
               defaulted<&RemoveDeviceBody::code>("code"))

TESSARY_RECORD(OpenFileBody, optional<&OpenFileBody::folder_id>("folder_id"), optional<&OpenFileBody::folder>("folder"),
               optional<&OpenFileBody::subpath>("subpath"), required<&OpenFileBody::filename>("filename"))

TESSARY_RECORD(OpenPathBody, required<&OpenPathBody::path>("path"))

TESSARY_RECORD(OpenUrlBody, required<&OpenUrlBody::url>("url"))

// ---- folder, Windows integration, backup and VPN routes ----

TESSARY_RECORD(AddFolderBody, required<&AddFolderBody::name>("name"), optional<&AddFolderBody::path>("path"))

TESSARY_RECORD(UpdateFolderBody, required<&UpdateFolderBody::folder_id>("folder_id"),
               defaulted<&UpdateFolderBody::name>("name"), defaulted<&UpdateFolderBody::path>("path"))

TESSARY_RECORD(FolderIdBody, required<&FolderIdBody::folder_id>("folder_id"))

TESSARY_RECORD(SetPermissionsBody, required<&SetPermissionsBody::folder_id>("folder_id"),
               defaulted<&SetPermissionsBody::permissions>("permissions"))

TESSARY_RECORD(DeviceShareBody, required<&DeviceShareBody::folder_id>("folder_id"),
               required<&DeviceShareBody::device_id>("device_id"))

TESSARY_RECORD(SetPasswordBody, required<&SetPasswordBody::folder_id>("folder_id"),
               defaulted<&SetPasswordBody::password>("password"),
               defaulted<&SetPasswordBody::current_password>("current_password"))

TESSARY_RECORD(VerifyPasswordBody, required<&VerifyPasswordBody::folder_id>("folder_id"),
               defaulted<&VerifyPasswordBody::password>("password"))

TESSARY_RECORD(SmbBody, required<&SmbBody::folder_id>("folder_id"), defaulted<&SmbBody::share_name>("share_name"),
               defaulted<&SmbBody::read_only>("read_only"), defaulted<&SmbBody::private_>("private"))

TESSARY_RECORD(ShareNameBody, required<&ShareNameBody::name>("name"))

TESSARY_RECORD(MapDriveBody, required<&MapDriveBody::unc>("unc"), defaulted<&MapDriveBody::letter>("letter"),
               defaulted<&MapDriveBody::persistent>("persistent"))

TESSARY_RECORD(UnmapDriveBody, required<&UnmapDriveBody::letter>("letter"))

TESSARY_RECORD(PinShareBody, required<&PinShareBody::unc>("unc"), required<&PinShareBody::name>("name"))

TESSARY_RECORD(Schedule, required<&Schedule::kind>("kind"), required<&Schedule::time>("time"),
               defaulted<&Schedule::weekday>("weekday"))

TESSARY_RECORD(NewJob, required<&NewJob::name>("name"), required<&NewJob::source_path>("source_path"),
               required<&NewJob::destinations>("destinations"), required<&NewJob::schedule>("schedule"),
               defaulted<&NewJob::compress>("compress"), defaulted<&NewJob::prune_deleted>("prune_deleted"))

TESSARY_RECORD(ImportBody, required<&ImportBody::config>("config"), optional<&ImportBody::name>("name"))

// ---- messaging ----

TESSARY_RECORD(IncomingMessage, optional<&IncomingMessage::id>("id"), optional<&IncomingMessage::type>("type"),
               optional<&IncomingMessage::sender_id>("sender_id"),
               optional<&IncomingMessage::sender_name>("sender_name"), optional<&IncomingMessage::sent_at>("sent_at"),
               defaulted<&IncomingMessage::text>("text"),
               optional<&IncomingMessage::conversation_id>("conversation_id"),
               optional<&IncomingMessage::conversation_kind>("conversation_kind"),
               optional<&IncomingMessage::conversation_name>("conversation_name"),
               defaulted<&IncomingMessage::participants>("participants"),
               optional<&IncomingMessage::target_id>("target_id"), optional<&IncomingMessage::emoji>("emoji"),
               optional<&IncomingMessage::action>("action"), optional<&IncomingMessage::reply_to>("reply_to"),
               optional<&IncomingMessage::forwarded_from>("forwarded_from"),
               optional<&IncomingMessage::file_id>("file_id"), optional<&IncomingMessage::file_name>("file_name"),
               optional<&IncomingMessage::file_size>("file_size"), optional<&IncomingMessage::mime_type>("mime_type"),
               optional<&IncomingMessage::rel_path>("rel_path"), optional<&IncomingMessage::is_typing>("is_typing"),
               optional<&IncomingMessage::up_to>("up_to"))

TESSARY_RECORD(SendBody, required<&SendBody::text>("text"), optional<&SendBody::conversation_id>("conversation_id"),
               optional<&SendBody::reply_to>("reply_to"), optional<&SendBody::forwarded_from>("forwarded_from"))

TESSARY_RECORD(ReactBody, optional<&ReactBody::conversation_id>("conversation_id"),
               required<&ReactBody::target_id>("target_id"), required<&ReactBody::emoji>("emoji"))

TESSARY_RECORD(DeleteBody, required<&DeleteBody::id>("id"))

TESSARY_RECORD(DeleteConversationBody, required<&DeleteConversationBody::conversation_id>("conversation_id"))

TESSARY_RECORD(BlockBody, required<&BlockBody::device_id>("device_id"), required<&BlockBody::blocked>("blocked"))

TESSARY_RECORD(TypingBody, optional<&TypingBody::conversation_id>("conversation_id"),
               required<&TypingBody::is_typing>("is_typing"))

TESSARY_RECORD(ReadBody, optional<&ReadBody::conversation_id>("conversation_id"), required<&ReadBody::up_to>("up_to"))

TESSARY_RECORD(CreateGroupBody, required<&CreateGroupBody::name>("name"),
               defaulted<&CreateGroupBody::members>("members"))

#undef TESSARY_RECORD

}  // namespace

// Defined here and not in a header because the tables live in this file's unnamed namespace. Other
// source files can only link to the instantiations listed below.
template <class T>
DecodeResult<T> decode_request_body(std::string_view body) {
  // The braces matter: they apply the initial values that `defaulted` fields rely on, and give
  // members without an initializer a zero or empty value instead of an indeterminate one.
  T record{};
  // A returned failure means the record may be partly filled, so only the error leaves the
  // function. The failure's `data` flag selects the error kind, and its text is moved along
  // unchanged.
  if (auto failure = json::read_record_document(body, Shape<T>::value, &record))
    return BodyDecodeError{failure->data ? BodyDecodeError::Kind::data : BodyDecodeError::Kind::syntax,
                           std::move(failure->text)};
  return record;
}

// One line for each table above. A new record needs both: without the table this file does not
// compile, and without the line here a caller in another file fails at link time.
template DecodeResult<SettingsBody> decode_request_body<SettingsBody>(std::string_view);
template DecodeResult<SaveBody> decode_request_body<SaveBody>(std::string_view);
template DecodeResult<EnabledBody> decode_request_body<EnabledBody>(std::string_view);
// None of the login fields is marked required, so a body lacking all of them is not refused for
// that; the caller has to look at which ones hold a value.
template DecodeResult<LoginBody> decode_request_body<LoginBody>(std::string_view);
template DecodeResult<SignupBody> decode_request_body<SignupBody>(std::string_view);
template DecodeResult<OAuthStartBody> decode_request_body<OAuthStartBody>(std::string_view);
template DecodeResult<CredsBody> decode_request_body<CredsBody>(std::string_view);
template DecodeResult<ElevateBody> decode_request_body<ElevateBody>(std::string_view);
template DecodeResult<RemoveDeviceBody> decode_request_body<RemoveDeviceBody>(std::string_view);
template DecodeResult<OpenFileBody> decode_request_body<OpenFileBody>(std::string_view);
template DecodeResult<OpenPathBody> decode_request_body<OpenPathBody>(std::string_view);
template DecodeResult<OpenUrlBody> decode_request_body<OpenUrlBody>(std::string_view);
template DecodeResult<AddFolderBody> decode_request_body<AddFolderBody>(std::string_view);
// Only "folder_id" is required here. A body without "name" or "path" decodes with those members at
// their initial values.
template DecodeResult<UpdateFolderBody> decode_request_body<UpdateFolderBody>(std::string_view);
template DecodeResult<FolderIdBody> decode_request_body<FolderIdBody>(std::string_view);
template DecodeResult<SetPermissionsBody> decode_request_body<SetPermissionsBody>(std::string_view);
template DecodeResult<DeviceShareBody> decode_request_body<DeviceShareBody>(std::string_view);
template DecodeResult<SetPasswordBody> decode_request_body<SetPasswordBody>(std::string_view);
template DecodeResult<VerifyPasswordBody> decode_request_body<VerifyPasswordBody>(std::string_view);
template DecodeResult<SmbBody> decode_request_body<SmbBody>(std::string_view);
template DecodeResult<ShareNameBody> decode_request_body<ShareNameBody>(std::string_view);
template DecodeResult<MapDriveBody> decode_request_body<MapDriveBody>(std::string_view);
template DecodeResult<UnmapDriveBody> decode_request_body<UnmapDriveBody>(std::string_view);
template DecodeResult<PinShareBody> decode_request_body<PinShareBody>(std::string_view);
// Needed for a body that is itself a schedule. Reading a record as a member of another goes
// through `read_record` and needs no line here.
template DecodeResult<Schedule> decode_request_body<Schedule>(std::string_view);
template DecodeResult<NewJob> decode_request_body<NewJob>(std::string_view);
template DecodeResult<ImportBody> decode_request_body<ImportBody>(std::string_view);
// No field of this record is required, so which ones a given message must carry has to be checked
// after decoding.
template DecodeResult<IncomingMessage> decode_request_body<IncomingMessage>(std::string_view);
template DecodeResult<SendBody> decode_request_body<SendBody>(std::string_view);
template DecodeResult<ReactBody> decode_request_body<ReactBody>(std::string_view);
template DecodeResult<DeleteBody> decode_request_body<DeleteBody>(std::string_view);
template DecodeResult<DeleteConversationBody> decode_request_body<DeleteConversationBody>(std::string_view);
template DecodeResult<BlockBody> decode_request_body<BlockBody>(std::string_view);
template DecodeResult<TypingBody> decode_request_body<TypingBody>(std::string_view);
template DecodeResult<ReadBody> decode_request_body<ReadBody>(std::string_view);
// "members" is defaulted, so a body such as {"name":"Team"} decodes, with the member list at its
// initial value.
template DecodeResult<CreateGroupBody> decode_request_body<CreateGroupBody>(std::string_view);

}  // namespace tessary::server
