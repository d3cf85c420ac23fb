/*
 * Exercises the routes that set, change, remove and check a shared folder's password, by posting
 * JSON and then reading the stored folder record back. The fixture writes one unprotected folder,
 * f, before each test; tests then change it through the set route, or write a flag and hash
 * straight into the configuration when they need a state the route would not produce. Results are
 * judged on both sides: the HTTP reply, and the record, which must stay identical after a refused
 * request. Later tests cover limits on guesses and on simultaneous hashing, then who may call each
 * route.
 */
#include <openssl/sha.h>

#include <cstdio>

#include <gmock/gmock.h>

#include "auth/login_backoff.h"
#include "auth/password_hash.h"
#include "files/folder_config.h"
#include "folders_fixture.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tessary;

namespace {

// Holds the request and storage shortcuts for folder f. The helpers check the reply status
// themselves, so a test expecting a refusal has to use the raw response from set or post instead.
class FolderPasswordApi : public test::FoldersApi {
 protected:
  // The base set-up runs first, then f is written under the inherited email. Its hash is JSON null
  // and its flag false, which is also the state a removed password must return to.
  void SetUp() override {
    FoldersApi::SetUp();
    EXPECT_TRUE(files::update_folder_config(email, [](json& doc) {
      doc["shared_folders"]["f"] = {{"name", "F"},
                                    {"path", "/f"},
                                    {"password_protected", false},
                                    {"password_hash", nullptr},
                                    {"permissions", files::default_folder_permissions()}};
      return true;
    }));
  }
  json folder() { return stored_folders()["f"]; }
  server::HttpResponse set(const json& body) { return post("/api/folders/set-password", body); }
  // A wrong password is still a 200 reply with valid false, so this helper cannot be used where
  // 401, 404 or 429 is expected. A reply without the member counts as false.
  bool valid(const std::string& password, const std::string& id = "f") {
    const auto r = post("/api/folders/verify-password", {{"folder_id", id}, {"password", password}});
    EXPECT_EQ(r.status, 200) << test::body_of(r);
    return json_of(r).value("valid", false);
  }
  // Compares the whole body, so an additional member in the reply fails the test as well.
  void expect_message(const server::HttpResponse& r, const std::string& message) {
    EXPECT_EQ(r.status, 200) << test::body_of(r);
    EXPECT_EQ(json_of(r), json({{"message", message}, {"success", true}}));
  }
  // Both values are JSON rather than bool and string, so that tests can store types the set route
  // would not write, such as the string "true" or the number 42.
  void store_hash(const json& protected_flag, const json& hash) {
    EXPECT_TRUE(files::update_folder_config(email, [&](json& doc) {
      doc["shared_folders"]["f"]["password_protected"] = protected_flag;
      doc["shared_folders"]["f"]["password_hash"] = hash;
      return true;
    }));
  }
};

// Builds the older stored form: the salt as text, a colon, then SHA-256 of password followed by
// salt in lowercase hex. The salt's characters are hashed as they stand, not decoded from hex.
// With salt "00ff" the result is "00ff:" plus 64 digits, 69 characters in all.
std::string legacy_hash(const std::string& password, const std::string& salt) {
  const std::string input = password + salt;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  std::string out = salt + ":";
  // Two hex digits and the terminating zero that snprintf writes.
  char buf[3];
  for (unsigned char b : digest) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

TEST_F(FolderPasswordApi, SetChangeAndRemove) {
  EXPECT_TRUE(valid("anything"));  // unprotected: every password
  EXPECT_TRUE(valid(""));

  // The blanks around the id are trimmed before lookup. No current password is needed because the
  // folder is not protected yet.
  expect_message(set({{"folder_id", "  f "}, {"password", "first"}}), "Password updated successfully");
  // Kept as a snapshot: after the four refusals below the record must still equal it, hash string
  // included.
  json f = folder();
  EXPECT_EQ(f["password_protected"], true);
  EXPECT_TRUE(f["password_hash"].get<std::string>().starts_with("$argon2id$"));
  EXPECT_TRUE(valid("first"));
  EXPECT_FALSE(valid("First"));
  EXPECT_FALSE(valid(""));

  // A missing and an empty current password get the same message, while a wrong one gets another.
  // Removing the password by sending an empty one needs the current password just as a change
  // does.
  expect_error(set({{"folder_id", "f"}, {"password", "second"}}), 400,
               "Current password required to change password for protected folder");
  expect_error(set({{"folder_id", "f"}, {"password", "second"}, {"current_password", ""}}), 400,
               "Current password required to change password for protected folder");
  expect_error(set({{"folder_id", "f"}, {"password", "second"}, {"current_password", "wrong"}}), 400,
               "Current password is incorrect");
  expect_error(set({{"folder_id", "f"}, {"password", ""}, {"current_password", "wrong"}}), 400,
               "Current password is incorrect");
  EXPECT_EQ(folder(), f);  // refused requests change nothing

  expect_message(set({{"folder_id", "f"}, {"password", "second"}, {"current_password", "first"}}),
                 "Password updated successfully");
  EXPECT_FALSE(valid("first"));
  EXPECT_TRUE(valid("second"));

  // Leaving the password member out means removal, the same as sending an empty string.
  expect_message(set({{"folder_id", "f"}, {"current_password", "second"}}), "Password removed successfully");
  EXPECT_EQ(folder()["password_protected"], false);
  EXPECT_EQ(folder()["password_hash"], nullptr);
  EXPECT_TRUE(valid("whatever"));

  // One blank is a password; an empty one on an unprotected folder still "removes".
  expect_message(set({{"folder_id", "f"}, {"password", " "}}), "Password updated successfully");
  EXPECT_TRUE(valid(" "));
  EXPECT_FALSE(valid(""));
  // The current password " " is matched exactly. Unlike folder ids, passwords are not trimmed, or
  // this one would have counted as empty.
  expect_message(set({{"folder_id", "f"}, {"password", ""}, {"current_password", " "}}),
                 "Password removed successfully");
  expect_message(set({{"folder_id", "f"}}), "Password removed successfully");
  EXPECT_TRUE(pushes().empty());  // passwords are not pushed by these routes
}

TEST_F(FolderPasswordApi, SameOneTwiceGivesTwoHashes) {
  set({{"folder_id", "f"}, {"password", "p"}});
  // Copied into a string before the second request, since folder() reads the stored record anew.
  const std::string first = folder()["password_hash"];
  set({{"folder_id", "f"}, {"password", "p"}, {"current_password", "p"}});
  // Equal passwords must not give equal stored strings, which holds only if each hash gets its own
  // salt.
  EXPECT_NE(folder()["password_hash"], first);
}

TEST_F(FolderPasswordApi, OlderHashFormStillWorksAndIsReplacedOnChange) {
  store_hash(true, legacy_hash("old secret", "0123456789abcdef0123456789abcdef"));
  EXPECT_TRUE(valid("old secret"));
  EXPECT_FALSE(valid("old secret!"));
  // "old" is a prefix of the stored password and must fail; the change route checks the older form
  // as strictly as the verify route.
  expect_error(set({{"folder_id", "f"}, {"password", "n"}, {"current_password", "old"}}), 400,
               "Current password is incorrect");
  expect_message(set({{"folder_id", "f"}, {"password", "new"}, {"current_password", "old secret"}}),
                 "Password updated successfully");
  EXPECT_TRUE(folder()["password_hash"].get<std::string>().starts_with("$argon2id$"));
  EXPECT_TRUE(valid("new"));
}

TEST_F(FolderPasswordApi, OlderHashIsUpgradedAfterItsFirstSuccess) {
  const std::string legacy = legacy_hash("old secret", "00ff");
  store_hash(true, legacy);
  EXPECT_FALSE(valid("old secret!"));
  EXPECT_EQ(folder()["password_hash"], legacy);  // a wrong password changes nothing
  EXPECT_TRUE(valid("old secret"));
  // The successful check just above rewrote the record. A further success must leave this string
  // untouched: hashing again would show up as a different string even for the same password.
  const std::string upgraded = folder()["password_hash"];
  EXPECT_TRUE(upgraded.starts_with("$argon2id$")) << upgraded;
  EXPECT_TRUE(valid("old secret"));
  EXPECT_EQ(folder()["password_hash"], upgraded);
  EXPECT_EQ(folder()["password_protected"], true);
}

TEST_F(FolderPasswordApi, OtherDevicesGuessesBackOff) {
  set({{"folder_id", "f"}, {"password", "p"}});
  // Sends a guess from another address with a bearer token, so that it gets as far as the password
  // check. It returns the raw response because the last guess is answered 429, which valid() would
  // report as a failure.
  auto guess = [&](const std::string& password) {
    test::Call c = test::post_json("/api/folders/verify-password",
                                   json({{"folder_id", "f"}, {"password", password}}).dump(), "192.168.1.77");
    c.headers.push_back({"Authorization", "Bearer " + capability()});
    return call(c);
  };
  // Each of the free failures must still get a plain answer; the very next request is the first
  // one held back. ASSERT stops at the first guess refused too early.
  for (int i = 0; i < auth::LOGIN_FREE_FAILURES; ++i) {
    const auto r = guess("guess" + std::to_string(i));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(json_of(r), json({{"valid", false}}));
  }
  const auto r = guess("p");  // even the right one waits, unchecked
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.headers.get("Retry-After"), "1");
  EXPECT_THAT(json_of(r)["error"].get<std::string>(), ::testing::StartsWith("Too many wrong folder passwords"));
  EXPECT_TRUE(valid("p"));  // this device's own user is not held up
}

TEST_F(FolderPasswordApi, ABusyNodeTurnsPasswordWorkAwayAtOnce) {
  set({{"folder_id", "f"}, {"password", "p"}});
  const json before = folder();
  // Takes tickets until none is left. They stay in the vector because a ticket occupies its place
  // for as long as it exists.
  std::vector<auth::PasswordTicket> held;
  while (auto ticket = auth::PasswordTicket::try_admit()) held.push_back(std::move(*ticket));
  // A full count also shows that the set request above gave its own ticket back.
  EXPECT_EQ(held.size(), static_cast<std::size_t>(auth::PASSWORD_HASH_QUEUE));
  // Both requests are made while the list is being built, before the loop body runs, and with all
  // tickets still held.
  for (const auto& r : {post("/api/folders/verify-password", {{"folder_id", "f"}, {"password", "p"}}),
                        set({{"folder_id", "f"}, {"password", "q"}, {"current_password", "p"}})}) {
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.headers.get("Retry-After"), "1");
    EXPECT_EQ(json_of(r)["error"], "Too many password checks at once. Try again in 1 seconds.");
  }
  EXPECT_EQ(folder(), before);
  // Destroying the tickets frees the places; without this the final check would be turned away
  // too.
  held.clear();
  EXPECT_TRUE(valid("p"));
}

TEST_F(FolderPasswordApi, ProtectedWithoutUsableHash) {
  // With the flag set, a hash that is null, a number, empty or without the older form's colon
  // matches no password. The folder stays closed instead of opening because its hash cannot be
  // read.
  for (const json& hash : {json(nullptr), json(42), json(""), json("no-colon")}) {
    SCOPED_TRACE(hash.dump());
    store_hash(true, hash);
    expect_error(set({{"folder_id", "f"}, {"password", ""}, {"current_password", "x"}}), 400,
                 "Current password is incorrect");
    EXPECT_FALSE(valid("x"));
    EXPECT_FALSE(valid(""));
  }
  // Only JSON true protects.
  store_hash("true", json(nullptr));
  // The string "true" leaves the folder unprotected, so any password passes and setting one needs
  // no current password.
  EXPECT_TRUE(valid("x"));
  expect_message(set({{"folder_id", "f"}, {"password", "p"}}), "Password updated successfully");
}

TEST_F(FolderPasswordApi, FolderIdsAndReplies) {
  expect_error(set({{"folder_id", " "}, {"password", "p"}}), 400, "Folder ID required");
  expect_error(set({{"folder_id", "nope"}, {"password", "p"}}), 404, "Folder not found");
  expect_error(post("/api/folders/verify-password", {{"folder_id", "\t"}}), 400, "Folder ID required");
  // Unlike the set route, which answers 404, verify answers 200 with valid false.
  EXPECT_FALSE(valid("p", "nope"));  // an unknown folder and a wrong password look alike

  // No hash ever leaves the node: not in the folder list replies of the management routes either.
  set({{"folder_id", "f"}, {"password", "p"}});
  // This reply carries the folder list, where the protected flag must stay visible while the hash
  // is left out.
  const auto r = post("/api/folders/set-default", {{"folder_id", "f"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json_of(r)["shared_folders"]["f"]["password_protected"], true);
  EXPECT_FALSE(json_of(r)["shared_folders"]["f"].contains("password_hash"));
}

TEST_F(FolderPasswordApi, WhoMayCallWhich) {
  set({{"folder_id", "f"}, {"password", "p"}});
  const json before = folder();

  // Set-password: this device's own user only.
  expect_error(post("/api/folders/set-password", {{"folder_id", "f"}, {"password", ""}, {"current_password", "p"}},
                    "192.168.1.20"),
               403, "Local access only");
  EXPECT_EQ(folder(), before);

  // Verify-password: other devices with a capability token in the Authorization header.
  auto verify_from_lan = [&](std::vector<std::pair<std::string, std::string>> headers, const std::string& query = "") {
    // Takes headers and query separately, so the same correct password can be sent with the token
    // in the right place, in the wrong place or absent.
    test::Call c = test::post_json("/api/folders/verify-password" + query,
                                   json({{"folder_id", "f"}, {"password", "p"}}).dump(), "192.168.1.20");
    for (auto& h : headers) c.headers.push_back(h);
    return call(c);
  };
  auto r = verify_from_lan({{"Authorization", "Bearer " + capability()}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json_of(r), json({{"valid", true}}));
  expect_error(verify_from_lan({}), 401, "Access token required to reach this device remotely");
  expect_error(verify_from_lan({{"Authorization", "Bearer not-a-token"}}), 401,
               "Access token required to reach this device remotely");
  expect_error(verify_from_lan({}, "?cap=" + capability()), 401, "Access token required to reach this device remotely");
  // A lifetime of minus ten seconds makes the token expired from the moment it is issued.
  const std::string expired = stub.capability_token_for(config::local_device_id(), std::chrono::seconds(-10));
  expect_error(verify_from_lan({{"Authorization", "Bearer " + expired}}), 401,
               "Access token required to reach this device remotely");
  // A page in a local browser reaches the loopback address, but is not this device's own UI.
  test::Call rebinding = test::post_json("/api/folders/verify-password", json({{"folder_id", "f"}}).dump());
  // The call comes without a LAN address, so the Origin header alone makes it count as a remote
  // caller that needs a token. No password is sent, as the refusal comes before the body matters.
  rebinding.headers.push_back({"Origin", "http://evil.example"});
  expect_error(call(rebinding), 401, "Access token required to reach this device remotely");

  // Kept last because it ends the session for the rest of the test. Even a bearer token is then
  // refused, with a different message from the token errors above.
  sign_out();
  expect_error(verify_from_lan({{"Authorization", "Bearer " + capability()}}), 401, "Not logged in");
}

}  // namespace
