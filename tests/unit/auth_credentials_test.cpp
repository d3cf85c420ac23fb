/*
 * Exercises saved device credentials, the password hash behind them and the back-off of failed
 * logins. The signed-in account session decides which credentials file the save, load, verify and
 * remove calls work on, so the tests switch accounts through it and compare the calls with the
 * file on disk. The back-off tests run on a clock they move by hand, so waits are exact and
 * nothing sleeps. There, a begin that returns no wait opens a turn, and finish closes it with the
 * outcome.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "auth/account_session.h"
#include "auth/device_credentials.h"
#include "auth/login_backoff.h"
#include "auth/password_hash.h"
#include "config/data_folders.h"
#include "temp_home.h"

namespace fs = std::filesystem;
using namespace tessary;
using nlohmann::json;

namespace {

class AuthCredentials : public ::testing::Test {
 protected:
  test::TempHome home;
  // Saves a session directly, without a server; calling it again with another email switches
  // accounts. The assertion ends only this helper on failure, not the calling test.
  void sign_in(const std::string& email) {
    auth::TokenData data;
    data.access_token = "tok";
    data.email = email;
    ASSERT_TRUE(auth::save_account_session(data).ok());
  }
  fs::path file(const std::string& email = "ada@example.com") { return config::device_credentials_path(email); }
  json stored(const std::string& email = "ada@example.com") { return json::parse(test::read_file(file(email))); }
};

TEST_F(AuthCredentials, SaveStoresOnlyAHashPrivately) {
  sign_in("ada@example.com");
  ASSERT_TRUE(auth::save_device_credentials(" admin ", "pa ss\u00e9").ok());
  const std::string text = test::read_file(file());
  // The searched text is the ASCII start of the password, so it would be found even if JSON
  // escaped the last character.
  EXPECT_EQ(text.find("pa ss"), std::string::npos);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_TRUE(text.starts_with(R"({"username":" admin ","password_hash":"$argon2id$)")) << text;
  EXPECT_TRUE(text.ends_with(R"(","account_email":"ada@example.com"})")) << text;
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto creds = auth::load_device_credentials();
  ASSERT_TRUE(creds);
  EXPECT_TRUE(creds->is_complete());
  EXPECT_EQ(creds->username, " admin ");

  // Names and passwords match exactly: the spaces around the name count, case counts, also for the
  // accented letter, and a correct beginning such as "pa ss" is not enough.
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {" admin ", "pa ss\u00e9", true},  {"admin", "pa ss\u00e9", false}, {" Admin ", "pa ss\u00e9", false},
      {" admin ", "pa ss\u00c9", false}, {" admin ", "pa ss", false},     {" admin ", "", false},
  };
  for (const auto& [user, password, ok] : cases)
    EXPECT_EQ(auth::verify_device_credentials(user, password), ok) << "[" << user << "] [" << password << "]";
}

TEST_F(AuthCredentials, EverySaveDrawsANewSalt) {
  sign_in("ada@example.com");
  ASSERT_TRUE(auth::save_device_credentials("admin", "secret1").ok());
  const std::string first = stored()["password_hash"];
  ASSERT_TRUE(auth::save_device_credentials("admin", "secret1").ok());
  const std::string second = stored()["password_hash"];
  // The salt is part of the encoded string, so equal passwords give different strings and a hash
  // can only be checked by verifying, not by comparing.
  EXPECT_NE(first, second);
  EXPECT_TRUE(auth::verify_password_hash(first, "secret1"));
  EXPECT_TRUE(auth::verify_password_hash(second, "secret1"));
}

TEST_F(AuthCredentials, OlderPlainFileStillWorksAndIsHashedAfterItsFirstUse) {
  sign_in("ada@example.com");
  const std::string legacy = R"({"username":"admin","password":"hunter22","account_email":"ada@example.com"})";
  test::write_file(file(), legacy);
  ASSERT_TRUE(auth::load_device_credentials()->is_complete());

  // One character short and one too long: a comparison over the shared length alone would accept
  // both.
  EXPECT_FALSE(auth::verify_device_credentials("admin", "hunter2"));
  EXPECT_FALSE(auth::verify_device_credentials("admin", "hunter222"));
  EXPECT_EQ(test::read_file(file()), legacy) << "a failed check leaves the file alone";

  EXPECT_TRUE(auth::verify_device_credentials("admin", "hunter22"));
  const json now = stored();
  EXPECT_FALSE(now.contains("password"));
  EXPECT_TRUE(now["password_hash"].get<std::string>().starts_with("$argon2id$"));
  EXPECT_EQ(now["username"], "admin");
  EXPECT_TRUE(auth::verify_device_credentials("admin", "hunter22"));
  EXPECT_FALSE(auth::verify_device_credentials("admin", "hunter2"));
}

TEST_F(AuthCredentials, FileFormsTable) {
  sign_in("ada@example.com");
  struct Case {
    std::string text;
    bool usable;
    bool complete;
  };
  // An empty value loads but is incomplete, while a missing field, a wrong type, null or a
  // repeated key makes the file unusable. In the fifth row the hash "h" suffices beside an empty
  // password, so loading does not check the hash format, and the unknown key is ignored.
  const std::vector<Case> cases = {
      {R"({"username":"a","password_hash":"$argon2id$x","account_email":"e"})", true, true},
      {R"({"username":"a","password":"p","account_email":"e"})", true, true},
      {R"({"username":"a","password":"","account_email":"e"})", true, false},
      {R"({"username":"","password":"p","account_email":"e"})", true, false},
      {R"({"username":"a","password_hash":"h","password":"","account_email":"e","other":1})", true, true},
      {R"({"username":"a","password":"p"})", false, false},
      {R"({"password":"p","account_email":"e"})", false, false},
      {R"({"username":"a","account_email":"e"})", false, false},
      {R"({"username":1,"password":"p","account_email":"e"})", false, false},
      {R"({"username":"a","password":null,"account_email":"e"})", false, false},
      {R"({"username":"a","username":"b","password":"p","account_email":"e"})", false, false},
      {"not json", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    test::write_file(file(), c.text);
    const auto creds = auth::load_device_credentials();
    EXPECT_EQ(creds.has_value(), c.usable);
    EXPECT_EQ(creds && creds->is_complete(), c.complete);
  }
}

TEST_F(AuthCredentials, CredentialsBelongToTheirAccount) {
  EXPECT_EQ(auth::save_device_credentials("admin", "secret1").error(), "No account logged in");
  EXPECT_FALSE(auth::verify_device_credentials("admin", "secret1"));

  sign_in("ada@example.com");
  ASSERT_TRUE(auth::save_device_credentials("admin", "secret1").ok());
  sign_in("bob@example.com");
  EXPECT_FALSE(auth::load_device_credentials());
  EXPECT_FALSE(auth::verify_device_credentials("admin", "secret1"));
  auth::remove_device_credentials();  // Bob's: nothing there
  EXPECT_TRUE(fs::exists(file("ada@example.com")));

  sign_in("ada@example.com");
  // Bob's session and the removal under it left Ada's file alone, so it works again once her
  // session is back.
  EXPECT_TRUE(auth::verify_device_credentials("admin", "secret1"));
  auth::remove_device_credentials();
  EXPECT_FALSE(fs::exists(file()));
  auth::remove_device_credentials();
}

TEST_F(AuthCredentials, WriteFailureNamesTheStep) {
  sign_in("ada@example.com");
  fs::create_directories(file());  // a folder where the file should go
  const auto saved = auth::save_device_credentials("admin", "secret1");
  ASSERT_FALSE(saved.ok());
  EXPECT_TRUE(saved.error().starts_with("save device credentials: ")) << saved.error();
}

TEST(AuthPasswordHash, OnlyArgonStringsAreChecked) {
  const auto hash = auth::hash_password("");
  ASSERT_TRUE(hash.ok());
  EXPECT_TRUE(auth::verify_password_hash(*hash, ""));
  EXPECT_FALSE(auth::verify_password_hash(*hash, " "));
  // These malformed strings must give false. The explicit length 12 counts ten prefix characters,
  // the NUL and the x; without it the string would end at the NUL.
  for (const std::string& bad :
       std::vector<std::string>{"", "plain", "salt:00ff", std::string("$argon2id$\0x", 12), std::string(200, '$')})
    EXPECT_FALSE(auth::verify_password_hash(bad, "plain"));
}

TEST(AuthPasswordHash, ConstantTimeEquality) {
  EXPECT_TRUE(auth::equal_constant_time("", ""));
  EXPECT_TRUE(auth::equal_constant_time("abc", "abc"));
  EXPECT_FALSE(auth::equal_constant_time("abc", "abd"));
  EXPECT_FALSE(auth::equal_constant_time("abc", "abcd"));
  EXPECT_FALSE(auth::equal_constant_time("", "a"));
}

TEST(AuthPasswordHash, ManyCallersShareTheBoundedPool) {
  const auto hash = auth::hash_password("secret1");
  ASSERT_TRUE(hash.ok());
  std::vector<std::thread> threads;
  std::atomic<int> matches{0};
  // Odd i, that is 1, 3 and 5, gets the right password, hence three matches. i is copied because
  // the loop changes it while the threads run.
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&, i] { matches += auth::verify_password_hash(*hash, i % 2 ? "secret1" : "nope") ? 1 : 0; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(matches, 3);
}

// ---------------------------------------------------------------------------------------------------------------
// Back-off of failed device logins.

class AuthBackoff : public ::testing::Test {
 protected:
  // Time moves only when a test adds to it. It is declared before backoff, which reads it through
  // the captured this.
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  auth::LoginBackoff backoff{[this] { return now; }, 4};
  // One complete failed try. It needs an address that is not waiting and has no open turn,
  // otherwise begin returns a wait and the assertion fails.
  void fail(const std::string& address) {
    ASSERT_FALSE(backoff.begin(address));
    backoff.finish(address, false);
  }
};

TEST_F(AuthBackoff, FreeFailuresThenDoublingWaits) {
  for (int i = 0; i < auth::LOGIN_FREE_FAILURES; ++i) fail("10.0.0.1");
  // Five failures: the next try waits 1 s; each further failure doubles it.
  for (const int wait : {1, 2, 4, 8, 16}) {
    // With wait 4: begin reports 4 s, still refuses after 3999 ms and lets the try through at
    // exactly 4000 ms, whose failure sets 8 s. A refused begin opens no turn, so it needs no
    // finish.
    EXPECT_EQ(backoff.begin("10.0.0.1"), std::chrono::seconds(wait));
    now += std::chrono::milliseconds(wait * 1000 - 1);
    EXPECT_TRUE(backoff.begin("10.0.0.1")) << "still waiting just before the end";
    now += std::chrono::milliseconds(1);
    fail("10.0.0.1");
  }
  EXPECT_FALSE(backoff.begin("10.0.0.2")) << "other addresses are not affected";
  backoff.finish("10.0.0.2", false);
}

TEST_F(AuthBackoff, WaitIsCappedAndASuccessForgets) {
  for (int i = 0; i < 30; ++i) {
    // Each step covers the longest possible wait, so all thirty tries get through. Uncapped, the
    // wait after thirty failures would be 2^25 s, as five give 1 s.
    now += auth::LOGIN_MAX_BACKOFF;
    fail("10.0.0.1");
  }
  EXPECT_EQ(backoff.begin("10.0.0.1"), auth::LOGIN_MAX_BACKOFF);
  now += auth::LOGIN_MAX_BACKOFF;
  ASSERT_FALSE(backoff.begin("10.0.0.1"));
  backoff.finish("10.0.0.1", true);
  EXPECT_EQ(backoff.failures("10.0.0.1"), 0);
}

TEST_F(AuthBackoff, OneCheckAtATimePerAddress) {
  ASSERT_FALSE(backoff.begin("10.0.0.1"));
  // No failure yet, but the first turn is still open, so the same address is told to wait while
  // another gets its own turn.
  EXPECT_EQ(backoff.begin("10.0.0.1"), std::chrono::seconds(1));
  EXPECT_FALSE(backoff.begin("10.0.0.3"));
  backoff.finish("10.0.0.3", true);
  backoff.finish("10.0.0.1", false);
  EXPECT_EQ(backoff.failures("10.0.0.1"), 1);
}

TEST_F(AuthBackoff, OldFailuresAreForgottenAndTheTableIsBounded) {
  for (int i = 0; i < 10; ++i) {
    now += auth::LOGIN_MAX_BACKOFF;
    fail("10.0.0.1");
  }
  EXPECT_TRUE(backoff.begin("10.0.0.1"));
  // Once the memory has passed since the last failure, counting starts over: the next failure
  // makes 1, not 11.
  now += auth::LOGIN_FAILURE_MEMORY + std::chrono::seconds(1);
  EXPECT_FALSE(backoff.begin("10.0.0.1"));
  backoff.finish("10.0.0.1", false);
  EXPECT_EQ(backoff.failures("10.0.0.1"), 1);

  // Capacity 4: the address that failed longest ago makes room.
  for (const char* a : {"10.0.1.1", "10.0.1.2", "10.0.1.3"}) {
    now += std::chrono::seconds(1);
    fail(a);
  }
  now += std::chrono::seconds(1);
  fail("10.0.1.4");
  EXPECT_EQ(backoff.failures("10.0.0.1"), 0);
  EXPECT_EQ(backoff.failures("10.0.1.4"), 1);
  EXPECT_EQ(backoff.failures("10.0.1.1"), 1);
}

// Rotating the address buys no more guesses than the node-wide budget; this device's own caller is not held up.
TEST_F(AuthBackoff, RotatingAddressesShareTheNodeBudget) {
  auth::LoginBackoff table{[this] { return now; }, 1000, 6};
  auto fail_at = [&](const std::string& address) {
    ASSERT_FALSE(table.begin(address));
    table.finish(address, false);
  };
  // Six addresses fail once each, none near its own limit, yet together they use up the budget of
  // 6.
  for (int i = 0; i < 6; ++i) fail_at("10.0.2." + std::to_string(i));
  EXPECT_EQ(table.begin("10.0.3.1"), std::chrono::seconds(1)) << "a new address waits like a failing one";
  now += std::chrono::seconds(1);
  EXPECT_FALSE(table.begin("10.0.3.1"));
  EXPECT_EQ(table.begin("10.0.3.2"), std::chrono::seconds(1)) << "one at a time past the budget";
  EXPECT_FALSE(table.begin("127.0.0.1", /*node_wide=*/false)) << "the own device keeps its turn";
  // The success of the own device does not reset the node-wide count: the failure after it is
  // still the seventh and raises the wait to 2 s.
  table.finish("127.0.0.1", true);
  table.finish("10.0.3.1", false);

  // Seven node-wide failures: the next stranger waits 2 s, whoever it is.
  EXPECT_EQ(table.begin("10.0.3.3"), std::chrono::seconds(2));
  now += std::chrono::seconds(2);
  fail_at("10.0.3.3");
  EXPECT_EQ(table.begin("10.0.3.4"), std::chrono::seconds(4));

  // The budget is forgotten like an address's failures.
  now += auth::LOGIN_FAILURE_MEMORY + std::chrono::seconds(1);
  // Six fresh addresses get through again; with the eight earlier failures still counted, the
  // first would have to wait.
  for (int i = 0; i < 6; ++i) fail_at("10.0.4." + std::to_string(i));
}

TEST_F(AuthBackoff, MakingRoomNeverFreesALockedAddress) {
  for (int i = 0; i < auth::LOGIN_FREE_FAILURES; ++i) fail("10.0.0.1");  // locked, and the least recent
  for (const char* a : {"10.0.1.1", "10.0.1.2", "10.0.1.3"}) {
    now += std::chrono::milliseconds(100);
    fail(a);
  }
  now += std::chrono::milliseconds(100);
  fail("10.0.1.4");  // the table is full: the least recent address that is not waiting goes
  EXPECT_EQ(backoff.failures("10.0.0.1"), auth::LOGIN_FREE_FAILURES);
  EXPECT_EQ(backoff.failures("10.0.1.1"), 0);
  EXPECT_TRUE(backoff.begin("10.0.0.1"));
}

}  // namespace
