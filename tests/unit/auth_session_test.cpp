/*
 * Checks the account session file and what is derived from it: the account key, the access token,
 * the summary and the account folder name. Tests either write raw text to the session path, to try
 * malformed contents, or save a record and read it back. A file that cannot be used counts as
 * signed out, not as an error.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "auth/account_session.h"
#include "config/data_folders.h"
#include "temp_home.h"

namespace fs = std::filesystem;
using namespace tessary;

namespace {

class AuthSession : public ::testing::Test {
 protected:
  test::TempHome home;
  void write_session(const std::string& text) { test::write_file(auth::account_session_path(), text); }
};

TEST_F(AuthSession, NoFileMeansSignedOut) {
  EXPECT_FALSE(auth::has_account_session());
  EXPECT_EQ(auth::load_account_session(), std::nullopt);
  EXPECT_EQ(auth::account_key(), std::nullopt);
  EXPECT_EQ(auth::account_access_token(), std::nullopt);
  const auto summary = auth::account_summary();
  EXPECT_FALSE(summary.logged_in);
  EXPECT_EQ(summary.email, std::nullopt);
  EXPECT_EQ(summary.user_id, std::nullopt);
  // The device id does not depend on a session, so it is reported while signed out too.
  EXPECT_EQ(summary.device_id, config::local_device_id());
}

TEST_F(AuthSession, FileContentsTable) {
  struct Case {
    std::string text;
    bool session;
    std::optional<std::string> key;
  };
  // The email is kept as written, with case and trailing space, and a missing, null or empty one
  // leaves a session without a key. A wrong type in a known field, a repeated key, text after the
  // object, a byte order mark or invalid UTF-8 rejects the whole file. Zero and negative
  // expires_in are accepted, but 18446744073709551615 is 2^64-1, too large for a signed 64-bit
  // number.
  const std::vector<Case> cases = {
      {R"({"access_token":"t","token_type":"bearer","expires_in":3600,"user_id":"u","email":"A@B.c "})", true,
       "A@B.c "},
      {R"({"access_token":"t"})", true, std::nullopt},
      {R"({"access_token":"t","email":null})", true, std::nullopt},
      {R"({"access_token":"t","email":""})", true, std::nullopt},
      {R"({"access_token":"t","email":"a@b.c","extra":[1,2]})", true, "a@b.c"},
      {R"({"access_token":"t","email":"a@b.c","expires_in":0})", true, "a@b.c"},
      {R"({"access_token":"t","email":"a@b.c","expires_in":-5})", true, "a@b.c"},
      {R"({"access_token":"","email":"a@b.c"})", false, std::nullopt},
      {R"({"email":"a@b.c"})", false, std::nullopt},
      {R"({"access_token":"t","expires_in":"3600"})", false, std::nullopt},
      {R"({"access_token":"t","expires_in":1.5})", false, std::nullopt},
      {R"({"access_token":"t","expires_in":18446744073709551615})", false, std::nullopt},
      {R"({"access_token":"t","user_id":7})", false, std::nullopt},
      {R"({"access_token":"t","access_token":"u"})", false, std::nullopt},
      {R"({"access_token":"t","email":"a@b.c"} x)", false, std::nullopt},
      {R"(["access_token"])", false, std::nullopt},
      {"\xEF\xBB\xBF{\"access_token\":\"t\"}", false, std::nullopt},
      {"{\"access_token\":\"t\",\"email\":\"a\xFF\"}", false, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_session(c.text);
    EXPECT_EQ(auth::has_account_session(), c.session);
    EXPECT_EQ(auth::account_key(), c.key);
    // Every row with a session uses the token "t", so the expected value needs no column of its
    // own.
    EXPECT_EQ(auth::account_access_token(), c.session ? std::optional<std::string>("t") : std::nullopt);
    EXPECT_EQ(auth::account_summary().logged_in, c.session);
  }
}

TEST_F(AuthSession, SaveWritesTheFiveKeysInOrderPrivately) {
  ASSERT_FALSE(fs::exists(config::app_data_dir()));
  write_session(R"({"access_token":"old","email":"old@x.y","unknown":true})");
  // Removes the folder with the old file, so the save has to create it again.
  fs::remove_all(config::app_data_dir());

  auth::TokenData data;
  data.access_token = "tok";
  data.user_id = "u-1";
  data.email = "ada@example.com";
  ASSERT_TRUE(auth::save_account_session(data).ok());
  EXPECT_EQ(test::read_file(auth::account_session_path()),
            "{\n  \"access_token\": \"tok\",\n  \"token_type\": null,\n  \"expires_in\": null,\n"
            "  \"user_id\": \"u-1\",\n  \"email\": \"ada@example.com\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(auth::account_session_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(auth::load_account_session(), data);

  // A second save replaces the whole record, and the summary reads what was written.
  data.email = std::nullopt;
  // user_id stays set; email must become null instead of keeping the old address, and a negative
  // expires_in must survive the round trip.
  data.expires_in = -1;
  ASSERT_TRUE(auth::save_account_session(data).ok());
  EXPECT_EQ(auth::load_account_session(), data);
  const auto summary = auth::account_summary();
  EXPECT_TRUE(summary.logged_in);
  EXPECT_EQ(summary.user_id, "u-1");
  EXPECT_EQ(summary.email, std::nullopt);
}

TEST_F(AuthSession, SaveFailureNamesTheStep) {
  // app_data_dir is a file: nothing can be written inside it.
  test::write_file(config::app_data_dir(), "not a folder");
  auth::TokenData data;
  data.access_token = "tok";
  const auto saved = auth::save_account_session(data);
  ASSERT_FALSE(saved.ok());
  EXPECT_TRUE(saved.error().starts_with("save token: ")) << saved.error();
}

TEST_F(AuthSession, DeleteSignsOutAndIgnoresAMissingFile) {
  // With no file yet, deleting must do nothing.
  auth::delete_account_session();
  write_session(R"({"access_token":"t","email":"a@b.c"})");
  ASSERT_TRUE(auth::has_account_session());
  auth::delete_account_session();
  EXPECT_FALSE(auth::has_account_session());
  EXPECT_FALSE(fs::exists(auth::account_session_path()));
}

TEST_F(AuthSession, AccountFolderNameStaysInsideTheProfile) {
  // Slashes, backslashes and control characters each become one underscore; dots, the plus sign
  // and UTF-8 letters stay. The explicit length 6 keeps the NUL in the fifth key, which becomes
  // a_b_c_ after the prefix.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ada@example.com", "TSY_ada@example.com"},
      {"Ada.Lovelace+x@example.com", "TSY_Ada.Lovelace+x@example.com"},
      {"../../etc@x", "TSY_.._.._etc@x"},
      {"a\\b/c", "TSY_a_b_c"},
      {std::string("a\nb\0c\x7f", 6), "TSY_a_b_c_"},
      {"..", "TSY_.."},
      {"", "TSY_"},
      {"\u00e9l\u00e8ve@\u00e9cole.fr", "TSY_\u00e9l\u00e8ve@\u00e9cole.fr"},
  };
  for (const auto& [key, name] : cases) {
    EXPECT_EQ(auth::account_folder_name(key), name);
    // filename() returns the whole name only if it holds no separator, so the name cannot lead
    // into another folder; the prefix turns ".." into an ordinary name.
    EXPECT_EQ(fs::path(name).filename().string(), name);
  }
}

TEST_F(AuthSession, ClockIsAfterTheEpoch) { EXPECT_GT(auth::unix_time_now(), 1'600'000'000u); }

}  // namespace
