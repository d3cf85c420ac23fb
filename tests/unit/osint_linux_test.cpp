// The Linux backend: Samba user shares for real (as root and again as a normal user in `sambashare`, with the
// samba packages of the set-up, and served by a private smbd to smbclient), GTK bookmarks
// and desktop entries in a private home, gvfs mounts and mDNS browsing through recording stand-ins.

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "command_standin.h"
#include "helper_process.h"
#include "netlab.h"
#include "normal_user.h"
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
  EXPECT_EQ(made->unc, "\\\\192.168.1.20\\" + name);
  EXPECT_EQ(made->share_name, name);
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

// Deletes the named user shares at the end of a test, whatever happened in it.
struct ShareCleanup {
  std::vector<std::string> names;
  ~ShareCleanup() {
    for (const auto& n : names) (void)platform::run_process({"net", {"usershare", "delete", "--", n}, {}});
  }
};

std::string usershare_path(const std::string& name) {
  for (const auto& share : parse_usershare_info(usershare_info(name)))
    if (share.name == name) return share.path;
  return "";
}

TEST(LinuxShares, SharesKeepToTheirOwnFolders) {
  if (auto why = usershares_unavailable()) GTEST_SKIP() << *why;
  test::TempHome home;
  const auto backend = make_linux_backend();
  const std::string name = "TsyDocs" + std::to_string(::getpid());
  // The refused share too, should it ever be made: Samba would list it as malformed and every later listing on
  // this machine would fail.
  ShareCleanup cleanup{{name, name + "_2", "-Tsy" + name, "TsyHostile" + std::to_string(::getpid())}};
  const fs::path a = home.path() / "a" / name, b = home.path() / "b" / name;
  fs::create_directories(a);
  fs::create_directories(b);

  // Two folders of one name: the second share gets a name of its own, the first keeps serving its folder.
  auto made = backend->create_share({a.string(), name, "h", false, false});
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(made->share_name, name);
  made = backend->create_share({b.string(), name, "h", true, false});
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(made->share_name, name + "_2");
  EXPECT_EQ(made->unc, "\\\\h\\" + name + "_2");
  EXPECT_EQ(usershare_path(name), a.string());
  EXPECT_EQ(usershare_path(name + "_2"), b.string());
  // Shared again with other rights: the same share, replaced.
  made = backend->create_share({a.string(), name, "h", true, true});
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(made->share_name, name);
  EXPECT_NE(usershare_info(name).find("usershare_acl=S-1-22-1-" + std::to_string(::geteuid()) + ":R,"),
            std::string::npos);

  // A name that begins with '-'.
  const fs::path dashed = home.path() / ("-Tsy" + name);
  fs::create_directories(dashed);
  made = backend->create_share({dashed.string(), "-Tsy" + name, "h", false, false});
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(usershare_path("-Tsy" + name), dashed.string());
  ASSERT_TRUE(backend->remove_share("-Tsy" + name).ok());
  EXPECT_EQ(usershare_path("-Tsy" + name), "");

  // A folder whose name would rewrite the share definition is refused; no share of any path appears for it.
  const fs::path hostile = home.path() / "x\ncomment=x\nusershare_acl=S-1-1-0:F\nguest_ok=y";
  fs::create_directories(hostile);
  made = backend->create_share({hostile.string(), "TsyHostile" + std::to_string(::getpid()), "h", true, true});
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error(), "Couldn't create the network share: the folder path holds a control character.");
  EXPECT_EQ(usershare_info("TsyHostile" + std::to_string(::getpid())).find("path="), std::string::npos);

  ASSERT_TRUE(backend->remove_share(name).ok());
  ASSERT_TRUE(backend->remove_share(name + "_2").ok());
}

// The cases above as a normal user, to whom Samba applies its owner-only rule: a member of `sambashare` may
// share only folders it owns, and only change or remove its own shares.
TEST(LinuxShares, SambaCasesPassAsANormalUserInSambashare) {
  if (auto why = usershares_unavailable()) GTEST_SKIP() << *why;
  const auto run = test::run_self_as_normal_user(
      "sambashare", "LinuxShares.UserSharesAreCreatedListedAndRemoved:LinuxShares.SharesKeepToTheirOwnFolders");
  if (run.unavailable) GTEST_SKIP() << *run.unavailable;
  EXPECT_TRUE(test::all_passed(run, 2)) << "as uid " << run.uid << ":\n" << test::shown_output(run);
}

// smbd of the test's own (own configuration and state, in a namespace of its own) serves a share the backend
// made: the file in the folder comes back through smbclient.
TEST(LinuxShares, ACreatedShareServesItsFolderOverSmb) {
  if (auto why = usershares_unavailable()) GTEST_SKIP() << *why;
  std::string why;
  if (!test::NetLab::available(&why)) GTEST_SKIP() << "no network namespaces: " << why;
  for (const char* program : {"smbd", "smbclient", "smbpasswd"})
    if (!test::find_program(program) && !fs::exists(fs::path("/usr/sbin") / program))
      GTEST_SKIP() << program << " is not installed (scripts/setup.sh --tests installs samba and smbclient)";
  if (::geteuid() != 0) GTEST_SKIP() << "smbd needs root";
  test::TempHome home;
  const fs::path folder = home.path() / "Served";
  fs::create_directories(folder);
  test::write_file(folder / "greeting.txt", "hello over smb\n");
  const std::string name = "TsySmb" + std::to_string(::getpid());
  ShareCleanup cleanup{{name}};
  const auto made = make_linux_backend()->create_share({folder.string(), name, "h", true, false});
  ASSERT_TRUE(made.ok()) << made.error();

  const fs::path state = home.path() / "smbd";
  for (const char* d : {"lock", "state", "cache", "private", "pid", "log"}) fs::create_directories(state / d);
  const fs::path conf = state / "smb.conf";
  test::write_file(
      conf,
      "[global]\nserver role = standalone server\ninterfaces = lo\nbind interfaces only = yes\n"
      "disable netbios = yes\nsmb ports = 445\npassdb backend = tdbsam\n"
      "lock directory = " +
          (state / "lock").string() + "\nstate directory = " + (state / "state").string() +
          "\ncache directory = " + (state / "cache").string() + "\nprivate dir = " + (state / "private").string() +
          "\npid directory = " + (state / "pid").string() + "\nncalrpc dir = " + (state / "lock" / "ncalrpc").string() +
          "\nlog file = " + (state / "log" / "smbd.log").string() +
          "\nusershare path = /var/lib/samba/usershares\nusershare max shares = 100\n"
          "load printers = no\nprinting = bsd\nprintcap name = /dev/null\n");
  // A password for root in this smbd's own account store (the share grants Everyone, but not guests).
  auto added = platform::run_process(
      {"/bin/sh", {"-c", "printf 'pw-of-test\\npw-of-test\\n' | smbpasswd -c \"$0\" -a -s root", conf.string()}, {}});
  ASSERT_TRUE(added.ok());
  ASSERT_EQ(added->exit_code, 0) << added->out << added->err;

  test::NetLab lab;
  const auto host = lab.add_host();
  test::Helper smbd("/bin/sh", {"-c", "echo started >&{fd}; exec ip netns exec \"$0\" smbd --foreground -s \"$1\"",
                                host.name, conf.string()});
  ASSERT_EQ(smbd.announced(), "started");
  const std::vector<std::string> get = {
      "netns",           "exec", host.name,           "smbclient", "-s", conf.string(), "//127.0.0.1/" + name, "-U",
      "root%pw-of-test", "-c",   "get greeting.txt -"};
  platform::ProcessOutcome outcome;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  do {
    auto ran = platform::run_process({"ip", get, {}});
    ASSERT_TRUE(ran.ok()) << ran.error();
    outcome = *ran;
    if (outcome.exit_code == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // smbd is still starting
  } while (std::chrono::steady_clock::now() < until);
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << outcome.err << test::read_file(state / "log" / "smbd.log");
  EXPECT_NE(outcome.out.find("hello over smb"), std::string::npos) << outcome.out;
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
  EXPECT_FALSE(backend->create_share({"/tmp", "a\nb", "h", false, false}).ok());
  EXPECT_FALSE(backend->create_share({"relative", "docs", "h", false, false}).ok());
  EXPECT_EQ(backend->remove_share("a b").error(), "Share name required");
  EXPECT_EQ(backend->remove_share("").error(), "Share name required");
  EXPECT_TRUE(standin.calls().empty());
  // A removal that the system did not carry out is no success.
  standin.answer("net", {"", "net usershare delete: permission denied\n", 255, "delete"});
  standin.answer("net", {"[docs]\npath=/srv/docs\n", "", 0, "info"});
  EXPECT_EQ(backend->remove_share("docs").error(),
            "Couldn't remove the network share docs: net usershare delete: permission denied");
  // A name that begins with '-' is a name, after "--", never an option of net.
  standin.answer("net", {"", "", 0, "delete"});
  ASSERT_TRUE(backend->remove_share("-h").ok());
  EXPECT_EQ(standin.calls_of("net")[2].argv, (std::vector<std::string>{"usershare", "delete", "--", "-h"}));
}

// Samba keeps a share as "key=value" lines: a line break in the path would add keys of its own (another path,
// full access for everyone), and "%" in a path is expanded when the share is served.
TEST(LinuxShares, WhatAShareDefinitionCannotCarryNeverReachesNet) {
  test::TempHome home;
  test::CommandStandIn standin{home, {"net"}};
  const auto backend = make_linux_backend();
  const std::string why = "Couldn't create the network share: ";
  struct Case {
    ShareRequest request;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {{"/srv/x\ncomment=x\nusershare_acl=S-1-1-0:F\nguest_ok=y", "Docs", "h", true, true},
            why + "the folder path holds a control character."},
           {{"/srv/a\rb", "Docs", "h"}, why + "the folder path holds a control character."},
           {{"/srv/a\tb", "Docs", "h"}, why + "the folder path holds a control character."},
           {{"/srv/a\x7f", "Docs", "h"}, why + "the folder path holds a control character."},
           {{"/srv/a\xc2\x85", "Docs", "h"}, why + "the folder path holds a control character."},  // U+0085
           {{std::string("/srv/a\0b", 7), "Docs", "h"}, why + "the folder path holds a control character."},
           {{"/srv/\xff", "Docs", "h"}, why + "the folder path is not valid UTF-8."},
           {{"/srv/a%Ub", "Docs", "h"}, why + "the folder path holds \"%\", which Samba would read as a substitution."},
           {{"/srv/docs", "Docs", "192.168.1.20\nx"}, why + "the host address holds a control character."},
           {{"/srv/docs", "Do\ncs", "h"}, why + "the share name is not valid."},
       }) {
    const auto made = backend->create_share(c.request);
    ASSERT_FALSE(made.ok()) << c.want;
    EXPECT_EQ(made.error(), c.want);
  }
  EXPECT_TRUE(standin.calls().empty());
}

// Success is what Samba serves afterwards: that folder, under the name answered, with the rights asked for.
TEST(LinuxShares, SuccessIsWhatSambaServesAfterwards) {
  test::TempHome home;
  test::CommandStandIn standin{home, {"net"}};
  const auto backend = make_linux_backend();
  const std::string first = "[Docs]\npath=/srv/first\ncomment=\nusershare_acl=S-1-1-0:F,\nguest_ok=n\n\n";

  // The name serves another folder: that share stays, this folder gets the next free name.
  standin.answer("net", {first + "[docs_2]\npath=/home/ann/docs\nusershare_acl=S-1-1-0:F,\n", "", 0, "info"});
  standin.answer("net", {"", "", 0, "add"});
  standin.answer("net", {first + "[Docs_3]\npath=/srv/second\nusershare_acl=S-1-1-0:R,\n", "", 0, "info"});
  auto made = backend->create_share({"/srv/second", "Docs", "192.168.1.20", true, false});
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(made->share_name, "Docs_3");
  EXPECT_EQ(made->unc, "\\\\192.168.1.20\\Docs_3");
  EXPECT_EQ(standin.calls_of("net")[1].argv,
            (std::vector<std::string>{"usershare", "add", "--", "Docs_3", "/srv/second", "Tessary shared folder",
                                      "S-1-1-0:R", "guest_ok=n"}));

  // The add failed and a share of that name still serves the folder, but not as asked: net's own words.
  standin.answer("net", {first, "", 0, "info"});
  standin.answer("net",
                 {"", "net usershare add: failed to add share Docs. Error was Operation not permitted\n", 255, "add"});
  standin.answer("net", {first, "", 0, "info"});
  made = backend->create_share({"/srv/first", "Docs", "h", true, false});
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error(),
            "Couldn't create the network share: net usershare add: failed to add share Docs. Error was Operation not "
            "permitted");

  // The listing before the add failed, so the name looked free; the add failed too, and the name serves another
  // folder with the very rights asked for: that is the other folder's share, no success.
  standin.answer("net", {"", "net usershare info: cannot open usershare directory\n", 255, "info"});
  standin.answer("net",
                 {"", "net usershare add: failed to add share Docs. Error was Operation not permitted\n", 255, "add"});
  standin.answer("net", {first, "", 0, "info"});
  made = backend->create_share({"/srv/second", "Docs", "h", false, false});
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error(),
            "Couldn't create the network share: net usershare add: failed to add share Docs. Error was Operation not "
            "permitted");

  // net said nothing, yet the share serves another folder or grants more than asked.
  for (const auto& [path, acl] :
       std::vector<std::pair<std::string, std::string>>{{"/srv/first", "S-1-1-0:F,S-1-22-1-4242:R,"},
                                                        {"/srv/first", "S-1-1-0:R,"},
                                                        {"/srv/first", "Everyone:R,"},
                                                        {"/srv/other", "S-1-1-0:F,"}}) {
    standin.answer("net", {"", "", 0, "info"});
    standin.answer("net", {"", "", 0, "add"});
    standin.answer("net", {"[Docs]\npath=" + path + "\nusershare_acl=" + acl + "\n", "", 0, "info"});
    made = backend->create_share({"/srv/first", "Docs", "h", false, false});
    ASSERT_FALSE(made.ok()) << path << " " << acl;
    EXPECT_EQ(made.error(),
              "Couldn't create the network share: the share Docs does not serve this folder with the rights asked "
              "for");
  }
  // Grantees that Samba could name are read by name.
  standin.answer("net", {"", "", 0, "info"});
  standin.answer("net", {"", "", 0, "add"});
  standin.answer("net", {"[Docs]\npath=/srv/first\nusershare_acl=\\Everyone:F,\n", "", 0, "info"});
  EXPECT_TRUE(backend->create_share({"/srv/first", "Docs", "h", false, false}).ok());

  // A name of 80 characters stays within 80 when numbered.
  const std::string long_name(80, 'x');
  standin.answer("net", {"[" + long_name + "]\npath=/srv/first\n", "", 0, "info"});
  standin.answer("net", {"", "", 0, "add"});
  standin.answer("net",
                 {"[" + long_name.substr(0, 78) + "_2]\npath=/srv/second\nusershare_acl=S-1-1-0:F,\n", "", 0, "info"});
  made = backend->create_share({"/srv/second", long_name, "h", false, false});
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(made->share_name, long_name.substr(0, 78) + "_2");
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

// Drops, for this thread only, root's power to read and search what its modes forbid; restored at the end.
class NoFileOverride {
 public:
  NoFileOverride() {
    ::syscall(SYS_capget, &header_, saved_);
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    ::syscall(SYS_capset, &header_, lowered);
  }
  ~NoFileOverride() { ::syscall(SYS_capset, &header_, saved_); }

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2] = {};
};

TEST(LinuxDesktop, BookmarksThatCannotBeReadAreLeftAlone) {
  test::TempHome home;
  const auto backend = make_linux_backend();
  const fs::path bookmarks = gtk_bookmarks_path();
  test::write_file(bookmarks, "file:///home/ann/Music Music\n");
  fs::permissions(bookmarks, fs::perms::none);
  {
    NoFileOverride as_a_user;
    EXPECT_FALSE(backend->pin("/srv/My Photos", "Photos"));
  }
  fs::permissions(bookmarks, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(test::read_file(bookmarks), "file:///home/ann/Music Music\n");
  ASSERT_TRUE(backend->pin("/srv/My Photos", "Photos"));
  EXPECT_EQ(test::read_file(bookmarks), "file:///home/ann/Music Music\nfile:///srv/My%20Photos Photos\n");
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
