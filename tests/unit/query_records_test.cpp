/*
 * Checks how a raw query string becomes a typed record and how one path segment is
 * percent-decoded. The query tests hand tables to check_cases, which runs decode_query for one
 * record type and compares either the whole record or the exact error text. The two decoders
 * differ on purpose in these tables: a query turns '+' into a blank and replaces invalid UTF-8
 * with U+FFFD, while a path segment keeps '+' and refuses invalid UTF-8. Error texts are compared
 * in full, so rewording one in the decoder breaks the matching rows.
 */
#include "server/query_records.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "access/records.h"
#include "app/records.h"
#include "auth/records.h"
#include "backup/records.h"
#include "files/records.h"
#include "messages/records.h"
#include "osint/records.h"
#include "remote/records.h"

using namespace tessary::server;
using tessary::access::VerifyTokenQuery;
using tessary::app::PickFolderQuery;
using tessary::auth::OAuthCallbackQuery, tessary::auth::OAuthPollQuery;
using tessary::backup::BackupListQuery, tessary::backup::BackupPreviewQuery, tessary::backup::BackupReceiveQuery,
    tessary::backup::BackupWhereQuery;
using tessary::files::FileQuery, tessary::files::FolderListQuery, tessary::files::UploadQuery;
using tessary::messages::MessageFileQuery, tessary::messages::PeerMessageQuery;
using tessary::osint::SharesRemoteQuery;
using tessary::remote::RemoteFilesQuery;

namespace {

using Raw = std::optional<std::string_view>;

// Expected outcome of one query: the record, or the exact failure text.
template <class T>
struct Case {
  // No query at all (std::nullopt) and an empty query ("") are separate inputs. The view does not
  // own its text; the tables pass string literals, which outlive it.
  Raw raw;
  std::variant<T, std::string> expected;
};

// The ASSERT lines return from this function at the first row with the wrong outcome, so the rest
// of that table goes unchecked while the calling test carries on with its next table. A wrong
// value or text only records a failure and moves on.
template <class T>
void check_cases(const std::vector<Case<T>>& cases) {
  for (const auto& c : cases) {
    const std::string label = c.raw ? "?" + std::string(*c.raw) : "(no query)";
    auto got = decode_query<T>(c.raw);
    if (const auto* want = std::get_if<T>(&c.expected)) {
      // Stops before value() is read from a failed result. The streamed error() is evaluated only
      // when the assertion fails.
      ASSERT_TRUE(got.ok()) << label << ": " << got.error();
      EXPECT_TRUE(got.value() == *want) << label;
    } else {
      ASSERT_FALSE(got.ok()) << label;
      EXPECT_EQ(got.error(), std::get<std::string>(c.expected)) << label;
    }
  }
}

TEST(QueryRecords, SplittingAndDecodingRules) {
  // Splitting comes before decoding: pieces are cut at '&', each piece at its first '=', and only
  // then are both halves unescaped. So title%3Dx stays one key with an empty value. In %%41 the
  // first '%' is not followed by two hex digits and stays, then %41 gives A. Duplicates are found
  // on decoded keys, which is why tit%6Ce clashes with title.
  check_cases<PickFolderQuery>({
      {std::nullopt, PickFolderQuery{}},
      {"", PickFolderQuery{}},
      {"title=Docs", PickFolderQuery{"Docs"}},
      {"title=", PickFolderQuery{""}},        // empty value is present
      {"title", PickFolderQuery{""}},         // no '=' is the empty value
      {"&&title=t&", PickFolderQuery{"t"}},   // empty pieces skipped
      {"title=a=b", PickFolderQuery{"a=b"}},  // split at the first '='
      {"title=My+Folder%21", PickFolderQuery{"My Folder!"}},
      {"title=a%2Bb", PickFolderQuery{"a+b"}},        // an escaped '+' is not a blank
      {"title=%20%20x%20", PickFolderQuery{"  x "}},  // never trimmed
      {"title=%C3%A9t%C3%A9", PickFolderQuery{"\u00e9t\u00e9"}},
      {"title=100%", PickFolderQuery{"100%"}},  // bad escapes stay in the text
      {"title=%zz%4", PickFolderQuery{"%zz%4"}},
      {"title=%%41", PickFolderQuery{"%A"}},
      {"ti%74le=x", PickFolderQuery{"x"}},  // keys are decoded too
      {"Title=x", PickFolderQuery{}},       // keys compare case-sensitively
      {"title%3Dx", PickFolderQuery{}},     // an escaped '=' does not split: key "title=x"
      {"other=1&title=t&x", PickFolderQuery{"t"}},
      {"title=a&title=b", std::string("duplicate field `title`")},
      {"title=a&title=a", std::string("duplicate field `title`")},
      {"title&title", std::string("duplicate field `title`")},
      {"title=a&tit%6Ce=b", std::string("duplicate field `title`")},
      {"other=1&other=2", PickFolderQuery{}},  // unknown keys may repeat
  });
}

TEST(QueryRecords, InvalidUtf8BecomesReplacementCharacter) {
  const std::string r = "\uFFFD";
  // The number of replacement characters depends on how far a sequence was valid. E2 82 is a good
  // start of a three-byte character, so both bytes give one. A0 cannot follow ED, and 90 after F4
  // would pass U+10FFFF, so there each byte is replaced separately, giving three and four.
  check_cases<PickFolderQuery>({
      {"title=%FF", PickFolderQuery{r}},
      {"title=a%FFb", PickFolderQuery{"a" + r + "b"}},
      {"title=%E2%82", PickFolderQuery{r}},  // a cut-off sequence is one character
      {"title=%E2%82x", PickFolderQuery{r + "x"}},
      {"title=%C0%80", PickFolderQuery{r + r}},         // overlong
      {"title=%ED%A0%80", PickFolderQuery{r + r + r}},  // surrogate
      {"title=%F4%90%80%80", PickFolderQuery{r + r + r + r}},
      {"title=%EF%BF%BD", PickFolderQuery{r}},  // a real U+FFFD stays
      {"title=%F0%9F%98%80", PickFolderQuery{"\U0001F600"}},
      {"title%FF=x", PickFolderQuery{}},  // a mangled key matches nothing
  });
}

TEST(QueryRecords, RequiredKeys) {
  // Required means the key must be there, not that it has text: both "s=" and "s" decode to an
  // empty value.
  check_cases<OAuthPollQuery>({
      {std::nullopt, std::string("missing field `s`")},
      {"", std::string("missing field `s`")},
      {"S=x", std::string("missing field `s`")},
      {"s=", OAuthPollQuery{""}},
      {"s", OAuthPollQuery{""}},
      {"s=abc&x=1", OAuthPollQuery{"abc"}},
      {"s=a&s=b", std::string("duplicate field `s`")},
  });
  check_cases<MessageFileQuery>({
      {"", std::string("missing field `rel`")},
      {"rel=2024%2Fa+b.png", MessageFileQuery{"2024/a b.png"}},
  });
  // Here cap may be left out, and sending it does not make up for the missing path.
  check_cases<BackupPreviewQuery>({
      {"cap=x", std::string("missing field `path`")},
      {"path=%2Fhome%2Fu", BackupPreviewQuery{"/home/u"}},
  });
}

TEST(QueryRecords, BooleanKeys) {
  // Sets compress by name because it sits in the middle of the record; the other members keep
  // their defaults.
  auto where = [](std::optional<bool> compress) {
    BackupWhereQuery q;
    q.compress = compress;
    return q;
  };
  // The same text covers wrong case, numbers and the empty value. "+true" fails because '+'
  // becomes a blank that is not trimmed.
  const std::string not_bool = "provided string was not `true` or `false`";
  check_cases<BackupWhereQuery>({
      {"", where(std::nullopt)},
      {"compress=true", where(true)},
      {"compress=false", where(false)},
      {"compress=yes", not_bool},
      {"compress=1", not_bool},
      {"compress=True", not_bool},
      {"compress=", not_bool},
      {"compress", not_bool},
      {"compress=+true", not_bool},
      {"compress=tru%65", where(true)},
      // the first failure wins, in the order of the pairs
      {"compress=yes&compress=true", not_bool},
      {"compress=true&compress=yes", std::string("duplicate field `compress`")},
  });
}

TEST(QueryRecords, FirstFailureEndsDecoding) {
  // A failure among the pairs comes before a missing required key.
  check_cases<OAuthPollQuery>({{"x=1&s=a&s=b", std::string("duplicate field `s`")}});
  // The second cap fails at pair two, so compress=no in pair three never gets to report its own
  // error.
  check_cases<BackupWhereQuery>({{"cap=a&cap=b&compress=no", std::string("duplicate field `cap`")}});
}

// Every record with all of its keys set: catches a key bound to the wrong member.
TEST(QueryRecords, EveryRecordBindsItsKeys) {
  // The values number the members in declaration order, so two swapped bindings give a mismatch.
  check_cases<OAuthCallbackQuery>({{"s=1&token=2&email=3&error=4", OAuthCallbackQuery{"1", "2", "3", "4"}}});
  check_cases<VerifyTokenQuery>({{"token=t", VerifyTokenQuery{"t"}}});
  // The second row sends device_owner, which leaves no trace in this record.
  check_cases<RemoteFilesQuery>({
      {"folder_id=1&subpath=2&password=3", RemoteFilesQuery{"1", "2", "3"}},
      {"folder_id=a&device_owner=true", RemoteFilesQuery{"a", std::nullopt, std::nullopt}},
  });
  check_cases<FolderListQuery>({{"device_id=1&device_owner=2&cap=3", FolderListQuery{"1", "2", "3"}}});
  // Eight keys are sent but seven values expected: public must not change the record.
  check_cases<FileQuery>({{"folder_id=1&folder=2&subpath=3&device_id=4&device_owner=5&cap=6&password=7&public=1",
                           FileQuery{"1", "2", "3", "4", "5", "6", "7"}}});
  check_cases<UploadQuery>({{"subpath=1&device_id=2&device_owner=3&cap=4&password=5&channel=6&file_id=7",
                             UploadQuery{"1", "2", "3", "4", "5", "6", "7"}}});
  check_cases<SharesRemoteQuery>({{"cap=c", SharesRemoteQuery{"c"}}});
  check_cases<PeerMessageQuery>({{"device_id=1&cap=2", PeerMessageQuery{"1", "2"}}});
  check_cases<BackupWhereQuery>(
      {{"source=1&folder=2&compress=true&cap=3&device_id=4", BackupWhereQuery{"1", "2", true, "3", "4"}}});
  check_cases<BackupReceiveQuery>({{"cap=1&device_id=2", BackupReceiveQuery{"1", "2"}}});
  check_cases<BackupListQuery>({{"source=1&folder=2&cap=3&device_id=4", BackupListQuery{"1", "2", "3", "4"}}});
  // Keys in reverse order land in the same members.
  check_cases<FileQuery>({{"password=7&cap=6&device_owner=5&device_id=4&subpath=3&folder=2&folder_id=1",
                           FileQuery{"1", "2", "3", "4", "5", "6", "7"}}});
}

TEST(PathParam, DecodesOneSegment) {
  struct Row {
    std::string_view raw;
    std::string decoded;
  };
  // Decoding applies no path rules: the result can hold '/', a backslash or "..", so one raw
  // segment need not be one plain file name afterwards.
  const std::vector<Row> rows = {
      {"report.pdf", "report.pdf"},
      {"a%2Fb", "a/b"},  // separators stay inside the value
      {"a%5Cb", "a\\b"},
      {"a%22b", "a\"b"},
      {"a+b", "a+b"},  // '+' is literal in a path
      {"a%2Bb", "a+b"},
      {"my%20file.txt", "my file.txt"},
      {"%C3%A9t%C3%A9", "\u00e9t\u00e9"},
      {"%2e%2e", ".."},
      {"100%", "100%"},  // malformed escapes stay as they are
      {"%zz", "%zz"},
      {"%EF%BF%BD", "\uFFFD"},
  };
  for (const auto& row : rows) {
    auto got = decode_path_param("filename", row.raw);
    ASSERT_TRUE(got.ok()) << row.raw << ": " << got.error();
    EXPECT_EQ(got.value(), row.decoded) << row.raw;
  }
}

TEST(PathParam, RefusesInvalidUtf8) {
  for (std::string_view raw : {"%FF", "a%E2%82", "%C0%80", "%ED%A0%80", "%F4%90%80%80", "ok%80"}) {
    auto got = decode_path_param("filename", raw);
    ASSERT_FALSE(got.ok()) << raw;
    EXPECT_EQ(got.error(), "Invalid UTF-8 in `filename`") << raw;
  }
  // A second name shows that the first argument is what the error text quotes.
  auto got = decode_path_param("device_id", "%FE");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "Invalid UTF-8 in `device_id`");
}

}  // namespace
