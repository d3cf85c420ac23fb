// WireGuard configuration texts (recognition, INI values, summary, tunnel names) and the VPN address rules.

#include <gtest/gtest.h>

#include <map>

#include "config/settings.h"
#include "platform/system.h"
#include "temp_home.h"
#include "wgqr/vpn_address.h"
#include "wgqr/vpn_import.h"
#include "wgqr/wireguard_config.h"

using namespace tessary;
using wgqr::AdapterAddress;

TEST(WireGuardConfig, Recognition) {
  struct Row {
    const char* text;
    bool looks;
  };
  const std::vector<Row> rows = {
      {"[Interface]\nPrivateKey = abc\n", true},
      {"[INTERFACE] privatekey=abc", true},             // one line, any letter case
      {"PrivateKey = abc\n[Interface]\n", true},        // order does not matter
      {"[Interface]\nAddress = 10.0.0.2/32\n", false},  // no private key
      {"privatekey [interfacе]", false},                // Cyrillic 'е' is no 'e'
      {"https://example.com/[Interface]", false},
  };
  for (const auto& r : rows) EXPECT_EQ(wgqr::looks_like_wireguard_config(r.text), r.looks) << r.text;
}

TEST(WireGuardConfig, FindIniValue) {
  struct Row {
    const char* label;
    std::string text;
    const char* section;
    const char* key;
    std::optional<std::string> value;
  };
  const std::vector<Row> rows = {
      {"CRLF reads like LF", "[Interface]\r\nAddress = 10.0.0.2/32\r\nDNS = 1.1.1.1\r\n", "Interface", "DNS",
       "1.1.1.1"},
      {"letter case of section and key", "[interface]\naddress = 10.0.0.2/32\n", "Interface", "Address", "10.0.0.2/32"},
      {"blanks inside the brackets name another section", "[ Interface ]\nAddress = x\n", "Interface", "Address",
       std::nullopt},
      {"line before any header", "Address = x\n[Interface]\n", "Interface", "Address", std::nullopt},
      {"value keeps '='", "[Interface]\nKey = a=b\n", "Interface", "Key", "a=b"},
      {"empty value", "[Interface]\nDNS =\n", "Interface", "DNS", ""},
      {"comment is no key", "[Interface]\n# Address = x\n", "Interface", "Address", std::nullopt},
      {"comment after a value stays", "[Interface]\nDNS = 1.1.1.1 # home\n", "Interface", "DNS", "1.1.1.1 # home"},
      {"first section with the key wins", "[Peer]\nPublicKey = a\n[Peer]\nEndpoint = b:1\n[Peer]\nEndpoint = c:2\n",
       "Peer", "Endpoint", "b:1"},
      {"line without '='", "[Interface]\nAddress\nAddress = y\n", "Interface", "Address", "y"},
      {"last line without LF", "[Interface]\nDNS = 9.9.9.9", "Interface", "DNS", "9.9.9.9"},
      {"unicode blanks trimmed",
       "[Interface]\n\xC2\xA0"
       "DNS\xE2\x80\x83=\xE3\x80\x80"
       "8.8.8.8\xC2\xA0\n",
       "Interface", "DNS", "8.8.8.8"},
  };
  for (const auto& r : rows) EXPECT_EQ(wgqr::find_ini_value(r.text, r.section, r.key), r.value) << r.label;
}

TEST(WireGuardConfig, Summary) {
  struct Row {
    std::string address_line;
    std::string suggested;
  };
  const std::vector<Row> rows = {
      {"Address = 10.7.0.2/32, fd00::2/128\n", "tessary-10-7-0-2"},
      {"Address = fd00::2/128\n", "tessary-fd00--2"},
      {"Address = 10.0.0.2\n", "tessary-10-0-0-2"},
      {"", "tessary"},
      {"Address = /32\n", "tessary"},
      {"Address = ,10.0.0.1\n", "tessary"},
  };
  for (const auto& r : rows) {
    const std::string text =
        "[Interface]\nPrivateKey = k\n" + r.address_line +
        "[Peer]\nPublicKey = p\n[Peer]\nEndpoint = a.example:1\nAllowedIPs = 10.0.0.0/8, 10.1.0.0/16\n";
    const auto s = wgqr::summarize_vpn_config(text);
    EXPECT_EQ(s.suggested_name, r.suggested) << r.address_line;
    EXPECT_EQ(s.endpoint, "a.example:1");
    EXPECT_EQ(s.allowed_ips, "10.0.0.0/8, 10.1.0.0/16");
    EXPECT_EQ(s.dns, "");
    EXPECT_EQ(s.config, text);
  }
  const auto j = wgqr::to_json(wgqr::summarize_vpn_config("[Interface]\nAddress = 10.7.0.2/32\n"));
  EXPECT_EQ(j.dump(), R"({"address":"10.7.0.2/32","allowed_ips":"","config":"[Interface]\nAddress = 10.7.0.2/32\n",)"
                      R"("dns":"","endpoint":"","suggested_name":"tessary-10-7-0-2"})");
}

TEST(WireGuardConfig, TunnelNames) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"My Tunnel!", "My-Tunnel"},
      {"", "tessary"},
      {"   ", "tessary"},
      {"---", "tessary"},
      {std::string(40, 'a'), std::string(32, 'a')},
      {"tessary-10-7-0-2", "tessary-10-7-0-2"},
      {"caf\xC3\xA9", "caf"},  // é becomes one '-', then stripped
      {"\xC3\xA9t\xC3\xA9", "t"},
      {"a\xF0\x9F\x98\x80"
       "b",
       "a-b"},  // one '-' per code point, not per byte
      {"../../etc/passwd", "etc-passwd"},
      {std::string(31, 'a') + " b", std::string(31, 'a') + "-"},  // the cut comes after the strip
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(wgqr::sanitize_tunnel_name(in), out) << in;
  EXPECT_EQ(wgqr::map_tunnel_name_chars("a b\xC3\xA9"), "a-b-");
}

TEST(VpnAddress, AdapterRules) {
  struct Row {
    const char* label;
    std::vector<AdapterAddress> list;
    std::optional<std::string> answer;
  };
  const std::vector<Row> rows = {
      {"pass 1 runs over the whole list first",
       {{"WireGuard Tunnel", "10.0.0.5"}, {"Ethernet", "100.101.102.103"}},
       "100.101.102.103"},
      {"first CGNAT address wins", {{"eth0", "100.64.0.9"}, {"eth1", "100.127.255.1"}}, "100.64.0.9"},
      {"100.128.0.1 is neither", {{"wg0", "100.128.0.1"}}, std::nullopt},
      {"private address on a plain adapter", {{"Ethernet", "10.0.0.5"}}, std::nullopt},
      {"Tunnel holds tun", {{"Corp Tunnel", "10.0.0.5"}}, "10.0.0.5"},
      {"172.16/12 upper edge", {{"wg0", "172.31.255.255"}}, "172.31.255.255"},
      {"172.32 is outside", {{"wg0", "172.32.0.1"}}, std::nullopt},
      {"192.168 on tap", {{"tap0", "192.168.9.1"}}, "192.168.9.1"},
      {"loopback skipped", {{"wg-lo", "127.0.0.1"}, {"wg-lo", "::1"}}, std::nullopt},
      {"IPv6 never answers", {{"wg0", "fd00::2"}}, std::nullopt},
      {"full Unicode lower-casing",
       {{"\xC3\x9C"
         "BER-TAILSCALE",
         "10.9.0.1"}},
       "10.9.0.1"},
      {"no adapters", {}, std::nullopt},
      {"public address on a VPN adapter", {{"wg0", "8.8.8.8"}}, std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(wgqr::pick_vpn_address(r.list), r.answer) << r.label;
}

TEST(VpnAddress, SettingFirstThenAdapters) {
  test::TempHome home;
  platform::set_adapter_source([] {
    return std::vector<platform::NetworkAdapter>{
        {"lo", {}, {"127.0.0.1"}, {"::1"}, true, true},
        {"wg-down", {}, {"100.64.7.7"}, {}, false, false},  // an adapter that is down counts for nothing
        {"wg0", {}, {"10.8.0.2"}, {"fd00::2"}, true, false},
    };
  });
  struct Row {
    std::optional<nlohmann::json> setting;
    std::optional<std::string> answer;
  };
  const std::vector<Row> rows = {
      {std::nullopt, "10.8.0.2"},
      {nlohmann::json("  10.8.0.2  "), "10.8.0.2"},
      {nlohmann::json(" 100.64.0.1 "), "100.64.0.1"},
      {nlohmann::json(""), "10.8.0.2"},
      {nlohmann::json("   "), "10.8.0.2"},
      {nlohmann::json("not an address"), "not an address"},
      {nlohmann::json("fd00::7"), "fd00::7"},
      {nlohmann::json(42), "10.8.0.2"},
  };
  for (const auto& r : rows) {
    nlohmann::json doc = nlohmann::json::object();
    if (r.setting) doc["vpn_ip"] = *r.setting;
    ASSERT_TRUE(config::save_settings(doc).ok());
    EXPECT_EQ(wgqr::detect_vpn_address(), r.answer) << (r.setting ? r.setting->dump() : "absent");
  }
  platform::set_adapter_source([] { return std::vector<platform::NetworkAdapter>{}; });
  ASSERT_TRUE(config::save_settings(nlohmann::json::object()).ok());
  EXPECT_EQ(wgqr::detect_vpn_address(), std::nullopt);
  platform::set_adapter_source({});
}

TEST(WireGuardImporters, WindowsProgramLookupOrder) {
  using Env = std::map<std::string, std::string>;
  struct Row {
    Env env;
    std::vector<std::string> programs;
  };
  const std::string fixed = "C:\\Program Files\\WireGuard\\wireguard.exe";
  const std::vector<Row> rows = {
      {{}, {fixed}},
      {{{"ProgramFiles", "D:\\Apps"}}, {"D:\\Apps\\WireGuard\\wireguard.exe", fixed}},
      {{{"ProgramFiles", "C:\\Program Files (x86)"}, {"ProgramW6432", "C:\\Program Files"}},
       {"C:\\Program Files (x86)\\WireGuard\\wireguard.exe", "C:\\Program Files\\WireGuard\\wireguard.exe", fixed}},
  };
  for (const auto& r : rows) {
    const auto importers =
        wgqr::windows_wireguard_importers([&](const std::string& name) -> std::optional<std::string> {
          const auto it = r.env.find(name);
          return it == r.env.end() ? std::nullopt : std::optional<std::string>(it->second);
        });
    std::vector<std::string> programs;
    for (const auto& i : importers) {
      programs.push_back(i.program);
      EXPECT_EQ(i.argv, std::vector<std::string>{i.program}) << "started without arguments";
    }
    EXPECT_EQ(programs, r.programs);
  }
  // The Windows backend's texts, word for word.
  const std::string found = wgqr::windows_import_message(true);
  EXPECT_EQ(found,
            "WireGuard opened. Click \"Import tunnel(s) from file\" and pick the highlighted .conf \xE2\x80\x94 it's "
            "added but stays OFF until you press Activate. Heads-up: if the config routes all traffic (AllowedIPs "
            "0.0.0.0/0) it can drop this PC's internet when active; use a split tunnel in UniFi to avoid that.");
  EXPECT_EQ(found.size(), 291u);
  EXPECT_EQ(wgqr::windows_import_message(false),
            "Config saved. WireGuard for Windows isn't installed \xE2\x80\x94 install it from "
            "www.wireguard.com/install/, then Import the highlighted .conf and Activate.");
}
