/*
 * Checks how folder passwords are hashed and verified, and when a folder record lets a request
 * through. New hashes must be Argon2id, while the older salted SHA-256 form, rebuilt here with
 * OpenSSL, must still verify. The last test combines the record's flag, its stored hash, a bypass
 * and the offered password into one yes or no.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdio>

#include "files/folder_password.h"

using nlohmann::json;
using namespace tessary;

namespace {

// The older stored form, computed independently: "<salt>:<hex sha256(password + salt)>".
std::string legacy_hash(const std::string& password, const std::string& salt, bool upper = false) {
  // The salt is hashed as the text it is stored as, not as decoded hex, and it follows the
  // password.
  const std::string input = password + salt;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  std::string hex;
  // Two hex digits and the terminating zero that snprintf writes.
  char buf[3];
  for (unsigned char b : digest) {
    std::snprintf(buf, sizeof buf, upper ? "%02X" : "%02x", b);
    hex += buf;
  }
  return salt + ":" + hex;
}

// Equal passwords give different texts, so stored hashes cannot be compared with each other;
// checking has to go through verify_folder_password, which must accept both. A trailing blank
// makes a different password.
TEST(FolderPassword, NewHashesAreArgon2idWithFreshSalts) {
  const std::string first = files::hash_folder_password("correct horse");
  const std::string second = files::hash_folder_password("correct horse");
  EXPECT_TRUE(first.starts_with("$argon2id$")) << first;
  EXPECT_NE(first, second);
  EXPECT_TRUE(files::verify_folder_password("correct horse", first));
  EXPECT_TRUE(files::verify_folder_password("correct horse", second));
  EXPECT_FALSE(files::verify_folder_password("correct horse ", first));
  EXPECT_FALSE(files::verify_folder_password("", first));
  // The empty password and one blank are passwords like any other.
  EXPECT_TRUE(files::verify_folder_password(" ", files::hash_folder_password(" ")));
}

TEST(FolderPassword, OlderSaltedFormStillVerifies) {
  const std::string salt = "0123456789abcdef0123456789abcdef";
  // The full text is 32 + 1 + 64 = 97 characters, so cutting at 60 leaves 27 digest digits. With
  // salt "a:b" the first colon ends the salt at "a", and the rest cannot match.
  const std::vector<std::tuple<const char*, std::string, std::string, bool>> table = {
      {"right password", "hunter2", legacy_hash("hunter2", salt), true},
      {"wrong password", "hunter3", legacy_hash("hunter2", salt), false},
      {"upper-case digest never matches", "hunter2", legacy_hash("hunter2", salt, true), false},
      {"digest cut short", "hunter2", legacy_hash("hunter2", salt).substr(0, 60), false},
      {"no colon", "hunter2", salt, false},
      {"empty stored text", "", "", false},
      {"split at the first colon", "p", legacy_hash("p", "a:b"), false},
      {"broken PHC string", "p", "$argon2id$v=19$m=1,t=1,p=1$xx$yy", false},
  };
  for (const auto& [label, password, stored, want] : table)
    EXPECT_EQ(files::verify_folder_password(password, stored), want) << label;
}

TEST(FolderPassword, WhenAFolderLetsARequestThrough) {
  const std::string hash = files::hash_folder_password("pw");
  using P = std::optional<std::string>;
  // Only JSON true protects a folder. Once protected, a missing hash refuses even an offered
  // password, and a missing password is refused too; the bypass is decided ahead of both.
  const std::vector<std::tuple<const char*, json, bool, P, bool>> table = {
      {"bypass", {{"password_protected", true}, {"password_hash", nullptr}}, true, std::nullopt, true},
      {"not protected", {{"password_protected", false}, {"password_hash", hash}}, false, std::nullopt, true},
      {"flag as text does not protect", {{"password_protected", "true"}, {"password_hash", hash}}, false, "x", true},
      {"protected, no hash", {{"password_protected", true}, {"password_hash", nullptr}}, false, "pw", false},
      {"protected, right password", {{"password_protected", true}, {"password_hash", hash}}, false, "pw", true},
      {"protected, wrong password", {{"password_protected", true}, {"password_hash", hash}}, false, "no", false},
      {"protected, no password", {{"password_protected", true}, {"password_hash", hash}}, false, std::nullopt, false},
  };
  for (const auto& [label, folder, bypass, password, want] : table)
    EXPECT_EQ(files::folder_password_ok(folder, bypass, password), want) << label;
}

}  // namespace
