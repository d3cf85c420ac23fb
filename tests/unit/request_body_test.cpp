/*
 * Checks how JSON request bodies are decoded: a body gives a typed record, a plain JSON value, or
 * a refusal with a kind and an exact message. The decoded helpers expect success, while the
 * failure helpers keep only the error, so that expect_refusals can run one table over many record
 * types. Messages are compared in full, including the path to the bad member and the line and
 * column. A change in reading order or position tracking therefore fails here even if the same
 * bodies are still refused. The last test covers which Content-Type values count as JSON.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/records.h"
#include "auth/records.h"
#include "backup/records.h"
#include "files/records.h"
#include "messages/records.h"
#include "osint/records.h"
#include "server/request_body.h"
#include "server/shared_records.h"
#include "wgqr/records.h"

using namespace tessary::server;
using tessary::app::SaveBody, tessary::app::SettingsBody;
using tessary::auth::CredsBody, tessary::auth::ElevateBody, tessary::auth::LoginBody, tessary::auth::OAuthStartBody,
    tessary::auth::RemoveDeviceBody, tessary::auth::SignupBody;
using tessary::backup::BackupEnabledBody, tessary::backup::NewJob, tessary::backup::Schedule;
using tessary::files::AddFolderBody, tessary::files::DeviceShareBody, tessary::files::OpenFileBody,
    tessary::files::OpenPathBody, tessary::files::OpenUrlBody, tessary::files::SetPasswordBody,
    tessary::files::SetPermissionsBody, tessary::files::UpdateFolderBody, tessary::files::VerifyPasswordBody;
using tessary::messages::BlockBody, tessary::messages::CreateGroupBody, tessary::messages::DeleteBody,
    tessary::messages::DeleteConversationBody, tessary::messages::IncomingMessage, tessary::messages::ReactBody,
    tessary::messages::ReadBody, tessary::messages::SendBody, tessary::messages::TypingBody;
using tessary::osint::MapDriveBody, tessary::osint::PinShareBody, tessary::osint::ShareNameBody,
    tessary::osint::SmbBody, tessary::osint::UnmapDriveBody;
using tessary::wgqr::ImportBody;
using Kind = BodyDecodeError::Kind;
using nlohmann::json;

namespace {

// Drops the decoded record and keeps only the error, so each instance has the same signature
// whatever T is. That lets a table hold these functions as plain pointers. An empty result means
// the body was accepted.
template <class T>
std::optional<BodyDecodeError> failure_of(std::string_view body) {
  auto result = decode_request_body<T>(body);
  if (!result) return result.error();
  return std::nullopt;
}

// The counterpart for decode_json_value, where no record's field rules apply. The matching
// signature lets it stand in the same tables.
std::optional<BodyDecodeError> any_failure_of(std::string_view body) {
  auto result = decode_json_value(body);
  if (!result) return result.error();
  return std::nullopt;
}

// gtest's ASSERT macros need a function returning void, so a refusal is recorded with ADD_FAILURE
// and a default T is returned. The caller's later checks then run against that default record;
// when several fail together, the "refused" message is the one to read first.
template <class T>
T decoded(std::string_view body) {
  auto result = decode_request_body<T>(body);
  if (!result) {
    ADD_FAILURE() << "body " << body << " refused: " << result.error().text;
    return T{};
  }
  // The result is a local that ends here, so its value is moved out rather than copied.
  return *std::move(result);
}

// On refusal this returns JSON null, which is also a valid decoded value. Only the recorded
// failure tells the two apart.
json decoded_value(std::string_view body) {
  auto result = decode_json_value(body);
  if (!result) {
    ADD_FAILURE() << "body " << body << " refused: " << result.error().text;
    return nullptr;
  }
  return *std::move(result);
}

struct Refusal {
  std::optional<BodyDecodeError> (*decode)(std::string_view);
  // Owned text, since some bodies are put together at run time.
  std::string body;
  // In these tables, syntax marks text that is malformed, cut short, too deeply nested or followed
  // by surplus array elements. Data marks readable JSON that does not fit the record: a wrong
  // type, a number out of range, a missing or repeated field, or too few elements.
  Kind kind;
  std::string text;
};

// Runs through the whole table even after a failure, so one run shows each row that differs.
void expect_refusals(const std::vector<Refusal>& cases) {
  for (const auto& c : cases) {
    const auto failure = c.decode(c.body);
    if (!failure) {
      ADD_FAILURE() << "decoded, expected refusal: " << c.body;
      // There is no error to compare, and dereferencing the empty optional below would be
      // undefined.
      continue;
    }
    EXPECT_EQ(failure->text, c.text) << "body: " << c.body;
    EXPECT_EQ(failure->kind, c.kind) << "body: " << c.body << " text: " << c.text;
  }
}

// A depth of 2 gives "[[]]". The n-th opening bracket is at column n, which the nesting test
// relies on for its expected positions.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

constexpr auto syntax = Kind::syntax;
constexpr auto data = Kind::data;

TEST(RequestBody, WholeBodyShape) {
  expect_refusals({
      {failure_of<SaveBody>, "", syntax, "EOF while parsing a value at line 1 column 0"},
      {failure_of<SaveBody>, " \n\t ", syntax, "EOF while parsing a value at line 2 column 2"},
      {failure_of<SaveBody>, "\xEF\xBB\xBF{}", syntax, "expected value at line 1 column 1"},  // a BOM is not a blank
      {failure_of<OpenUrlBody>, R"("https://x")", data,
       R"(invalid type: string "https://x", expected struct OpenUrlBody at line 1 column 11)"},
      {failure_of<SaveBody>, "null", data, "invalid type: null, expected struct SaveBody at line 1 column 4"},
      {failure_of<SaveBody>, "12", data, "invalid type: integer `12`, expected struct SaveBody at line 1 column 2"},
      {failure_of<SaveBody>, "nul", syntax, "EOF while parsing a value at line 1 column 3"},
      {failure_of<SaveBody>, "{", syntax, "EOF while parsing an object at line 1 column 1"},
      {failure_of<SaveBody>, "[", syntax, "EOF while parsing a list at line 1 column 1"},
      {failure_of<SaveBody>, R"({"url":"a")", syntax, "EOF while parsing an object at line 1 column 10"},
      {failure_of<SaveBody>, R"({"url":"a)", syntax, "url: EOF while parsing a string at line 1 column 9"},
      {failure_of<SaveBody>, R"({"url")", syntax, "EOF while parsing an object at line 1 column 6"},
  });
  // Reading stops after the record: whatever follows is never looked at.
  EXPECT_EQ(decoded<SaveBody>(R"({"url":"a","filename":"b"} trailing {)").filename, "b");
  // The array form stops the same way: the first ']' closes the record and the two after it stay
  // unread.
  EXPECT_EQ(decoded<SaveBody>(R"(["a","b"]]])").url, "a");
}

// Values of unknown members are scanned but not decoded, and the scan words its errors
// differently. Inside the unknown x, [1,] gives "expected value", while the same slip in a decoded
// array gives "trailing comma".
TEST(RequestBody, ObjectFormFailures) {
  // The position shows how far reading got. A missing field is reported at the closing brace, so
  // {"url":"a"} gives column 11. A duplicate is reported right after the second key, before its
  // value: 16 characters plus the 9 of "enabled" in quotes gives 25. A wrong scalar is reported at
  // its last character, but a wrong array or object just before its opening bracket, because it is
  // never entered: column 11 for {"enabled":[true]}.
  expect_refusals({
      {failure_of<SaveBody>, "{}", data, "missing field `url` at line 1 column 2"},
      {failure_of<SaveBody>, R"({"url":"a"})", data, "missing field `filename` at line 1 column 11"},
      {failure_of<SaveBody>, "{\r\n  \"url\": \"a\"\r\n}", data, "missing field `filename` at line 3 column 1"},
      {failure_of<SaveBody>, "{\n  \"url\": \"a\",\n  \"filename\": 7\n}", data,
       "filename: invalid type: integer `7`, expected a string at line 3 column 15"},
      {failure_of<EnabledBody>, R"({"enabled":1})", data,
       "enabled: invalid type: integer `1`, expected a boolean at line 1 column 12"},
      {failure_of<EnabledBody>, R"({"enabled":true,"enabled":false})", data,
       "duplicate field `enabled` at line 1 column 25"},
      {failure_of<SaveBody>, "{\n\"url\":\"a\",\n\"url\":\"b\"}", data, "duplicate field `url` at line 3 column 5"},
      {failure_of<EnabledBody>, R"({"enabled":null})", data,
       "enabled: invalid type: null, expected a boolean at line 1 column 15"},
      {failure_of<EnabledBody>, R"({"Enabled":true})", data, "missing field `enabled` at line 1 column 16"},
      {failure_of<EnabledBody>, R"({"enabled":"true"})", data,
       R"(enabled: invalid type: string "true", expected a boolean at line 1 column 17)"},
      {failure_of<EnabledBody>, R"({"enabled":[true]})", data,
       "enabled: invalid type: sequence, expected a boolean at line 1 column 11"},
      {failure_of<SettingsBody>, R"({"download_dir":{"x":[1,2}})", data,
       "download_dir: invalid type: map, expected a string at line 1 column 16"},
      {failure_of<EnabledBody>, R"({"enabled":tru})", syntax, "enabled: expected ident at line 1 column 15"},
      {failure_of<EnabledBody>, R"({"enabled":)", syntax, "enabled: EOF while parsing a value at line 1 column 11"},
      {failure_of<EnabledBody>, R"({"enabled":true)", syntax, "EOF while parsing an object at line 1 column 15"},
      {failure_of<EnabledBody>, R"({"enabled" true})", syntax, "expected `:` at line 1 column 12"},
      {failure_of<EnabledBody>, R"({"enabled":true "x":1})", syntax, "expected `,` or `}` at line 1 column 17"},
      {failure_of<EnabledBody>, R"({"enabled":true,})", syntax, "trailing comma at line 1 column 17"},
      {failure_of<EnabledBody>, R"({,"enabled":true})", syntax, "key must be a string at line 1 column 2"},
      {failure_of<EnabledBody>, R"({1:true})", syntax, "key must be a string at line 1 column 2"},
      // Unknown members are scanned: malformed JSON inside them fails under their key.
      {failure_of<EnabledBody>, R"({"x":[1,2,{"y":[}]})", syntax, "x: expected value at line 1 column 17"},
      {failure_of<EnabledBody>, R"({"x":"\q","enabled":true})", syntax, "x: invalid escape at line 1 column 8"},
      {failure_of<SettingsBody>, R"({"x":[1,2})", syntax, "x: expected `,` or `]` at line 1 column 10"},
      {failure_of<SettingsBody>, R"({"x":[1,]})", syntax, "x: expected value at line 1 column 9"},
      {failure_of<SettingsBody>, R"({"x":{"a":1,}})", syntax, "x: key must be a string at line 1 column 13"},
  });
}

TEST(RequestBody, ObjectFormMembers) {
  // Members in any order, unknown ones skipped whatever they hold, escapes in keys resolved.
  const auto save =
      decoded<SaveBody>(R"({"x":{"y":[1,-2.5e3,null,"\u0000"]},"filename":"f","ur\u006c":"/api/files/a"})");
  EXPECT_EQ(save.url, "/api/files/a");
  EXPECT_EQ(save.filename, "f");
  // Unknown keys may repeat, and a key differing in case is just another unknown key.
  const auto folder = decoded<FolderIdBody>(R"({"Folder_Id":1,"Folder_Id":2,"folder_id":""})");
  // An empty text satisfies a required field; only the key has to be present.
  EXPECT_EQ(folder.folder_id, "");
  // Null means absent for optional kinds.
  const auto login = decoded<LoginBody>(R"({"email":null,"password":"p"})");
  // The explicit null for email and the missing username end up the same, as empty optionals.
  EXPECT_FALSE(login.email);
  EXPECT_FALSE(login.username);
  EXPECT_EQ(login.password, "p");
}

TEST(RequestBody, ArrayForm) {
  // Elements fill the fields in declaration order, and being optional in the object form is not
  // enough to be left out here: ImportBody accepts an object with only config, yet refuses ["c"].
  // Surplus elements fail where the first one starts: ["a","b", takes 9 characters, so "c" is
  // reported at column 10. A comma followed directly by the closing bracket is a trailing comma
  // instead.
  expect_refusals({
      {failure_of<LoginBody>, R"(["a"])", data,
       "invalid length 1, expected struct LoginBody with 3 elements at line 1 column 5"},
      {failure_of<AddFolderBody>, R"(["n"])", data,
       "invalid length 1, expected struct AddFolderBody with 2 elements at line 1 column 5"},
      {failure_of<ImportBody>, R"(["c"])", data,
       "invalid length 1, expected struct ImportBody with 2 elements at line 1 column 5"},
      {failure_of<TypingBody>, R"(["c"])", data,
       "invalid length 1, expected struct TypingBody with 2 elements at line 1 column 5"},
      {failure_of<EnabledBody>, "[]", data,
       "invalid length 0, expected struct EnabledBody with 1 element at line 1 column 2"},
      {failure_of<SaveBody>, R"(["a","b","c"])", syntax, "trailing characters at line 1 column 10"},
      {failure_of<SaveBody>, "[\n  \"a\",\n  \"b\",\n  \"c\"\n]", syntax, "trailing characters at line 4 column 3"},
      {failure_of<SmbBody>, R"(["f",null,true,false,5])", syntax, "trailing characters at line 1 column 22"},
      {failure_of<SaveBody>, R"(["a","b",])", syntax, "trailing comma at line 1 column 10"},
      {failure_of<SaveBody>, R"(["a",,"b"])", syntax, "[1]: expected value at line 1 column 6"},
      {failure_of<SaveBody>, R"(["a" "b"])", syntax, "expected `,` or `]` at line 1 column 6"},
      {failure_of<SaveBody>, R"(["a",1])", data,
       "[1]: invalid type: integer `1`, expected a string at line 1 column 6"},
  });

  // For this record the last element may be left off, and code is then absent.
  const auto device = decoded<RemoveDeviceBody>(R"(["d"])");
  EXPECT_EQ(device.device_id, "d");
  EXPECT_FALSE(device.code);
  // AddFolderBody needs its second element, but null fills the place and still leaves path absent.
  const auto folder = decoded<AddFolderBody>(R"(["n",null])");
  EXPECT_EQ(folder.name, "n");
  EXPECT_FALSE(folder.path);
  const auto update = decoded<UpdateFolderBody>(R"(["f"])");
  EXPECT_FALSE(update.name);
  EXPECT_FALSE(update.path);
  // The list falls back to empty rather than to an absent value, so callers can loop over it
  // directly.
  const auto group = decoded<CreateGroupBody>(R"(["g"])");
  EXPECT_EQ(group.name, "g");
  EXPECT_TRUE(group.members.empty());
  // Gives all four elements; the null in second place keeps the later flags in their positions.
  const auto smb = decoded<SmbBody>(R"(["f",null,true,true])");
  EXPECT_TRUE(smb.read_only);
  EXPECT_TRUE(smb.private_);
  const auto settings = decoded<SettingsBody>(R"(["/dl",false])");
  EXPECT_EQ(settings.download_dir, "/dl");
  // Comparing with false demands a value that was sent. EXPECT_FALSE on the optional, as in the
  // check after this one, tests absence instead: an optional holding false counts as true there.
  EXPECT_EQ(settings.accept_incoming, false);
  EXPECT_FALSE(settings.accept_backups);
}

TEST(RequestBody, DefaultsWhenAbsent) {
  const auto settings = decoded<SettingsBody>("{}");
  // Each operand tests whether the optional holds a value, so a field that defaulted to false
  // instead of staying absent would fail this check.
  EXPECT_FALSE(settings.download_dir || settings.accept_incoming || settings.accept_backups || settings.vpn_ip);
  const auto from_array = decoded<SettingsBody>("[]");
  EXPECT_FALSE(from_array.download_dir || from_array.accept_incoming || from_array.accept_backups || from_array.vpn_ip);

  // The backslashes in the raw literal are JSON escapes: four before host decode to two, and two
  // before share decode to one.
  const auto map = decoded<MapDriveBody>(R"({"unc":"\\\\host\\share"})");
  EXPECT_EQ(map.unc, "\\\\host\\share");
  EXPECT_FALSE(map.letter);
  // This flag defaults to true, unlike read_only and private_ below. The explicit false is checked
  // next to show that the default does not override a value that was sent.
  EXPECT_TRUE(map.persistent);
  EXPECT_FALSE(decoded<MapDriveBody>(R"({"unc":"u","persistent":false})").persistent);

  const auto password = decoded<SetPasswordBody>(R"({"folder_id":"f"})");
  // Both passwords default to empty text, so code using the record cannot tell a missing password
  // from an empty one.
  EXPECT_EQ(password.password, "");
  EXPECT_EQ(password.current_password, "");
  // A field that holds free JSON becomes null when its key is missing.
  EXPECT_TRUE(decoded<SetPermissionsBody>(R"({"folder_id":"f"})").permissions.is_null());
  EXPECT_EQ(decoded<VerifyPasswordBody>(R"({"folder_id":"f"})").password, "");

  const auto smb = decoded<SmbBody>(R"({"folder_id":"f"})");
  EXPECT_FALSE(smb.share_name);
  EXPECT_FALSE(smb.read_only);
  EXPECT_FALSE(smb.private_);

  const auto group = decoded<CreateGroupBody>(R"({"name":"g"})");
  EXPECT_TRUE(group.members.empty());
  const auto read = decoded<ReadBody>(R"({"up_to":1700000000})");
  // The conversation may be left out, but up_to may not, as the next test shows.
  EXPECT_FALSE(read.conversation_id);
  EXPECT_EQ(read.up_to, 1700000000);
  EXPECT_EQ(decoded<SendBody>(R"({"text":""})").text, "");
  EXPECT_FALSE(decoded<ImportBody>(R"({"config":"[Interface]"})").name);
}

TEST(RequestBody, MessagingRequiredFields) {
  // With several fields missing, the first one in declaration order is named: ReactBody reports
  // target_id for {} and emoji once target_id is there. A repeated key is refused even when both
  // values are equal, as with id. The list default for members applies only when the key is
  // absent; an explicit null is a type error.
  expect_refusals({
      {failure_of<SendBody>, R"({"conversation_id":"all"})", data, "missing field `text` at line 1 column 25"},
      {failure_of<ReactBody>, "{}", data, "missing field `target_id` at line 1 column 2"},
      {failure_of<ReactBody>, R"({"target_id":"t"})", data, "missing field `emoji` at line 1 column 17"},
      {failure_of<ReadBody>, R"({"conversation_id":"c"})", data, "missing field `up_to` at line 1 column 23"},
      {failure_of<DeleteBody>, R"({"id":"a","id":"a"})", data, "duplicate field `id` at line 1 column 14"},
      {failure_of<FolderIdBody>, R"({"folder_id":"a","folder_id":"b"})", data,
       "duplicate field `folder_id` at line 1 column 28"},
      {failure_of<FolderIdBody>, R"({"FOLDER_ID":"a"})", data, "missing field `folder_id` at line 1 column 17"},
      {failure_of<BlockBody>, R"({"device_id":"d","blocked":"true"})", data,
       R"(blocked: invalid type: string "true", expected a boolean at line 1 column 33)"},
      {failure_of<SmbBody>, R"({"folder_id":"f","read_only":"true"})", data,
       R"(read_only: invalid type: string "true", expected a boolean at line 1 column 35)"},
      {failure_of<CreateGroupBody>, R"({"name":"g","members":null})", data,
       "members: invalid type: null, expected a sequence at line 1 column 26"},
  });
}

TEST(RequestBody, IncomingMessage) {
  // Every field here has a fallback, so an empty object decodes. Two of them, text and
  // participants, are plain values that fall back to empty; the others checked are optionals.
  const auto empty = decoded<IncomingMessage>("{}");
  EXPECT_FALSE(empty.id || empty.type || empty.sent_at || empty.reply_to || empty.is_typing || empty.up_to);
  EXPECT_EQ(empty.text, "");
  EXPECT_TRUE(empty.participants.empty());

  const auto full = decoded<IncomingMessage>(R"({
    "id":"m1","type":"Reaction","Type":"text","sender_id":"d1","sender_name":"Laptop","sent_at":1700000000,
    "text":"hi","conversation_id":"grp:1","conversation_kind":"group","conversation_name":"Team",
    "participants":["d1","d2"],"target_id":"m0","emoji":"\ud83d\udc4d","action":"add",
    "reply_to":{"id":"m0","text":"q"},"forwarded_from":null,"file_id":"f","file_name":"a.txt",
    "file_size":-1,"mime_type":"text/plain","rel_path":"x/a.txt","is_typing":null,"up_to":9223372036854775807,
    "extra":[{"deep":[[[]]]},1e5,"\udfff"]
  })");
  EXPECT_EQ(full.type, "Reaction");  // any text decodes; the capitalised key is skipped
  EXPECT_EQ(full.sent_at, 1700000000);
  EXPECT_EQ(full.participants, (std::vector<std::string>{"d1", "d2"}));
  EXPECT_EQ(full.emoji, "\U0001F44D");
  // The extra parentheses are needed because the preprocessor does not treat braces as grouping
  // and would split the macro arguments at the commas.
  EXPECT_EQ(full.reply_to, (json{{"id", "m0"}, {"text", "q"}}));
  // The null sent for this member means absent, not a held JSON null.
  EXPECT_FALSE(full.forwarded_from);
  EXPECT_FALSE(full.is_typing);
  EXPECT_EQ(full.file_size, -1);
  EXPECT_EQ(full.up_to, INT64_MAX);
  EXPECT_EQ(full.rel_path, "x/a.txt");

  // One element short of the 22 fields. Places 6 and 10 hold "" and [] because text and
  // participants refuse null, which would fail before the length is checked. The length is 19
  // nulls (76), two two-character elements (4), 20 commas and 2 brackets: 102, the reported
  // column.
  const std::string elements21 =
      R"([null,null,null,null,null,"",null,null,null,[],null,null,null,null,null,null,null,null,null,null,null])";
  // Unlike the two array records that may end early above, this one needs its last element even
  // though up_to is optional in an object. An error inside a list adds the zero-based index to the
  // path, so the second participant is participants[1]. 9223372036854775808 is one past the i64
  // maximum but still reads as an integer, so it is an invalid value, while 1.5 is an invalid
  // type.
  expect_refusals({
      {failure_of<IncomingMessage>, elements21, data,
       "invalid length 21, expected struct IncomingMessage with 22 elements at line 1 column 102"},
      {failure_of<IncomingMessage>, R"({"text":null})", data,
       "text: invalid type: null, expected a string at line 1 column 12"},
      {failure_of<IncomingMessage>, R"({"participants":null})", data,
       "participants: invalid type: null, expected a sequence at line 1 column 20"},
      {failure_of<IncomingMessage>, R"({"participants":["a",2]})", data,
       "participants[1]: invalid type: integer `2`, expected a string at line 1 column 22"},
      {failure_of<IncomingMessage>, R"({"sent_at":1.5})", data,
       "sent_at: invalid type: floating point `1.5`, expected i64 at line 1 column 14"},
      {failure_of<IncomingMessage>, R"({"sent_at":"1700000000"})", data,
       R"(sent_at: invalid type: string "1700000000", expected i64 at line 1 column 23)"},
      {failure_of<IncomingMessage>, R"({"file_size":9223372036854775808})", data,
       "file_size: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 32"},
      {failure_of<IncomingMessage>, R"({"is_typing":1})", data,
       "is_typing: invalid type: integer `1`, expected a boolean at line 1 column 14"},
  });
  // Drops the closing bracket and adds a 22nd element, which lands in up_to, the last field.
  const auto all22 = decoded<IncomingMessage>(elements21.substr(0, elements21.size() - 1) + ",7]");
  EXPECT_EQ(all22.up_to, 7);
  EXPECT_FALSE(all22.id);
}

TEST(RequestBody, NestedSchedule) {
  // The nested object is read by the rules of Schedule itself. With both flags missing, compress
  // is on and prune_deleted is off.
  const auto job = decoded<NewJob>(
      R"({"name":"n","source_path":"/s","destinations":[],"schedule":{"kind":"weekly","time":"03:00","weekday":6}})");
  EXPECT_TRUE(job.destinations.empty());
  EXPECT_EQ(job.schedule.kind, "weekly");
  EXPECT_EQ(job.schedule.time, "03:00");
  EXPECT_EQ(job.schedule.weekday, 6);
  EXPECT_TRUE(job.compress);
  EXPECT_FALSE(job.prune_deleted);

  // The array form works at both levels, and each level has its own rule for stopping: the inner
  // array ends before weekday, which stays absent. Both flags are given the opposite of their
  // defaults, so ignored elements would show.
  const auto from_array = decoded<NewJob>(R"(["n","/s",["d1","d2"],["daily","01:00"],false,true])");
  EXPECT_EQ(from_array.destinations, (std::vector<std::string>{"d1", "d2"}));
  EXPECT_FALSE(from_array.schedule.weekday);
  EXPECT_FALSE(from_array.compress);
  EXPECT_TRUE(from_array.prune_deleted);

  // An object left open after 47 characters, so a closing brace lands at column 48 and the columns
  // of the rows built on it start from there.
  const std::string head = R"({"name":"n","source_path":"s","destinations":[])";
  // Paths join member names with dots and put array indexes in brackets: "schedule.weekday" for
  // objects, "[3][2]" for the same field in array form. A "?" stands in where a key was expected
  // but could not be read. A field missing from the nested record is reported under its parent and
  // at the inner closing brace: 47 characters, 12 for the comma, key and colon, and 16 for the
  // object give column 75.
  expect_refusals({
      {failure_of<NewJob>, head + "}", data, "missing field `schedule` at line 1 column 48"},
      {failure_of<NewJob>, R"({"destinations":[]})", data, "missing field `name` at line 1 column 19"},
      {failure_of<NewJob>,
       R"({"name":"n","source_path":"s","destinations":["a",5],"schedule":{"kind":"k","time":"t"}})", data,
       "destinations[1]: invalid type: integer `5`, expected a string at line 1 column 51"},
      {failure_of<NewJob>, head + R"(,"schedule":{"kind":"daily"}})", data,
       "schedule: missing field `time` at line 1 column 75"},
      {failure_of<NewJob>, head + R"(,"schedule":"daily"})", data,
       R"(schedule: invalid type: string "daily", expected struct Schedule at line 1 column 66)"},
      {failure_of<NewJob>, head + R"(,"schedule":{"kind":"k","time":"t","kind":"k"}})", data,
       "schedule: duplicate field `kind` at line 1 column 88"},
      {failure_of<NewJob>, head + R"(,"schedule":["k"]})", data,
       "schedule: invalid length 1, expected struct Schedule with 3 elements at line 1 column 64"},
      {failure_of<NewJob>, head + R"(,"schedule":{"kind":"k",5}})", syntax,
       "schedule.?: key must be a string at line 1 column 72"},
      {failure_of<NewJob>, head + R"(,"schedule":{"kind":"k","time":"t","weekday":1.5}})", data,
       "schedule.weekday: invalid type: floating point `1.5`, expected u8 at line 1 column 95"},
      {failure_of<NewJob>, R"(["n","s",[],["k","t",256]])", data,
       "[3][2]: invalid value: integer `256`, expected u8 at line 1 column 24"},
  });
}

TEST(RequestBody, IntegerRanges) {
  // Left open so that each check below can add its own weekday and the closing brace.
  const std::string schedule = R"({"kind":"weekly","time":"03:00")";
  EXPECT_FALSE(decoded<Schedule>(schedule + "}").weekday);
  EXPECT_FALSE(decoded<Schedule>(schedule + R"(,"weekday":null})").weekday);
  EXPECT_EQ(decoded<Schedule>(schedule + R"(,"weekday":0})").weekday, 0);
  // Only the range of the type is checked: 255 passes although the field is called weekday, so a
  // day limit has to be applied by whoever uses the record.
  EXPECT_EQ(decoded<Schedule>(schedule + R"(,"weekday":255})").weekday, 255);
  // The i64 minimum must be read with its sign, since its magnitude alone does not fit an i64.
  EXPECT_EQ(decoded<ReadBody>(R"({"up_to":-9223372036854775808})").up_to, INT64_MIN);

  // This prefix is 33 characters long, so 256 ends at column 36 and -1 at column 35.
  const std::string k = R"({"kind":"k","time":"t","weekday":)";
  // How a number is written decides its error. Plain digits that fit 64 bits are integers and fail
  // as an invalid value when out of range. A fraction, an exponent, -0 or too many digits makes a
  // floating point number, which is an invalid type even when whole: 1e2 is reported as 100.0. One
  // below the i64 minimum is rounded to a double, hence the changed digits in its message. 1e400
  // does not fit a double and is refused as syntax.
  expect_refusals({
      {failure_of<Schedule>, k + "256}", data,
       "weekday: invalid value: integer `256`, expected u8 at line 1 column 36"},
      {failure_of<Schedule>, k + "-1}", data, "weekday: invalid value: integer `-1`, expected u8 at line 1 column 35"},
      {failure_of<Schedule>, k + "1.5}", data,
       "weekday: invalid type: floating point `1.5`, expected u8 at line 1 column 36"},
      {failure_of<Schedule>, k + "1.0}", data,
       "weekday: invalid type: floating point `1.0`, expected u8 at line 1 column 36"},
      {failure_of<Schedule>, k + "1e2}", data,
       "weekday: invalid type: floating point `100.0`, expected u8 at line 1 column 36"},
      {failure_of<ReadBody>, R"({"up_to":-9223372036854775809})", data,
       "up_to: invalid type: floating point `-9223372036854776000.0`, expected i64 at line 1 column 29"},
      {failure_of<ReadBody>, R"({"up_to":99999999999999999999})", data,
       "up_to: invalid type: floating point `100000000000000000000.0`, expected i64 at line 1 column 29"},
      {failure_of<ReadBody>, R"({"up_to":-0})", data,
       "up_to: invalid type: floating point `-0.0`, expected i64 at line 1 column 11"},
      {failure_of<ReadBody>, R"({"up_to":1e400})", syntax, "up_to: number out of range at line 1 column 14"},
      {failure_of<ReadBody>, R"({"up_to":01})", syntax, "up_to: invalid number at line 1 column 11"},
      {failure_of<ReadBody>, R"({"up_to":1.})", syntax, "up_to: invalid number at line 1 column 12"},
      {failure_of<ReadBody>, R"({"up_to":-})", syntax, "up_to: invalid number at line 1 column 11"},
  });
}

TEST(RequestBody, Strings) {
  const auto save = decoded<SaveBody>(R"({"url":"a\"b\\c\/\b\f\n\r\t","filename":"\u00e9\ud83d\ude00\u0000"})");
  EXPECT_EQ(save.url, "a\"b\\c/\b\f\n\r\t");
  // The explicit length keeps the final NUL, where a plain literal would end: 2 bytes for the
  // accented letter, 4 for the emoji and 1 for the NUL make 7.
  EXPECT_EQ(save.filename, std::string("\u00e9\U0001F600\0", 7));
  // Raw UTF-8 passes through untouched; invalid UTF-8 only matters where a text is decoded.
  EXPECT_EQ(decoded<SaveBody>("{\"x\":\"\xFF\",\"url\":\"\xC3\xA9\",\"filename\":\"f\"}").url, "\u00e9");

  // A high surrogate is refused at the character after it, where the second escape should start:
  // 14 characters are read and the quote is the 15th. A low surrogate on its own is refused at the
  // end of its escape, column 14. Invalid UTF-8 is noticed only once the closing quote is read, so
  // the bad byte at column 9 is reported at column 10.
  expect_refusals({
      {failure_of<SaveBody>, R"({"url":"\ud800","filename":"f"})", syntax,
       "url: unexpected end of hex escape at line 1 column 15"},
      {failure_of<SaveBody>, R"({"url":"\udc00","filename":"f"})", syntax,
       "url: lone leading surrogate in hex escape at line 1 column 14"},
      {failure_of<SaveBody>, R"({"url":"\ud800\u0041","filename":"f"})", syntax,
       "url: lone leading surrogate in hex escape at line 1 column 20"},
      {failure_of<SaveBody>, R"({"url":"\u12","filename":"f"})", syntax, "url: invalid escape at line 1 column 13"},
      {failure_of<SaveBody>, "{\"url\":\"a\tb\",\"filename\":\"f\"}", syntax,
       "url: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 10"},
      {failure_of<SaveBody>, "{\"url\":\"\xFF\",\"filename\":\"f\"}", syntax,
       "url: invalid unicode code point at line 1 column 10"},
      {failure_of<SaveBody>, "{\"\xFF\":1}", syntax, "invalid unicode code point at line 1 column 4"},
      {failure_of<SaveBody>, "{\xFF}", syntax, "key must be a string at line 1 column 2"},
      // The found text is shown escaped.
      {failure_of<EnabledBody>, R"({"enabled":"a\"b\\c\n\u0001\u00e9\u200b"})", data,
       "enabled: invalid type: string \"a\\\"b\\\\c\\n\\u{1}\u00e9\\u{200b}\", expected a boolean at line 1 column 40"},
  });
}

TEST(RequestBody, NestingLimit) {
  // 127 levels is the deepest value accepted; written back it has two characters per level, 254 in
  // all.
  EXPECT_EQ(decoded_value(nested_arrays(127)).dump().size(), 254u);
  std::string path;
  // The 128th bracket sits inside 127 arrays, each at its first element, so the reported path
  // repeats [0] 127 times.
  for (int i = 0; i < 127; ++i) path += "[0]";
  expect_refusals({
      {any_failure_of, nested_arrays(128), syntax, path + ": recursion limit exceeded at line 1 column 128"},
  });
  // Field values count from the record's own level; skipped unknown members have no limit.
  EXPECT_TRUE(decoded<SetPermissionsBody>(R"({"folder_id":"f","permissions":)" + nested_arrays(126) + "}")
                  .permissions.is_array());
  // The record takes one level, so 126 arrays fit in the field above and 127 do not. The prefix is
  // 31 characters, which puts the 127th bracket at column 158.
  const auto too_deep = failure_of<SetPermissionsBody>(R"({"folder_id":"f","permissions":)" + nested_arrays(127) + "}");
  ASSERT_TRUE(too_deep);
  EXPECT_EQ(too_deep->kind, syntax);
  // Compares only the end because the path before it repeats an index for each level.
  EXPECT_TRUE(too_deep->text.ends_with("recursion limit exceeded at line 1 column 158")) << too_deep->text;
  // Far past the limit, yet accepted, because x is unknown and only scanned. Changing the scan to
  // build values would break this and the object variant after it.
  EXPECT_FALSE(decoded<SettingsBody>(R"({"x":)" + nested_arrays(1000) + "}").download_dir);
  std::string objects;
  // Nests 1000 objects around an empty array to show that skipped objects have no limit either.
  for (int i = 0; i < 1000; ++i) objects += R"({"a":)";
  objects += "[]" + std::string(1000, '}');
  EXPECT_FALSE(decoded<SettingsBody>(R"({"x":)" + objects + "}").vpn_ip);
}

TEST(RequestBody, AnyJsonValue) {
  // The helper also returns null after a refusal, so this comparison would still pass then; the
  // failure recorded by the helper is what would fail the test.
  EXPECT_EQ(decoded_value("null"), json(nullptr));
  EXPECT_EQ(decoded_value(R"("\ud83d\ude00")"), json("\U0001F600"));
  EXPECT_EQ(decoded_value("[1,2]x"), json({1, 2}));  // later bytes ignored

  // Unlike a record, a plain JSON value allows a repeated key. The numbers are chosen to land in
  // different storage types: negative, fractional, the unsigned 64-bit maximum and negative zero.
  const auto value = decoded_value(R"({"b":1,"a":[true,-5,2.5,18446744073709551615,-0],"b":{"c":"d"}})");
  EXPECT_EQ(value["b"], (json{{"c", "d"}}));  // a repeated key keeps the later value
  // The body has b first; nlohmann::json sorts object keys by default, so iteration starts at a.
  EXPECT_EQ(value.begin().key(), "a");        // keys ordered
  const auto& a = value["a"];
  // is_number_integer is also true for unsigned numbers, so the second test is needed to prove
  // signed storage.
  EXPECT_TRUE(a[1].is_number_integer() && !a[1].is_number_unsigned());
  EXPECT_TRUE(a[2].is_number_float());
  EXPECT_TRUE(a[3].is_number_unsigned());
  EXPECT_EQ(a[3].get<std::uint64_t>(), UINT64_MAX);
  // Negative zero is kept as floating point, since an integer would lose the sign.
  EXPECT_TRUE(a[4].is_number_float());

  // A plain value reports [2,] as a trailing comma, with the path leading to the array that holds
  // it. A wrong letter fails where the word goes astray: "nan" should be null, so its second
  // letter is reported at column 2.
  expect_refusals({
      {any_failure_of, "", syntax, "EOF while parsing a value at line 1 column 0"},
      {any_failure_of, R"({"a":[1,x]})", syntax, "a[1]: expected value at line 1 column 9"},
      {any_failure_of, "[1,2", syntax, "EOF while parsing a list at line 1 column 4"},
      {any_failure_of, R"({"a":1,})", syntax, "trailing comma at line 1 column 8"},
      {any_failure_of, "[[1],[2,]]", syntax, "[1]: trailing comma at line 1 column 9"},
      {any_failure_of, R"({"a" 1})", syntax, "expected `:` at line 1 column 6"},
      {any_failure_of, "nan", syntax, "expected ident at line 1 column 2"},
  });
}

// Every record: its name in the texts, its field count, and where its array form may stop.
TEST(RequestBody, EveryRecordDeclaration) {
  // The name and field count are written out by hand rather than taken from the records, so
  // renaming a record or adding a field fails here until the table is updated. BackupEnabledBody
  // is listed as EnabledBody because that is the name its messages use.
  struct Declared {
    std::optional<BodyDecodeError> (*decode)(std::string_view);
    const char* name;
    int fields;
  };
  const std::vector<Declared> records = {
      {failure_of<SaveBody>, "SaveBody", 2},
      {failure_of<EnabledBody>, "EnabledBody", 1},
      {failure_of<LoginBody>, "LoginBody", 3},
      {failure_of<SignupBody>, "SignupBody", 4},
      {failure_of<OAuthStartBody>, "OAuthStartBody", 1},
      {failure_of<CredsBody>, "CredsBody", 2},
      {failure_of<ElevateBody>, "ElevateBody", 1},
      {failure_of<RemoveDeviceBody>, "RemoveDeviceBody", 2},
      {failure_of<OpenFileBody>, "OpenFileBody", 4},
      {failure_of<OpenPathBody>, "OpenPathBody", 1},
      {failure_of<OpenUrlBody>, "OpenUrlBody", 1},
      {failure_of<AddFolderBody>, "AddFolderBody", 2},
      {failure_of<UpdateFolderBody>, "UpdateFolderBody", 3},
      {failure_of<FolderIdBody>, "FolderIdBody", 1},
      {failure_of<SetPermissionsBody>, "SetPermissionsBody", 2},
      {failure_of<DeviceShareBody>, "DeviceShareBody", 2},
      {failure_of<SetPasswordBody>, "SetPasswordBody", 3},
      {failure_of<VerifyPasswordBody>, "VerifyPasswordBody", 2},
      {failure_of<SmbBody>, "SmbBody", 4},
      {failure_of<ShareNameBody>, "ShareNameBody", 1},
      {failure_of<MapDriveBody>, "MapDriveBody", 3},
      {failure_of<UnmapDriveBody>, "UnmapDriveBody", 1},
      {failure_of<PinShareBody>, "PinShareBody", 2},
      {failure_of<Schedule>, "Schedule", 3},
      {failure_of<NewJob>, "NewJob", 6},
      {failure_of<BackupEnabledBody>, "EnabledBody", 1},
      {failure_of<ImportBody>, "ImportBody", 2},
      {failure_of<IncomingMessage>, "IncomingMessage", 22},
      {failure_of<SendBody>, "SendBody", 4},
      {failure_of<ReactBody>, "ReactBody", 3},
      {failure_of<DeleteBody>, "DeleteBody", 1},
      {failure_of<DeleteConversationBody>, "DeleteConversationBody", 1},
      {failure_of<BlockBody>, "BlockBody", 2},
      {failure_of<TypingBody>, "TypingBody", 2},
      {failure_of<ReadBody>, "ReadBody", 2},
      {failure_of<CreateGroupBody>, "CreateGroupBody", 2},
  };
  std::vector<Refusal> cases;
  for (const auto& r : records) {
    // A boolean is neither an object nor an array, so each record refuses it and puts its own name
    // in the text. "true" is four characters long, hence column 4.
    cases.push_back({r.decode, "true", data,
                     std::string("invalid type: boolean `true`, expected struct ") + r.name + " at line 1 column 4"});
    // An empty array stops before the first element, which each record in this table needs. The
    // message uses the singular for one field, as in "with 1 element".
    cases.push_back({r.decode, "[]", data,
                     "invalid length 0, expected struct " + std::string(r.name) + " with " + std::to_string(r.fields) +
                         (r.fields == 1 ? " element" : " elements") + " at line 1 column 2"});
  }
  expect_refusals(cases);
  // This is why SettingsBody has no row in the table: the empty array would not be refused.
  EXPECT_FALSE(failure_of<SettingsBody>("[]"));  // every field has a default
}

// The keys of each record, as this device's user interface and peers send them.
TEST(RequestBody, EveryRecordKeys) {
  // Only some keys are sent in each body, so these checks also show which fields may be left out.
  EXPECT_EQ(decoded<SettingsBody>(R"({"vpn_ip":"10.0.0.2","accept_backups":true})").vpn_ip, "10.0.0.2");
  EXPECT_EQ(decoded<SettingsBody>(R"({"accept_incoming":false})").accept_incoming, false);
  EXPECT_EQ(decoded<LoginBody>(R"({"username":"u"})").username, "u");
  const auto signup = decoded<SignupBody>(R"({"email":"e","password":"p","name":"n","phone":"1"})");
  EXPECT_EQ(signup.name, "n");
  EXPECT_EQ(signup.phone, "1");
  EXPECT_EQ(decoded<OAuthStartBody>(R"({"provider":"google"})").provider, "google");
  EXPECT_EQ(decoded<CredsBody>(R"({"username":"u","password":"p"})").password, "p");
  EXPECT_EQ(decoded<ElevateBody>(R"({"code":"123456"})").code, "123456");
  EXPECT_EQ(decoded<RemoveDeviceBody>(R"({"device_id":"d","code":"1"})").code, "1");
  // A file can be named by folder instead of folder_id; the missing identifier stays absent and is
  // not an error.
  const auto open = decoded<OpenFileBody>(R"({"folder":"Docs","subpath":"a/b","filename":"x.txt"})");
  EXPECT_FALSE(open.folder_id);
  EXPECT_EQ(open.folder, "Docs");
  EXPECT_EQ(open.subpath, "a/b");
  EXPECT_EQ(decoded<OpenPathBody>(R"({"path":"/tmp"})").path, "/tmp");
  EXPECT_EQ(decoded<OpenUrlBody>(R"({"url":"https://x"})").url, "https://x");
  EXPECT_EQ(decoded<AddFolderBody>(R"({"name":"n","path":"/p"})").path, "/p");
  EXPECT_EQ(decoded<UpdateFolderBody>(R"({"folder_id":"f","path":"/q"})").path, "/q");
  EXPECT_EQ(decoded<SetPermissionsBody>(R"({"folder_id":"f","permissions":{"type":"all"}})").permissions,
            (json{{"type", "all"}}));
  EXPECT_EQ(decoded<DeviceShareBody>(R"({"folder_id":"f","device_id":"d"})").device_id, "d");
  EXPECT_EQ(decoded<SetPasswordBody>(R"({"folder_id":"f","current_password":"c"})").current_password, "c");
  // The JSON key is private, but that is a reserved word in C++, so the member is private_ and the
  // two names have to be bound explicitly.
  const auto smb = decoded<SmbBody>(R"({"folder_id":"f","share_name":"S","read_only":true,"private":true})");
  EXPECT_EQ(smb.share_name, "S");
  EXPECT_TRUE(smb.private_);
  EXPECT_EQ(decoded<ShareNameBody>(R"({"name":"S"})").name, "S");
  EXPECT_EQ(decoded<MapDriveBody>(R"({"unc":"u","letter":"Z"})").letter, "Z");
  EXPECT_EQ(decoded<UnmapDriveBody>(R"({"letter":"Z"})").letter, "Z");
  EXPECT_EQ(decoded<PinShareBody>(R"({"unc":"u","name":"n"})").name, "n");
  EXPECT_TRUE(decoded<BackupEnabledBody>(R"({"enabled":true})").enabled);
  // An empty name is a held value, different from the absent name that a missing key gives.
  EXPECT_EQ(decoded<ImportBody>(R"({"config":"c","name":""})").name, "");
  const auto send = decoded<SendBody>(
      R"({"text":"t","conversation_id":"dm:a","reply_to":{"id":"1"},"forwarded_from":{"sent_at":5}})");
  EXPECT_EQ(send.conversation_id, "dm:a");
  // This field keeps whatever JSON was sent: an object with only sent_at passes without further
  // checks on its shape.
  EXPECT_EQ(send.forwarded_from, (json{{"sent_at", 5}}));
  EXPECT_EQ(decoded<ReactBody>(R"({"target_id":"t","emoji":"e","conversation_id":"all"})").conversation_id, "all");
  EXPECT_EQ(decoded<DeleteConversationBody>(R"({"conversation_id":"c"})").conversation_id, "c");
  EXPECT_TRUE(decoded<BlockBody>(R"({"device_id":"d","blocked":true})").blocked);
  EXPECT_TRUE(decoded<TypingBody>(R"({"is_typing":true})").is_typing);
  EXPECT_EQ(decoded<CreateGroupBody>(R"({"name":"g","members":["a"]})").members, std::vector<std::string>{"a"});
}

TEST(RequestBody, ContentType) {
  // The type must be application, and the subtype either json or something ending in +json with
  // text before the '+'. Letter case does not matter. A blank is allowed after the ';' but not
  // before it, and a parameter needs its '='. An empty value passes only in last place: "charset="
  // is accepted, "a=;b=c" is not. Control and non-ASCII characters make the header fail, as does a
  // missing one.
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON", true},
      {"application/vnd.api+json", true},
      {"application/problem+json;charset=utf-8", true},
      {"application/ld+json;profile=\"a b\"", true},
      {"application/json;", true},
      {std::nullopt, false},
      {"", false},
      {"text/plain", false},
      {"text/json", false},
      {"application/xml", false},
      {"application/json+xml", false},
      {"application/+json", false},
      {"application/", false},
      {"application/json ;charset=utf-8", false},
      {"application/json;charset", false},
      {"application/json;charset=", true},
      {"application/json;a=;b=c", false},
      {"application/json, text/plain", false},
      {" application/json", false},
      {"application/json\x7f", false},
      {"application/json; charset=\xC3\xA9", false},
  };
  for (const auto& [value, json_type] : cases)
    EXPECT_EQ(is_json_content_type(value), json_type) << value.value_or("<none>");
}

}  // namespace
