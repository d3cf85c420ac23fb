// The Linux backend: Samba user shares for real (as root, with the samba packages of the set-up), GTK bookmarks
// and desktop entries in a private home, gvfs mounts and mDNS browsing through recording stand-ins.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "command_standin.h"
#include "osint/linux_backend.h"
#include "osint/share_names.h"
#include "platform/process.h"
#include "temp_home.h"

namespace fs = std::filesystem;
using namespace tessary;
using namespace tessary::osint;

namespace {

std::string usershare_info(const std::string& name) {
  auto ran = platform::run_process({"net", {"usershare", "info", "--long", name}, {}});
  return ran ? ran->out : std::string();
}

// Whether this machine can hold user shares for us: samba's net and a usershare folder we may write.
std::optional<std::string> usershares_unavailable() {
  auto ran = platform::run_process({"net", {"usershare", "info", "--long"}, {}});
  if (!ran) return "samba's net is not installed (scripts/setup.sh --tests installs it)";
  if (ran->exit_code != 0) return "net usershare does not work here: " + ran->err;
  if (::access("/var/lib/samba/usershares", W_OK) != 0) return "the usershare folder is not writable by this user";
  return std::nullopt;
}

TEST(LinuxShares, UserSharesAreCreatedListedAndRemoved) {
  if (auto why = usershares_unavailable()) GTEST_SKIP() << *why;
  test::TempHome home;
  const fs::path folder = home.path() / "Family Photos";
  fs::create_directories(folder);
  const auto backend = make_linux_backend();
  const std::string name = "Tsy_test_" + std::to_string(::getpid());

  ShareRequest request{folder.string(), name, "192.168.1.20", /*read_only=*/true, /*is_private=*/false};
  auto made = backend->create_share(request);
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(*made, "\\\\192.168.1.20\\" + name);
  std::string info = usershare_info(name);
  EXPECT_NE(info.find("path=" + folder.string() + "\n"), std::string::npos) << info;
  EXPECT_NE(info.find("usershare_acl=S-1-1-0:R,"), std::string::npos) << info;
  bool listed = false;
  for (const auto& s : backend->list_shares())
    if (s.name == name) {
      listed = true;
      EXPECT_EQ(s.path, folder.string());
      EXPECT_TRUE(s.read_only);
    }
  EXPECT_TRUE(listed);

  // Shared again, private and writable: replaced, granted to this user only.
  request.read_only = false;
  request.is_private = true;
  ASSERT_TRUE(backend->create_share(request).ok());
  info = usershare_info(name);
  EXPECT_NE(info.find("usershare_acl=S-1-22-1-" + std::to_string(::geteuid()) + ":F,"), std::string::npos) << info;
  EXPECT_EQ(info.find("S-1-1-0"), std::string::npos) << info;

  ASSERT_TRUE(backend->remove_share(name).ok());
  EXPECT_EQ(usershare_info(name).find("path="), std::string::npos);
  for (const auto& s : backend->list_shares()) EXPECT_NE(s.name, name);

  // A folder that is gone cannot be shared; the error says why.
  request.folder_path = (home.path() / "gone").string();
  made = backend->create_share(request);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().rfind("Couldn't create the network share: ", 0), 0u) << made.error();
}

TEST(LinuxShares, UsershareListingIsRead) {
  const auto shares = parse_usershare_info(
      "[docs]\npath=/srv/docs\ncomment=x\nusershare_acl=S-1-1-0:R,\nguest_ok=n\n\n"
      "[Übersicht]\npath=/srv/a b\nusershare_acl=Everyone:R,ann:F,\n\n[empty]\n");
  ASSERT_EQ(shares.size(), 3u);
  EXPECT_EQ(shares[0].name, "docs");
  EXPECT_EQ(shares[0].path, "/srv/docs");
  EXPECT_TRUE(shares[0].read_only);
  EXPECT_EQ(shares[1].name, "Übersicht");
  EXPECT_EQ(shares[1].path, "/srv/a b");
  EXPECT_FALSE(shares[1].read_only);
  EXPECT_EQ(shares[2].path, "");
  EXPECT_FALSE(shares[2].read_only);
}

TEST(LinuxShares, NamesThatAreNotOfTheShareFormNeverReachNet) {
  test::TempHome home;
  test::CommandStandIn standin{home, {"net"}};
  const auto backend = make_linux_backend();
  EXPECT_FALSE(backend->create_share({"/tmp", "--help", "h", false, false}).ok());
  EXPECT_FALSE(backend->create_share({"relative", "docs", "h", false, false}).ok());
  EXPECT_EQ(backend->remove_share("a b").error(), "Share name required");
  EXPECT_EQ(backend->remove_share("-h").error(), "Share name required");
  EXPECT_TRUE(standin.calls().empty());
  // A removal that the system did not carry out is no success.
  standin.answer("net", {"", "net usershare delete: permission denied\n", 255, "delete"});
  standin.answer("net", {"[docs]\npath=/srv/docs\n", "", 0, "info"});
  EXPECT_EQ(backend->remove_share("docs").error(),
            "Couldn't remove the network share docs: net usershare delete: permission denied");
}

TEST(LinuxDesktop, PinsAreGtkBookmarks) {
  test::TempHome home;
  const auto backend = make_linux_backend();
  const fs::path bookmarks = home.path() / "home" / ".config" / "gtk-3.0" / "bookmarks";
  EXPECT_EQ(gtk_bookmarks_path(), bookmarks);
  test::write_file(bookmarks, "file:///home/ann/Music Music\n");
  ASSERT_TRUE(backend->pin("/srv/My Photos", "Photos"));
  ASSERT_TRUE(backend->pin("\\\\pc\\Docs", "Docs on\npc"));
  EXPECT_EQ(test::read_file(bookmarks),
            "file:///home/ann/Music Music\nfile:///srv/My%20Photos Photos\nsmb://pc/Docs Docs on pc\n");
  // Pinned again: one line, the new label.
  ASSERT_TRUE(backend->pin("/srv/My Photos", "Holidays"));
  EXPECT_EQ(test::read_file(bookmarks),
            "file:///home/ann/Music Music\nsmb://pc/Docs Docs on pc\nfile:///srv/My%20Photos Holidays\n");
  EXPECT_FALSE(backend->pin("relative/path", "x"));
  EXPECT_FALSE(backend->pin("\\\\", "x"));
}

TEST(LinuxDesktop, ShortcutsAreValidDesktopEntries) {
  test::TempHome home;
  const auto backend = make_linux_backend();
  const fs::path desktop = home.path() / "home" / "Schreibtisch";
  test::write_file(home.path() / "home" / ".config" / "user-dirs.dirs",
                   "# comment\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
  EXPECT_EQ(xdg_desktop_dir(), desktop);
  auto made = backend->desktop_shortcut("/srv/Family Photos");
  EXPECT_FALSE(made.ok());  // the desktop folder is not made for us
  fs::create_directories(desktop);
  made = backend->desktop_shortcut("/srv/Family Photos/");
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(*made, (desktop / "Family Photos Share.desktop").string());
  EXPECT_EQ(test::read_file(*made),
            "[Desktop Entry]\nType=Link\nName=Family Photos\nComment=Tessary shared folder\nIcon=folder\n"
            "URL=file:///srv/Family%20Photos/\n");
  auto validate = platform::run_process({"desktop-file-validate", {*made}, {}});
  if (!validate) GTEST_SKIP() << "desktop-file-validate is not installed (scripts/setup.sh --tests installs it)";
  EXPECT_EQ(validate->exit_code, 0) << validate->out << validate->err;
  EXPECT_EQ(validate->out.find("error"), std::string::npos) << validate->out;

  made = backend->desktop_shortcut("/");
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(fs::path(*made).filename(), "Folder Share.desktop");
}

TEST(LinuxDrives, MappingsAreGvfsMountsUnderARememberedLetter) {
  test::TempHome home;
  test::CommandStandIn standin{home, {"gio"}};
  const auto backend = make_linux_backend();
  standin.answer("gio", {"", "", 0, "mount smb://pc/docs", true});
  auto mapped = backend->map_drive("\\\\pc\\docs", std::nullopt, true);
  ASSERT_TRUE(mapped.ok()) << mapped.error();
  EXPECT_EQ(*mapped, "Z");
  EXPECT_EQ(standin.calls().back().argv, (std::vector<std::string>{"mount", "smb://pc/docs"}));
  standin.answer("gio", {"", "", 0, "My%20Files", true});
  mapped = backend->map_drive("\\\\pc\\My Files", std::nullopt, true);
  EXPECT_EQ(*mapped, "Y");
  EXPECT_EQ(standin.calls().back().argv, (std::vector<std::string>{"mount", "smb://pc/My%20Files"}));
  EXPECT_EQ(backend->drive_mappings(),
            (std::map<std::string, std::string>{{"\\\\PC\\DOCS", "Z"}, {"\\\\PC\\MY FILES", "Y"}}));
  EXPECT_EQ(backend->map_drive("\\\\pc\\other", std::string("z"), true).error(),
            "Couldn't map the drive: the local device name is already in use.");

  struct Case {
    std::string err;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"gio: smb://pc/x: Password dialog cancelled\n", SIGN_IN_FIRST_TEXT},
           {"gio: smb://pc/x: Failed to mount Windows share: Connection refused\n",
            "Couldn't map the drive: gio: smb://pc/x: Failed to mount Windows share: Connection refused"},
       }) {
    standin.answer("gio", {"", c.err, 2, "smb://pc/x"});
    EXPECT_EQ(backend->map_drive("\\\\pc\\x", std::nullopt, true).error(), c.want);
  }
  const auto before = standin.calls().size();
  EXPECT_FALSE(backend->map_drive("/etc", std::nullopt, true).ok());
  EXPECT_FALSE(backend->map_drive("--help", std::nullopt, true).ok());
  EXPECT_EQ(standin.calls().size(), before);

  standin.answer("gio", {"", "", 0, "-u smb://pc/docs"});
  ASSERT_TRUE(backend->unmap_drive("z:").ok());
  EXPECT_EQ(standin.calls().back().argv, (std::vector<std::string>{"mount", "-u", "smb://pc/docs"}));
  EXPECT_EQ(backend->drive_mappings(), (std::map<std::string, std::string>{{"\\\\PC\\MY FILES", "Y"}}));
  EXPECT_EQ(backend->unmap_drive("Q").error(), "Couldn't unmap Q: the drive is not mapped");
  EXPECT_EQ(backend->unmap_drive(":").error(), "Invalid drive letter");
}

TEST(LinuxHosts, HostsComeFromMdnsBrowsing) {
  test::TempHome home;
  test::CommandStandIn standin{home, {"avahi-browse"}};
  const auto backend = make_linux_backend();
  standin.answer("avahi-browse", {"+;eth0;IPv4;beta;_smb._tcp;local\n+;eth0;IPv6;beta;_smb._tcp;local\n"
                                  "+;eth0;IPv4;ALPHA\\032PC;_smb._tcp;local\nnot a line\n",
                                  "", 0});
  EXPECT_EQ(backend->network_hosts(), (std::vector<std::string>{"ALPHA PC", "beta"}));
  EXPECT_EQ(standin.calls().back().argv, (std::vector<std::string>{"-t", "-p", "-k", "_smb._tcp"}));
  standin.remove("avahi-browse");
  EXPECT_TRUE(backend->network_hosts().empty());
}

TEST(LinuxProcess, BothPipesAreDrainedAndTheTimeLimitHolds) {
  // More than a pipe's buffer on both streams at once would block a reader of one stream only.
  auto ran =
      platform::run_process({"/bin/sh", {"-c", "head -c 200000 /dev/zero >&2; head -c 200000 /dev/zero; exit 3"}, {}});
  ASSERT_TRUE(ran.ok()) << ran.error();
  EXPECT_EQ(ran->exit_code, 3);
  EXPECT_EQ(ran->out.size(), 200000u);
  EXPECT_EQ(ran->err.size(), 200000u);
  ran = platform::run_process({"/bin/sh", {"-c", "sleep 30"}, {}, std::chrono::milliseconds(200)});
  ASSERT_TRUE(ran.ok());
  EXPECT_TRUE(ran->timed_out);
  ran = platform::run_process({"/bin/cat", {}, {}});  // empty standard input: ends at once
  ASSERT_TRUE(ran.ok());
  EXPECT_EQ(ran->exit_code, 0);
}

}  // namespace
