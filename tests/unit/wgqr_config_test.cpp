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

// Recognition asks for two pieces of text, the section header and the private key's name, in any
// order and letter case, and does not parse. It is therefore looser than the full reading: the
// third row passes here, while parse_wireguard_config rejects a value that stands before any
// section.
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
    // Absent and empty are different answers: nullopt when no matching line exists, "" when the
    // key is there with nothing after the '='.
    std::optional<std::string> value;
  };
  // The search splits a line at its first '=', so "a=b" survives as a value, and skips lines
  // without one. It goes on through later sections of the same name until one has the key: the
  // first [Peer] has no Endpoint, so the second answers "b:1". Unlike the full reading it keeps a
  // comment behind a value. The last literal is split because a hex escape swallows following hex
  // digits, here the D of DNS and the first 8 of the address.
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
    // The first peer has neither an endpoint nor allowed addresses, so the expected values show
    // that the summary looks on into the second one.
    const std::string text =
        "[Interface]\nPrivateKey = k\n" + r.address_line +
        "[Peer]\nPublicKey = p\n[Peer]\nEndpoint = a.example:1\nAllowedIPs = 10.0.0.0/8, 10.1.0.0/16\n";
    const auto s = wgqr::summarize_vpn_config(text);
    EXPECT_EQ(s.suggested_name, r.suggested) << r.address_line;
    EXPECT_EQ(s.endpoint, "a.example:1");
    EXPECT_EQ(s.allowed_ips, "10.0.0.0/8, 10.1.0.0/16");
    EXPECT_EQ(s.dns, "");
    // The text is carried along unchanged, private key included, so it can be imported as it was
    // received.
    EXPECT_EQ(s.config, text);
  }
  // This text has no private key and no peer. The summary does not insist on them and writes empty
  // strings for what it lacks, so the JSON object has the same keys in any case.
  const auto j = wgqr::to_json(wgqr::summarize_vpn_config("[Interface]\nAddress = 10.7.0.2/32\n"));
  // An exact comparison works because the JSON library's default object sorts its keys by name.
  EXPECT_EQ(j.dump(), R"({"address":"10.7.0.2/32","allowed_ips":"","config":"[Interface]\nAddress = 10.7.0.2/32\n",)"
                      R"("dns":"","endpoint":"","suggested_name":"tessary-10-7-0-2"})");
}

TEST(WireGuardConfig, TunnelNames) {
  // The steps run in a fixed order: unsuitable characters become dashes, dashes at both ends are
  // stripped, the rest is cut to 32 characters, and an empty result becomes "tessary". The last
  // row shows the order: 31 letters, a dash and a 'b' make 33, and the cut drops the 'b' but
  // leaves the dash. Slashes and dots do not survive, so a name cannot point to another folder.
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
  // The mapping step by itself keeps the closing dash that the full function would strip.
  EXPECT_EQ(wgqr::map_tunnel_name_chars("a b\xC3\xA9"), "a-b-");
}

TEST(WireGuardConfig, FullReading) {
  using wgqr::IpPrefix;
  using wgqr::WireGuardPeer;
  using wgqr::WireGuardTunnel;
  // Three different well-formed keys, so that one stored in the wrong field makes the comparison
  // fail.
  const std::string key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  const std::string peer_key = "QkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkI=";
  const std::string shared = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=";
  const std::string head = "[Interface]\nPrivateKey = " + key + "\n";
  // Starts from a tunnel with just the private key and lets the row set what should differ. The
  // comparison covers the whole structure, so a field the parser filled without being asked fails
  // too.
  auto tunnel = [&](auto fill) {
    WireGuardTunnel t;
    t.private_key = key;
    fill(t);
    return t;
  };
  struct Row {
    const char* label;
    std::string text;
    WireGuardTunnel expected;
  };
  // Repeating a key has two meanings: lists such as Address and AllowedIPs grow, while single
  // values such as ListenPort are replaced by the later line.
  const std::vector<Row> rows = {
      {"keys and sections in any case, comments, CRLF",
       "# made by hand\r\n[interface]\r\nprivatekey=" + key + "  # mine\r\n\r\n[PEER]\r\nPUBLICKEY = " + peer_key +
           "\r\n",
       tunnel([&](auto& t) {
         // The comment behind the private key has to be removed before the key is checked, or it
         // would not be a valid key.
         t.peers = {WireGuardPeer{peer_key, {}, {}, {}, {}}};
       })},
      {"addresses: single ones get their full prefix, IPv6 in canonical form, repeated lines add",
       head + "Address = 10.0.0.2, FD00:0:0::2/64\nAddress = 10.1.0.9/16\n", tunnel([](auto& t) {
         // A missing prefix is filled with the full width, 32 for IPv4. Entries stay in the order
         // of the text, across both lines.
         t.addresses = {{4, "10.0.0.2", 32}, {6, "fd00::2", 64}, {4, "10.1.0.9", 16}};
       })},
      {"DNS: addresses are servers, the rest search domains", head + "DNS = 10.0.0.1, lan.example, fd00::1,corp\n",
       tunnel([](auto& t) {
         // Server addresses get a full prefix as well, 32 or 128. Anything that is no address
         // moves to the search list, and both lists keep their own order.
         t.dns = {{4, "10.0.0.1", 32}, {6, "fd00::1", 128}};
         t.dns_search = {"lan.example", "corp"};
       })},
      {"numbers, off and hexadecimal",
       head + "ListenPort = 0\nFwMark = 0xCa1\nMTU = 1280\nTable = off\n[Peer]\nPublicKey = " + peer_key +
           "\nPersistentKeepalive = off\n",
       tunnel([&](auto& t) {
         // Zero is a value here, not a gap: ListenPort = 0 is stored, and a keepalive of "off"
         // becomes 0, whereas a peer that does not mention it keeps an empty optional.
         t.listen_port = 0;
         t.fwmark = 0xca1;
         t.mtu = 1280;
         t.table.off = true;
         t.peers = {WireGuardPeer{peer_key, {}, {}, {}, 0}};
       })},
      {"FwMark off, a numbered table, a later value replaces",
       head + "FwMark = off\nTable = 1234\nListenPort = 1\nListenPort = 51820\n", tunnel([](auto& t) {
         // "off" for the mark is stored as 0, which differs from a mark that was not given.
         t.fwmark = 0;
         t.table.number = 1234;
         t.listen_port = 51820;
       })},
      {"commands and SaveConfig are dropped, never kept",
       head + "PreUp = rm -rf /\nPostUp = iptables -F\nPreDown = x\nPostDown = y\nSaveConfig = true\nTable = auto\n",
       tunnel([](auto&) {})},
      {"two peers, allowed addresses accumulate and get prefixes",
       head + "[Peer]\nPublicKey = " + peer_key + "\nPresharedKey = " + shared +
           "\nEndpoint = [fd00::9]:51820\nAllowedIPs = 0.0.0.0/0\nAllowedIPs = ::/0, 10.2.0.7\nPersistentKeepalive = "
           "25\n[Peer]\nPublicKey = " +
           key + "\nEndpoint = vpn.example.net:1\nAllowedIPs =\n",
       tunnel([&](auto& t) {
         t.peers = {
             WireGuardPeer{peer_key, shared, "[fd00::9]:51820", {"0.0.0.0/0", "::/0", "10.2.0.7/32"}, 25},
             WireGuardPeer{key, {}, "vpn.example.net:1", {}, {}},
         };
       })},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    const auto read = wgqr::parse_wireguard_config(r.text);
    // Has to stop the test, because the next line reads the value, which exists just after a
    // success.
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(*read, r.expected);
  }

  struct Bad {
    const char* label;
    std::string text;
    const char* error;
  };
  // Still 44 base64 characters, like a good key, so the decoded size has to be checked and not the
  // length of the text.
  const std::string bad_key = "QkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQg==";  // 31 bytes
  const std::vector<Bad> bad = {
      {"no private key", "[Interface]\nAddress = 10.0.0.2/32\n", "read config: no PrivateKey in [Interface]"},
      {"a key one byte short", "[Interface]\nPrivateKey = " + bad_key + "\n",
       "read config: line 2: PrivateKey is not a WireGuard key"},
      {"a peer key that is no key", head + "[Peer]\nPublicKey = " + key.substr(1) + "\n",
       "read config: line 4: PublicKey is not a WireGuard key"},
      {"a preshared key that is no key", head + "[Peer]\nPublicKey = " + peer_key + "\nPresharedKey = " + bad_key,
       "read config: line 5: PresharedKey is not a WireGuard key"},
      {"a peer without a public key, then another section", head + "[Peer]\nEndpoint = a:1\n[Peer]\n",
       "read config: line 5: a [Peer] without PublicKey"},
      {"a peer without a public key at the end", head + "[Peer]\nAllowedIPs = 10.0.0.0/8\n",
       "read config: a [Peer] without PublicKey"},
      {"two interfaces", head + head, "read config: line 3: a second [Interface]"},
      {"unknown section", head + "[Peers]\n", "read config: line 3: unknown section"},
      {"unknown interface key", head + "Jc = 4\n", "read config: line 3: unknown key in [Interface]"},
      {"unknown peer key", head + "[Peer]\nPublicKey = " + peer_key + "\nRoutes = x\n",
       "read config: line 5: unknown key in [Peer]"},
      {"a value before any section", "PrivateKey = " + key + "\n[Interface]\n",
       "read config: line 1: a value before any section"},
      {"a line without '='", head + "Address\n", "read config: line 3: no '=' in the line"},
      {"port too large", head + "ListenPort = 65536\n", "read config: line 3: ListenPort is not a port"},
      {"negative MTU", head + "MTU = -1\n", "read config: line 3: MTU is not a number"},
      {"FwMark beyond 32 bits", head + "FwMark = 0x100000000\n", "read config: line 3: FwMark is not a number"},
      {"table by name", head + "Table = main\n", "read config: line 3: Table is not auto, off or a number"},
      {"bad address", head + "Address = 10.0.0.300/32\n",
       "read config: line 3: Address holds something that is not an address"},
      {"prefix too long", head + "Address = 10.0.0.3/33\n",
       "read config: line 3: Address holds something that is not an address"},
      {"empty list entry", head + "Address = 10.0.0.1,,10.0.0.2\n", "read config: line 3: an empty entry in Address"},
      {"a server with a prefix", head + "DNS = 10.0.0.1/32\n",
       "read config: line 3: DNS holds something that is neither an address nor a domain"},
      {"a broken IPv6 server", head + "DNS = fd00::1::2\n",
       "read config: line 3: DNS holds something that is neither an address nor a domain"},
      {"endpoint without a port", head + "[Peer]\nPublicKey = " + peer_key + "\nEndpoint = vpn.example.net\n",
       "read config: line 5: Endpoint is not host:port"},
      {"endpoint port 0", head + "[Peer]\nPublicKey = " + peer_key + "\nEndpoint = vpn.example.net:0\n",
       "read config: line 5: Endpoint is not host:port"},
      {"keepalive too large", head + "[Peer]\nPublicKey = " + peer_key + "\nPersistentKeepalive = 65536\n",
       "read config: line 5: PersistentKeepalive is not off or a number"},
      {"a NUL byte", head + std::string("Address = 10.0.0.2\0/32\n", 23), "read config: not a UTF-8 text"},
      {"not UTF-8", head + "DNS = caf\xE9\n", "read config: not a UTF-8 text"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.label);
    const auto read = wgqr::parse_wireguard_config(b.text);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), b.error);
  }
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
  // Replaces the adapter list for the whole process, so the last line has to undo it or later
  // tests would see these adapters.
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
  // A text setting wins after trimming and is not checked for being an address, so "not an
  // address" comes back as it is. A blank text, a number or an absent key hands over to the
  // adapters.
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
    // The key is left out altogether for the row without a setting, which is not the same as
    // storing null.
    if (r.setting) doc["vpn_ip"] = *r.setting;
    ASSERT_TRUE(config::save_settings(doc).ok());
    EXPECT_EQ(wgqr::detect_vpn_address(), r.answer) << (r.setting ? r.setting->dump() : "absent");
  }
  platform::set_adapter_source([] { return std::vector<platform::NetworkAdapter>{}; });
  ASSERT_TRUE(config::save_settings(nlohmann::json::object()).ok());
  // With neither a setting nor an adapter the answer is empty, not an empty string.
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
  // The candidates come in the order ProgramFiles, ProgramW6432, fixed path, and an unset variable
  // adds nothing. Duplicates are kept: in the last row the second and the fixed path are equal,
  // and both are listed.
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
      // The argument list holds the program itself as its first element and nothing more; the user
      // picks the file by hand, as the message below explains.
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
  // Counts bytes, not characters: the long dash takes three bytes in UTF-8.
  EXPECT_EQ(found.size(), 291u);
  EXPECT_EQ(wgqr::windows_import_message(false),
            "Config saved. WireGuard for Windows isn't installed \xE2\x80\x94 install it from "
            "www.wireguard.com/install/, then Import the highlighted .conf and Activate.");
}
