/*
 * Exercises the config functions end to end: each test works in its own temporary home, plants a
 * settings document or environment variables there, calls the getters and setters, and compares
 * the results with the raw file text. Getters fall back to a default for whatever is absent or
 * unusable, while setters return a result that is false on failure and then carries an error text.
 * A setter rewrites the whole JSON document, so several tests check what happens to members it was
 * not asked to change. The last three tests leave the document alone and cover values taken from
 * the environment.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "config/data_folders.h"
#include "config/settings.h"
#include "temp_home.h"

namespace fs = std::filesystem;
using namespace tessary;
using nlohmann::json;

namespace {

class SettingsTest : public ::testing::Test {
 protected:
  test::TempHome home;
  // Writes past the setters, so a test can plant text that no setter would produce, such as broken
  // JSON or members of the wrong type.
  void put(const std::string& text) { test::write_file(config::settings_path(), text); }
  std::string file() { return test::read_file(config::settings_path()); }
};

TEST_F(SettingsTest, DefaultsWithoutFile) {
  EXPECT_TRUE(config::is_discoverable());
  EXPECT_TRUE(config::accepts_backups());
  EXPECT_TRUE(config::accepts_messages());
  EXPECT_FALSE(config::accepts_incoming());
  EXPECT_FALSE(config::is_device_lock_enabled());
  EXPECT_FALSE(config::is_device_login_onboarded());
  EXPECT_TRUE(config::blocked_device_ids().empty());
  EXPECT_EQ(config::vpn_ip_setting(), std::nullopt);
  EXPECT_EQ(config::effective_device_name(), config::host_name());
  EXPECT_EQ(config::effective_download_dir(), home.path() / "home" / "Downloads");
  // Reading alone must leave no trace on disk; the folder first appears with the first successful
  // setter below.
  EXPECT_FALSE(fs::exists(config::data_dir()));

  ASSERT_TRUE(config::set_accept_incoming(true));
  // Only the changed member is stored. Defaults are not written out, so they stay distinguishable
  // from a user's choice.
  EXPECT_EQ(file(), "{\n  \"accept_incoming\": true\n}");
  // The mask drops bits such as setgid, leaving exactly 0700 to compare for the folder and 0600
  // for the file.
  EXPECT_EQ(fs::status(config::data_dir()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(config::settings_path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(SettingsTest, DocumentsThatAreNotObjectsReadAsEmptyAndAreSetAside) {
  // Two of these texts contain a readable "discoverable": false, one followed by a stray x and one
  // behind a byte order mark. The getter must still answer true, which shows that nothing is
  // salvaged from a document that fails as a whole.
  for (const std::string text : {"[1,2]", "\"text\"", "true", "null", "{\"discoverable\": false} x",
                                 "\xEF\xBB\xBF{\"discoverable\": false}", "{\"a\": \"\xFF\"}", ""}) {
    SCOPED_TRACE(text);
    // Clears the copy set aside in the previous round; otherwise the count of exactly one below
    // would fail from the second text on.
    fs::remove_all(config::data_dir());
    put(text);
    EXPECT_TRUE(config::is_discoverable());
    EXPECT_FALSE(config::accepts_incoming());
    EXPECT_TRUE(config::load_settings().value().is_object());
    ASSERT_TRUE(config::set_discoverable(false));
    EXPECT_EQ(file(), "{\n  \"discoverable\": false\n}");
    // The unreadable document is kept beside the new one, not destroyed.
    int corrupt = 0;
    for (const auto& e : fs::directory_iterator(config::data_dir()))
      if (e.path().filename().string().starts_with("desktop_settings.json.corrupt-")) {
        ++corrupt;
        EXPECT_EQ(test::read_file(e.path()), text);
      }
    EXPECT_EQ(corrupt, 1);
  }
}

// A read that fails (here: the name is a folder, as good as an I/O error) says nothing about the settings: the
// getters keep the last document read whole, and no setter writes over what it could not read.
TEST_F(SettingsTest, AFailedReadIsNeitherDefaultsNorCorrupt) {
  put(R"({"device_lock_enabled": true, "blocked_devices": ["x"], "discoverable": false})");
  // This read has to come before the file is replaced: it loads the document that the getters fall
  // back on once reading fails.
  EXPECT_TRUE(config::is_device_lock_enabled());
  fs::remove(config::settings_path());
  fs::create_directory(config::settings_path());

  EXPECT_TRUE(config::is_device_lock_enabled());
  EXPECT_EQ(config::blocked_device_ids(), std::vector<std::string>{"x"});
  EXPECT_FALSE(config::is_discoverable());
  auto changed = config::set_device_blocked("y", true);
  ASSERT_FALSE(changed);
  EXPECT_TRUE(changed.error().starts_with("read settings: ")) << changed.error();
  auto loaded = config::load_settings();
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().starts_with("read settings: ")) << loaded.error();
  EXPECT_TRUE(fs::is_directory(config::settings_path()));
  for (const auto& e : fs::directory_iterator(config::data_dir()))
    EXPECT_EQ(e.path().filename().string().find(".corrupt-"), std::string::npos) << e.path();

  // With the folder gone the file is merely missing, which counts as an empty document. The result
  // is therefore "y" alone: the earlier "x" is not carried over from memory into the new file.
  fs::remove(config::settings_path());
  ASSERT_TRUE(config::set_device_blocked("y", true));
  EXPECT_EQ(config::blocked_device_ids(), std::vector<std::string>{"y"});
}

// Types are checked member by member without conversion: the number 1 does not turn
// accept_incoming on, and the string "a" is not taken as a list of one. A bad member does not
// spoil its neighbours, as device_lock_enabled is still read as true.
TEST_F(SettingsTest, MembersOfTheWrongKindReadAsDefaults) {
  put(R"({"discoverable": "false", "accept_incoming": 1, "accept_backups": null, "device_lock_enabled": true,
          "vpn_ip": 5, "download_dir": false, "blocked_devices": "a"})");
  EXPECT_TRUE(config::is_discoverable());
  EXPECT_FALSE(config::accepts_incoming());
  EXPECT_TRUE(config::accepts_backups());
  EXPECT_TRUE(config::is_device_lock_enabled());
  EXPECT_EQ(config::vpn_ip_setting(), std::nullopt);
  EXPECT_EQ(config::effective_download_dir(), home.path() / "home" / "Downloads");
  EXPECT_TRUE(config::blocked_device_ids().empty());
}

TEST_F(SettingsTest, DeviceNameAndTrimmedTexts) {
  put(R"({"device_name": "   "})");
  EXPECT_EQ(config::effective_device_name(), config::host_name());
  // Trimming only decides whether the name is blank. A name with visible characters comes back
  // with its outer spaces intact, including the no-break space.
  put(R"({"device_name": " Office PC\u00a0"})");
  EXPECT_EQ(config::effective_device_name(), " Office PC\u00a0");

  ASSERT_TRUE(config::set_download_dir("  /data/in box \t"));
  EXPECT_EQ(config::effective_download_dir(), fs::path("/data/in box"));
  const std::string before = file();
  // U+3000 is the ideographic space, so trimming must cover Unicode whitespace and not just ASCII.
  // The rejected call leaves the file unchanged.
  auto blank = config::set_download_dir(" \u3000");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "Download folder cannot be empty");
  EXPECT_EQ(file(), before);

  ASSERT_TRUE(config::set_vpn_ip(" 10.8.0.2 "));
  EXPECT_EQ(config::vpn_ip_setting(), "10.8.0.2");
  // Unlike the download folder, a blank address is accepted; it is how the setting is cleared.
  ASSERT_TRUE(config::set_vpn_ip("   "));
  EXPECT_EQ(config::load_settings().value()["vpn_ip"], "");
  EXPECT_EQ(config::vpn_ip_setting(), std::nullopt);
}

TEST_F(SettingsTest, BlockedDevices) {
  put(R"({"blocked_devices": ["a", "b", 5, "a"]})");
  EXPECT_EQ(config::blocked_device_ids(), (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_TRUE(config::is_device_blocked("a"));
  EXPECT_FALSE(config::is_device_blocked("A"));
  // Unblocking removes both copies of "a", not just the first. Blocking "c" twice below adds it
  // once, and unblocking the absent "zz" succeeds without changing the list.
  ASSERT_TRUE(config::set_device_blocked("a", false));
  EXPECT_EQ(config::blocked_device_ids(), (std::vector<std::string>{"b"}));
  ASSERT_TRUE(config::set_device_blocked("c", true));
  ASSERT_TRUE(config::set_device_blocked("c", true));
  EXPECT_EQ(config::blocked_device_ids(), (std::vector<std::string>{"b", "c"}));
  ASSERT_TRUE(config::set_device_blocked("zz", false));
  EXPECT_EQ(config::load_settings().value()["blocked_devices"], json({"b", "c"}));

  put(R"({"blocked_devices": ["", 7]})");
  EXPECT_FALSE(config::is_device_blocked(""));
  ASSERT_TRUE(config::set_device_blocked("b", false));
  EXPECT_EQ(config::load_settings().value()["blocked_devices"], json({""}));  // non-strings dropped on every write
}

TEST_F(SettingsTest, UnknownMembersSurviveAndKeysAreSorted) {
  put("{\"zeta\": {\"b\": [1, {}], \"a\": []}, \"accept_backups\": true}");
  ASSERT_TRUE(config::set_accept_backups(false));
  EXPECT_EQ(file(),
            "{\n  \"accept_backups\": false,\n  \"zeta\": {\n    \"a\": [],\n    \"b\": [\n      1,\n      {}\n"
            "    ]\n  }\n}");
}

TEST_F(SettingsTest, ConcurrentSettersLoseNothing) {
  constexpr int rounds = 50;
  std::thread a([] {
    for (int i = 0; i < rounds; ++i) ASSERT_TRUE(config::set_accept_backups(i % 2 == 0));
  });
  std::thread b([] {
    for (int i = 0; i < rounds; ++i) ASSERT_TRUE(config::set_vpn_ip("10.0.0." + std::to_string(i)));
  });
  std::thread c([] {
    for (int i = 0; i < rounds; ++i) ASSERT_TRUE(config::set_device_blocked("dev" + std::to_string(i), true));
  });
  a.join();
  b.join();
  c.join();
  EXPECT_FALSE(config::accepts_backups());
  EXPECT_EQ(config::vpn_ip_setting(), "10.0.0." + std::to_string(rounds - 1));
  EXPECT_EQ(config::blocked_device_ids().size(), static_cast<std::size_t>(rounds));
}

TEST_F(SettingsTest, SaveFailureNamesTheStep) {
  test::write_file(config::data_dir(), "");  // a file where the data folder should be
  auto r = config::set_discoverable(false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("save settings: ")) << r.error();
}

TEST_F(SettingsTest, ServerPort) {
  // One leading plus and leading zeros are accepted, and 0 is a valid port. Spaces, a minus sign,
  // a second plus, or a number above 65535 give 8080, even when the digits would overflow an
  // integer.
  const std::vector<std::pair<std::optional<std::string>, int>> cases = {
      {std::nullopt, 8080}, {"8081", 8081},  {"+8081", 8081},  {" 8081", 8080},   {"8081 ", 8080},
      {"-8081", 8080},      {"65536", 8080}, {"65535", 65535}, {"++8081", 8080},  {"", 8080},
      {"+", 8080},          {"-", 8080},     {"0", 0},         {"0008081", 8081}, {"99999999999999999999", 8080}};
  for (const auto& [text, port] : cases) {
    SCOPED_TRACE(text.value_or("<unset>"));
    home.set_env("TESSARY_PORT", text);
    EXPECT_EQ(config::server_port(), port);
  }
}

TEST_F(SettingsTest, BindAddressUsesRawTexts) {
  EXPECT_EQ(config::bind_address(), "0.0.0.0:8080");
  home.set_env("TESSARY_PORT", " 8081");
  home.set_env("TESSARY_BIND", "127.0.0.1");
  // The address is joined from the unparsed port text, so the leading space survives here while
  // server_port rejects the same text and returns 8080.
  EXPECT_EQ(config::bind_address(), "127.0.0.1: 8081");
  EXPECT_EQ(config::server_port(), 8080);
}

TEST_F(SettingsTest, AccountServerUrl) {
  const std::string fallback = config::DEFAULT_ACCOUNT_SERVER_URL;
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, fallback},
      {"https://a.example, https://b.example", "https://a.example"},
      {" https://a.example// ", "https://a.example"},
      {"https://a.example/ /", "https://a.example/ "},
      {"   ", fallback},
      {"///", fallback},
      {",https://a.example", fallback},
      {"\xFF", fallback}};
  for (const auto& [text, url] : cases) {
    SCOPED_TRACE(text.value_or("<unset>"));
    home.set_env("AUTH_SERVER_URL", text);
    EXPECT_EQ(config::account_server_url(), url);
  }
  // The cases above compare against the constant itself and would pass whatever it held, so its
  // form is checked separately.
  EXPECT_FALSE(fallback.ends_with("/"));
  EXPECT_TRUE(fallback.starts_with("https://"));
}

}  // namespace
