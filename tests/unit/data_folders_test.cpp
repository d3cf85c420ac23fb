/*
 * Checks where the program keeps its files and how it forms names for accounts and devices. The
 * folder test runs inside a temporary home, while the fixture replaces the host name and adapter
 * sources with fixed ones, so the expected device ids do not depend on the machine. An id is the
 * host name, plus the first non-zero hardware address if there is one.
 */
#include <gtest/gtest.h>

#include "config/data_folders.h"
#include "platform/system.h"
#include "temp_home.h"

using namespace tessary;
using platform::NetworkAdapter;

namespace {

TEST(DataFolders, LiveUnderProfileAndConfigHome) {
  test::TempHome home;
  EXPECT_EQ(config::data_dir(), home.path() / "home" / ".tessary");
  EXPECT_EQ(config::app_data_dir(), home.path() / "home" / ".config" / "Tessary");
  home.set_env("XDG_CONFIG_HOME", std::nullopt);
  // Without the variable the path falls back to .config under the home folder.
  EXPECT_EQ(config::app_data_dir(), home.path() / "home" / ".config" / "Tessary");
  config::ensure_data_dir();
  config::ensure_data_dir();
  EXPECT_TRUE(std::filesystem::is_directory(config::data_dir()));
  EXPECT_EQ(config::device_credentials_path("me+1@x.org"), config::data_dir() / "device_credentials_me_1@x_org.json");
}

TEST(DataFolders, SanitizeFileKey) {
  // A replaced character becomes one underscore however many bytes it takes: the emoji is four
  // bytes in UTF-8 but gives a single _. Different keys can share a result, as a.b and a_b would.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"alice@example.com", "alice@example_com"},
      {"a b+c/d\\e:f", "a_b_c_d_e_f"},
      {"é-ß_²漢字", "é-ß_²漢字"},
      {"x\u00b0y", "x_y"},
      {"\U0001F600", "_"},
      {"Ⅻ٣", "Ⅻ٣"},  // letter number and a non-Latin digit stay
      {"", ""},
      {"...", "___"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(config::sanitize_file_key(in), out) << in;
}

class DeviceIdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_host_name_source([] { return std::string("Studio-PC"); });
  }
  void TearDown() override {
    // The sources outlive the fixture, so empty ones are set to keep the fakes out of later tests.
    platform::set_host_name_source({});
    platform::set_adapter_source({});
  }
  void adapters(std::vector<NetworkAdapter> list) {
    platform::set_adapter_source([list] { return list; });
  }
  static NetworkAdapter adapter(std::vector<std::uint8_t> mac, bool up = true) {
    NetworkAdapter a;
    a.physical_address = std::move(mac);
    a.up = up;
    return a;
  }
};

TEST_F(DeviceIdTest, Table) {
  struct Case {
    const char* name;
    std::vector<NetworkAdapter> adapters;
    std::string id;
  };
  const std::vector<Case> cases = {
      {"no adapters", {}, "Studio-PC"},
      {"only zero addresses", {adapter({0, 0, 0, 0, 0, 0}), adapter({})}, "Studio-PC"},
      {"first non-zero wins, even when down",
       {adapter({0, 0, 0, 0, 0, 0}), adapter({0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}, false), adapter({1, 2, 3, 4, 5, 6})},
       "Studio-PC_0a:1b:2c:3d:4e:5f"},
      {"only the first six bytes count",
       {adapter({0, 0, 0, 0, 0, 0, 7, 7}), adapter({0xAB, 0, 0, 0, 0, 1})},
       "Studio-PC_ab:00:00:00:00:01"},
      {"short address padded", {adapter({0xC0, 0xA8, 0, 1})}, "Studio-PC_c0:a8:00:01:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    adapters(c.adapters);
    EXPECT_EQ(config::local_device_id(), c.id);
  }
}

TEST(DeviceId, RealMachineHasAHostName) {
  EXPECT_FALSE(config::host_name().empty());
  // Only the start is compared, since the address part depends on the machine.
  EXPECT_TRUE(config::local_device_id().starts_with(config::host_name()));
}

}  // namespace
