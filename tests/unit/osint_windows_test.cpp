// The Windows command backend against recording stand-ins for powershell and net: the scripts and command
// lines it builds, the batch files it has run elevated, and how it reads what the commands answer.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "command_standin.h"
#include "osint/share_names.h"
#include "osint/windows_backend.h"
#include "temp_home.h"

namespace fs = std::filesystem;
using namespace tessary;
using namespace tessary::osint;
using test::StandInAnswer;

namespace {

// Shared setup for the tests that run commands: a temporary home, a fixed user and recording
// replacements for powershell and net. A test queues answers first, calls the backend, then
// inspects the recorded calls.
class WindowsBackendTest : public ::testing::Test {
 protected:
  // Temporary files go to a folder of their own, so a test can prove cleanup by finding it empty.
  // The user name ann turns up later in the expected grants. USERPROFILE starts unset, so the
  // expected profile folder is "home" under the temporary home unless a test sets the variable.
  void SetUp() override {
    home.set_env("TMPDIR", (home.path() / "tmp").string());
    // The folder has to exist, because fs::is_empty throws on a missing path.
    fs::create_directories(home.path() / "tmp");
    home.set_env("USERNAME", "ann");
    home.set_env("USERPROFILE", std::nullopt);
  }
  std::shared_ptr<OsIntegration> backend(std::set<std::string> existing_roots = {}) {
    WindowsBackendOptions options;
    // The set is captured by value: the backend returned here outlives this function's parameter.
    // The letters are looked up bare, as "Z" and not "Z:".
    options.drive_root_exists = [existing_roots](const std::string& l) { return existing_roots.contains(l); };
    return make_windows_backend(options);
  }
  // The folder path holds a space on purpose, so the expected command lines show where quoting is
  // needed. The defaults ask for a share that is neither read-only nor private.
  ShareRequest request(bool read_only = false, bool is_private = false) {
    return {"C:\\Users\\ann\\Family Photos", "Family_Photos", "192.168.1.20", read_only, is_private};
  }
  bool tmp_is_empty() { return fs::is_empty(home.path() / "tmp"); }

  test::TempHome home;
  // Declared after home because it is constructed from it; members are initialised in declaration
  // order and destroyed in reverse.
  test::CommandStandIn standin{home, {"powershell", "net"}};
};

// The scripts are pinned by length, so an edit that adds or drops even one space must update the
// number here too.
TEST(WindowsScripts, FixedScriptsHaveTheirExactLengths) {
  EXPECT_EQ(std::string(QUICK_ACCESS_PIN_SCRIPT).size(), 306u);
  EXPECT_EQ(std::string(LINKS_SHORTCUT_SCRIPT).size(), 232u);
  EXPECT_EQ(std::string(DESKTOP_SHORTCUT_SCRIPT).size(), 317u);
  EXPECT_EQ(std::string(SHARE_LIST_SCRIPT).size(), 275u);
  // A carriage return would mean the script text had picked up CRLF line endings.
  EXPECT_EQ(std::string(QUICK_ACCESS_PIN_SCRIPT).find('\r'), std::string::npos);
  EXPECT_EQ(std::string(NO_APPROVAL_TEXT).size(), 133u);
  EXPECT_EQ(std::string(SIGN_IN_FIRST_TEXT).size(), 137u);
}

TEST(WindowsScripts, ShareNames) {
  struct Case {
    std::string name, id, want;
  };
  // Spaces, slashes and backslashes become '_', while quotes, '&', '?' and '%' are dropped. Runs
  // of '_' are kept: in a "b" & c\d the '&' vanishes between two spaces, giving a_b__c_d. When
  // nothing is left, the name is "Share_" plus at most the first eight characters of the id. The
  // split literal keeps the 'b' of "bersicht" from being read as another hex digit of \x9C.
  const std::vector<Case> cases = {
      {"Family Photos", "x", "Family_Photos"},
      {"My Photos/2024", "x", "My_Photos_2024"},
      {"???", "4f1c2a9e-77b0-4c1e-9d2a-0b8e5c3f1a66", "Share_4f1c2a9e"},
      {"", "abc", "Share_abc"},
      {std::string(100, 'a'), "x", std::string(80, 'a')},
      {"\xC3\x9C"
       "bersicht",
       "x",
       "\xC3\x9C"
       "bersicht"},
      {"a \"b\" & c\\d", "x", "a_b__c_d"},
      {"50%", "x", "50"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(smb_share_name_for(c.name, c.id), c.want) << c.name;
    // The two functions must agree: a name the first one makes has to be one the second accepts.
    EXPECT_TRUE(is_share_name_form(c.want));
  }
  // The 81-character name sits just past the limit; the 80-character one below is still accepted.
  for (const std::string& bad : std::vector<std::string>{"", "My Share", "a&b", "a%b", std::string(81, 'a'), "a\"b"})
    EXPECT_FALSE(is_share_name_form(bad)) << bad;
  EXPECT_TRUE(is_share_name_form(std::string(80, 'a')));
}

TEST(WindowsScripts, ShareListingAndMappingsAreReadAsWindowsPrintsThem) {
  // Empty, blank, non-JSON and non-object answers all read as no shares, with no error raised.
  EXPECT_TRUE(parse_share_listing("").empty());
  EXPECT_TRUE(parse_share_listing("  \r\n").empty());
  EXPECT_TRUE(parse_share_listing("not json").empty());
  EXPECT_TRUE(parse_share_listing("42").empty());
  // A single share may come as a bare object rather than an array of one, and must still be read.
  const auto one = parse_share_listing(R"({"Name":"Docs","Path":"C:\\Docs","Access":"Read"})");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].name, "Docs");
  EXPECT_EQ(one[0].path, "C:\\Docs");
  EXPECT_TRUE(one[0].read_only);
  const auto many = parse_share_listing(
      R"([{"Name":"A","Access":"Full,Read"},{"Path":"C:\\x"},{"Name":"B","Path":null,"Access":"Custom"},)"
      R"({"Name":"C","Access":""},{"Name":"D","Access":"Change,Read"},{"Name":"E","Access":"READ"},7])");
  // Seven elements give five shares: the object without a Name and the bare number 7 are skipped.
  // A null Path does not drop B; its path becomes empty.
  ASSERT_EQ(many.size(), 5u);
  EXPECT_EQ(many[0].name, "A");
  // Read beside a stronger right does not make a share read-only, so "Full,Read" and "Change,Read"
  // are both writable. "Custom" and an empty Access are not read-only either, while "READ" is,
  // whatever its case.
  EXPECT_FALSE(many[0].read_only);
  EXPECT_EQ(many[1].name, "B");
  EXPECT_EQ(many[1].path, "");
  EXPECT_FALSE(many[1].read_only);
  EXPECT_FALSE(many[2].read_only);
  EXPECT_FALSE(many[3].read_only);
  EXPECT_TRUE(many[4].read_only);

  // The table is keyed by remote path in upper case, including non-ASCII letters such as ü, so
  // lookups need a key folded the same way. The value is the letter without its colon. Entries
  // with an empty LocalPath or no RemotePath are left out.
  const auto table =
      parse_smb_mappings(R"([{"LocalPath":"Z:","RemotePath":"\\\\pc\\docs"},{"LocalPath":"","RemotePath":"\\\\pc\\x"},)"
                         R"({"LocalPath":"Y:","RemotePath":"\\\\pc\\übersicht"},{"LocalPath":"W:"}])");
  EXPECT_EQ(table, (std::map<std::string, std::string>{{"\\\\PC\\DOCS", "Z"}, {"\\\\PC\\ÜBERSICHT", "Y"}}));
  EXPECT_EQ(parse_smb_mappings(R"({"LocalPath":"Q::","RemotePath":"\\\\a\\b"})"),
            (std::map<std::string, std::string>{{"\\\\A\\B", "Q"}}));
}

TEST_F(WindowsBackendTest, PowerShellGetsItsArgumentsAndVariablesAndReportsFailuresAsOutcomes) {
  // The first three values are standard output, standard error and the exit code.
  standin.answer("powershell", {"", "boom\n", 1});
  const auto ran = run_powershell("Write-Error boom; exit 1", {{"TSY_TARGET", "C:\\it's here"}, {"HOME", "/x"}});
  // A command that ran and exited with 1 is still an ok result; the caller has to look at
  // exit_code. Only a command that could not be started gives an error, as the second half shows.
  ASSERT_TRUE(ran.ok()) << ran.error();
  EXPECT_EQ(ran->exit_code, 1);
  EXPECT_EQ(ran->err, "boom\n");
  const auto calls = standin.calls_of("powershell");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].argv,
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command", "Write-Error boom; exit 1"}));
  // The apostrophe arrives unchanged because the path travels as an environment variable and is
  // never pasted into the script text.
  EXPECT_EQ(calls[0].env_or("TSY_TARGET"), "C:\\it's here");
  // A passed variable replaces the inherited one of the same name.
  EXPECT_EQ(calls[0].env_or("HOME"), "/x");
  EXPECT_EQ(calls[0].env_or("USERNAME"), "ann");  // inherited
  EXPECT_EQ(std::getenv("TSY_TARGET"), nullptr);  // ours unchanged

  standin.remove("powershell");
  const auto missing = run_powershell("x", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST_F(WindowsBackendTest, CreatingAShareRunsTheExactBatchElevatedInAPrivateFolder) {
  // The last value is the text that ends up in the result file, as if net share had written it
  // there.
  standin.answer("powershell", {"", "", 0, "Start-Process", false, "Family_Photos was shared successfully.\r\n"});
  const auto made = backend()->create_share(request(/*read_only=*/true, /*private=*/true));
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(made->unc, "\\\\192.168.1.20\\Family_Photos");
  EXPECT_EQ(made->share_name, "Family_Photos");

  const auto calls = standin.calls();
  ASSERT_EQ(calls.size(), 1u);  // the English success text needs no query
  const auto& c = calls[0];
  // The elevating call has no -NonInteractive, unlike run_powershell above. The batch path goes in
  // TSY_TARGET, so it needs no quoting inside the script.
  EXPECT_EQ(c.argv, (std::vector<std::string>{"-NoProfile", "-Command", ELEVATE_SCRIPT}));
  ASSERT_TRUE(c.batch);
  const fs::path batch = *c.batch_path;
  EXPECT_EQ(batch.filename(), "tessary_smb_" + std::to_string(::getpid()) + ".bat");
  EXPECT_EQ(c.env_or("TSY_TARGET"), batch.string());
  // Two levels up is the temporary folder, so the batch sits in a subfolder made for it and not
  // directly in tmp.
  EXPECT_EQ(batch.parent_path().parent_path(), home.path() / "tmp");
  // The mode was recorded while the command ran, since the folder is gone by now. With 700 only
  // the owner can enter it or swap the batch before it runs elevated.
  EXPECT_EQ(*c.batch_dir_mode, "700");
  const fs::path result = batch.parent_path() / ("tessary_smb_res_" + std::to_string(::getpid()) + ".txt");
  // The old share of that name is deleted first, with its output thrown away so that "not found"
  // never lands in the result file. The second line's output is what the backend reads back. READ
  // comes from read_only and ann from the private flag; the quotes hold the path's space together.
  EXPECT_EQ(*c.batch,
            "@echo off\r\n"
            "net share Family_Photos /delete >nul 2>&1\r\n"
            "net share \"Family_Photos=C:\\Users\\ann\\Family Photos\" /GRANT:ann,READ > \"" +
                result.string() + "\" 2>&1\r\n");
  EXPECT_TRUE(tmp_is_empty());  // batch, result file and their folder are gone
}

TEST_F(WindowsBackendTest, ShareOutcomes) {
  struct Case {
    std::string label;
    std::optional<std::string> result_text;  // what net share wrote; none: the batch never ran
    int query_code;                          // "net share <name>" afterwards
    bool ok;
    std::string want;
  };
  // The first text is not the English success message, so the query decides: exit code 0 means the
  // share exists and creation counts as done. With no result text and a failing query, the answer
  // is the no-approval message. In the last case the explanation is reported, not the "System
  // error 1332" line above it.
  const std::vector<Case> cases = {
      {"another language, share exists", "Freigabename wurde erfolgreich freigegeben.\r\n", 0, true,
       "\\\\192.168.1.20\\Family_Photos"},
      {"declined prompt", std::nullopt, 2, false, NO_APPROVAL_TEXT},
      {"net share failed",
       "System error 1332 has occurred.\r\n\r\nNo mapping between account names and security IDs was done.\r\n\r\n", 2,
       false, "Couldn't create the network share: No mapping between account names and security IDs was done."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // An exit code of 1 without a result text plays the declined prompt.
    StandInAnswer elevate{"", "", c.result_text ? 0 : 1, "Start-Process"};
    elevate.batch_result = c.result_text;
    standin.answer("powershell", elevate);
    standin.answer("net", {"", "", c.query_code, "share Family_Photos"});
    const auto made = backend()->create_share(request());
    EXPECT_EQ(made.ok(), c.ok);
    EXPECT_EQ(made.ok() ? made->unc : made.error(), c.want);
    const auto queries = standin.calls_of("net");
    ASSERT_FALSE(queries.empty());
    // Recorded calls pile up over the loop, so the newest one belongs to this case.
    EXPECT_EQ(queries.back().argv, (std::vector<std::string>{"share", "Family_Photos"}));
    EXPECT_TRUE(tmp_is_empty());
  }
}

TEST_F(WindowsBackendTest, UnsafeShareInputsNeverReachABatchFile) {
  // A private share with no known user is refused, never granted to Everyone.
  home.set_env("USERNAME", std::nullopt);
  auto made = backend()->create_share(request(false, true));
  EXPECT_EQ(made.error(), PRIVATE_WITHOUT_USER_TEXT);
  home.set_env("USERNAME", "ann");

  // A quote would end the quoted argument, and a line break would start a new batch command. The
  // third path needs the explicit length 6, because building the string from the literal alone
  // would stop at the NUL.
  for (const std::string& path :
       std::vector<std::string>{"C:\\a\"&calc.exe", "C:\\a\r\nnet user x /add", std::string("C:\\a\0b", 6)}) {
    auto r = request();
    r.folder_path = path;
    EXPECT_FALSE(backend()->create_share(r).ok());
  }
  auto bad_name = request();
  bad_name.share_name = "x & calc";
  EXPECT_FALSE(backend()->create_share(bad_name).ok());
  EXPECT_EQ(backend()->remove_share("x & calc").error(), "Share name required");
  // Every refusal above has to come before any command is run, the query through net included.
  EXPECT_TRUE(standin.calls().empty());

  // '%' is doubled, so the command interpreter does not expand it; an unusual user name stays one argument.
  home.set_env("USERNAME", "Ann Lee&Co");
  standin.answer("powershell", {"", "", 0, "Start-Process", false, "x was shared successfully.\r\n"});
  auto r = request(false, true);
  r.folder_path = "C:\\100%USERNAME%";
  ASSERT_TRUE(backend()->create_share(r).ok());
  const auto batch = *standin.calls_of("powershell").at(0).batch;
  // The whole grant is quoted because the name holds a space and '&', which would otherwise split
  // the command. FULL appears because read_only is false.
  EXPECT_NE(batch.find("\"Family_Photos=C:\\100%%USERNAME%%\" \"/GRANT:Ann Lee&Co,FULL\" > \""), std::string::npos)
      << batch;
}

TEST_F(WindowsBackendTest, ElevationFailuresAreReported) {
  standin.remove("powershell");
  // The query finds no share, so the failed start cannot pass for a successful creation.
  standin.answer("net", {"", "", 2, "share", true});
  const auto made = backend()->create_share(request());
  EXPECT_EQ(made.error(), "Could not request administrator approval: No such file or directory");
  EXPECT_EQ(backend()->remove_share("Docs").error(),
            "Could not request administrator approval: No such file or directory");
  EXPECT_TRUE(tmp_is_empty());
}

TEST_F(WindowsBackendTest, RemovalIsVerified) {
  standin.answer("powershell", {"", "", 0, "Start-Process"});
  standin.answer("net", {"", "", 2, "share Docs"});  // gone afterwards
  ASSERT_TRUE(backend()->remove_share("Docs").ok());
  const auto ps = standin.calls_of("powershell");
  ASSERT_EQ(ps.size(), 1u);
  // Unlike creation, removal redirects nothing to a file; the outcome is taken from the query
  // afterwards.
  EXPECT_EQ(*ps[0].batch, "@echo off\r\nnet share Docs /delete\r\n");

  // Declined prompt: the share is still there, and the caller must not forget it.
  standin.answer("powershell", {"", "", 1, "Start-Process"});
  // Exit code 0 from the query means the share still exists, so removal is reported as failed.
  standin.answer("net", {"Share name  Docs\r\n", "", 0, "share Docs"});
  const auto declined = backend()->remove_share("Docs");
  ASSERT_FALSE(declined.ok());
  EXPECT_NE(declined.error().find("Couldn't remove the network share Docs"), std::string::npos);
  EXPECT_TRUE(tmp_is_empty());

  // Without net the removal cannot be confirmed, so it is not reported as done.
  standin.answer("powershell", {"", "", 0, "Start-Process"});
  standin.remove("net");
  EXPECT_EQ(backend()->remove_share("Docs").error(), "Couldn't run net share: No such file or directory");
}

TEST_F(WindowsBackendTest, DriveLetters) {
  struct Case {
    std::optional<std::string> letter;
    std::set<std::string> existing;
    bool persistent;
    std::vector<std::string> want_args;  // empty: net is not run
    std::string want;                    // the letter, or the error
  };
  // A given letter is trimmed, upper-cased and stripped of ':' and '\'. None, or a blank one,
  // means searching down from Z: with Z and Y taken, X is used. In the last case Z to F are taken
  // and the result is an error, although E and D are not in the set, so the search ends at F.
  const std::vector<Case> cases = {
      {" z: ", {}, true, {"use", "Z:", "\\\\pc\\docs", "/persistent:yes"}, "Z"},
      {"Z:\\", {}, false, {"use", "Z:", "\\\\pc\\docs", "/persistent:no"}, "Z"},
      {std::nullopt, {"Z", "Y"}, true, {"use", "X:", "\\\\pc\\docs", "/persistent:yes"}, "X"},
      {"  ", {}, true, {"use", "Z:", "\\\\pc\\docs", "/persistent:yes"}, "Z"},
      {std::nullopt,
       {"Z", "Y", "X", "W", "V", "U", "T", "S", "R", "Q", "P", "O", "N", "M", "L", "K", "J", "I", "H", "G", "F"},
       true,
       {},
       NO_FREE_LETTER_TEXT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.letter.value_or("(none)"));
    standin.answer("net", {"The command completed successfully.\r\n", "", 0});
    // Calls from earlier cases stay recorded, so each case compares against the count taken just
    // before it.
    const auto before = standin.calls().size();
    const auto mapped = backend(c.existing)->map_drive("\\\\pc\\docs", c.letter, c.persistent);
    EXPECT_EQ(mapped.ok() ? *mapped : mapped.error(), c.want);
    const auto calls = standin.calls();
    if (c.want_args.empty()) {
      EXPECT_EQ(calls.size(), before);
      standin.answer("net", {"", "", 99, "never"});  // keep the queue in step
    } else {
      ASSERT_EQ(calls.size(), before + 1);
      EXPECT_EQ(calls.back().argv, c.want_args);
    }
  }
}

TEST_F(WindowsBackendTest, MappingFailures) {
  struct Case {
    std::string out, err, want;
  };
  // The sign-in hint is matched without regard to case and in either stream, since net may print
  // its user name prompt on standard output. Otherwise the explanatory line is reported: for error
  // 67, the sentence below the code. With no output at all, the detail is "unknown error".
  const std::vector<Case> cases = {
      {"", "System error 1326 has occurred.\r\n", SIGN_IN_FIRST_TEXT},
      {"", "SYSTEM ERROR 1326", SIGN_IN_FIRST_TEXT},
      {"Enter the user name for 'pc':", "", SIGN_IN_FIRST_TEXT},
      {"", "System error 67 has occurred.\r\n\r\nThe network name cannot be found.\r\n",
       "Couldn't map the drive: The network name cannot be found."},
      // Plain substring tests: "error 53" holds "error 5".
      {"", "System error 53 has occurred.\r\n", SIGN_IN_FIRST_TEXT},
      {"The local device name is already in use.\r\n", "x",
       "Couldn't map the drive: The local device name is already in use."},
      {"", "", "Couldn't map the drive: unknown error"},
  };
  for (const auto& c : cases) {
    standin.answer("net", {c.out, c.err, 2});
    EXPECT_EQ(backend()->map_drive("\\\\pc\\docs", std::string("1"), true).error(), c.want) << c.err;
    EXPECT_EQ(standin.calls().back().argv[1], "1:");
  }
  // A path that net would read as a switch never reaches it.
  const auto before = standin.calls().size();
  EXPECT_FALSE(backend()->map_drive("/delete", std::nullopt, true).ok());
  EXPECT_EQ(standin.calls().size(), before);

  standin.remove("net");
  EXPECT_EQ(backend()->map_drive("\\\\pc\\docs", std::string("q"), true).error(),
            "Couldn't run net use: No such file or directory");
  EXPECT_EQ(backend()->unmap_drive("Q").error(), "Couldn't run net use /delete: No such file or directory");
  // The host list has no way to carry an error, so a net that cannot be started looks the same as
  // an empty network.
  EXPECT_TRUE(backend()->network_hosts().empty());
}

TEST_F(WindowsBackendTest, UnmappingAndHosts) {
  // Stripping the colon leaves nothing, and that is refused before net is run.
  EXPECT_EQ(backend()->unmap_drive(":").error(), "Invalid drive letter");
  EXPECT_TRUE(standin.calls().empty());
  standin.answer("net", {"", "", 0});
  ASSERT_TRUE(backend()->unmap_drive(" z:: ").ok());
  // The /y answers net's confirmation in advance, so the command does not wait for input.
  EXPECT_EQ(standin.calls().back().argv, (std::vector<std::string>{"use", "Z:", "/delete", "/y"}));
  standin.answer("net", {"", "The network connection could not be found.\r\n", 2});
  EXPECT_EQ(backend()->unmap_drive("Z").error(), "Couldn't unmap Z: ");

  // Only lines that start with two backslashes after trimming count, and the name ends at the
  // first space, so "file server" is left out. The repeated ALPHA and the line with no name are
  // dropped. Exit code 2 does not discard the hosts that were printed.
  standin.answer("net", {"Server Name            Remark\r\n\r\n-----------\r\n\\\\ALPHA   file server\r\n\\\\beta\r\n"
                         "\\\\ALPHA\r\n  \\\\   \r\nThe command completed successfully.\r\n",
                         "", 2});
  EXPECT_EQ(backend()->network_hosts(), (std::vector<std::string>{"ALPHA", "beta"}));
  EXPECT_EQ(standin.calls().back().argv, (std::vector<std::string>{"view"}));
}

TEST_F(WindowsBackendTest, PinsFallBackToALinksShortcut) {
  const fs::path links = home.path() / "home" / "Links";
  // The pin verb works.
  standin.answer("powershell", {"ok\r\n", "", 0, "pintohome"});
  EXPECT_TRUE(backend()->pin("\\\\pc\\Docs", "Docs"));
  auto calls = standin.calls();
  ASSERT_EQ(calls.size(), 1u);
  // Index 3 is the script text, after -NoProfile, -NonInteractive and -Command.
  EXPECT_EQ(calls[0].argv.at(3), QUICK_ACCESS_PIN_SCRIPT);
  EXPECT_EQ(calls[0].env_or("TSY_TARGET"), "\\\\pc\\Docs");

  // It does not: the Links shortcut named after the share, with separators made '_'.
  standin.answer("powershell", {"", "", 1, "pintohome"});
  StandInAnswer link{"", "", 0, "CreateShortcut"};
  // Makes the fake powershell create the shortcut file, which pin needs to see before it reports
  // success.
  link.touch_lnk = true;
  standin.answer("powershell", link);
  EXPECT_TRUE(backend()->pin("\\\\pc\\Docs", "a\\b/c:d"));
  calls = standin.calls();
  // One call from the first pin, then two from this one: the failed verb and the shortcut script.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].argv.at(3), LINKS_SHORTCUT_SCRIPT);
  EXPECT_EQ(calls[2].env_or("TSY_LNK"), (links / "a_b_c_d.lnk").string());
  EXPECT_EQ(calls[2].env_or("TSY_TARGET"), "\\\\pc\\Docs");
  EXPECT_TRUE(fs::exists(links / "a_b_c_d.lnk"));

  // Neither works (the script exits 0 but writes nothing).
  standin.answer("powershell", {"", "", 0, "pintohome"});
  standin.answer("powershell", {"", "", 0, "CreateShortcut"});
  // A different name is used so that the a_b_c_d.lnk left from the step before cannot count as
  // this pin's shortcut.
  EXPECT_FALSE(backend()->pin("\\\\pc\\Other", "Other"));
}

TEST_F(WindowsBackendTest, DesktopShortcutFolderAndErrors) {
  const fs::path profile = home.path() / "home";
  const fs::path up = home.path() / "up";
  struct Case {
    std::vector<fs::path> dirs;
    std::optional<std::string> userprofile;
    fs::path want_dir;
  };
  // A Desktop inside a OneDrive folder is preferred to the plain one, also when the folder is
  // called "OneDrive - Personal". USERPROFILE, when set, replaces the home folder as the starting
  // point. If no Desktop exists, the plain path is still the target.
  const std::vector<Case> cases = {
      {{profile / "OneDrive" / "Desktop", profile / "Desktop"}, std::nullopt, profile / "OneDrive" / "Desktop"},
      {{up / "OneDrive - Personal" / "Desktop", up / "Desktop"}, up.string(), up / "OneDrive - Personal" / "Desktop"},
      {{}, std::nullopt, profile / "Desktop"},
  };
  for (const auto& c : cases) {
    // Folders left by the case before would be found again and change the choice, so each case
    // starts without them.
    fs::remove_all(profile / "OneDrive");
    fs::remove_all(profile / "Desktop");
    fs::remove_all(up);
    for (const auto& d : c.dirs) fs::create_directories(d);
    home.set_env("USERPROFILE", c.userprofile);
    StandInAnswer a{"", "", 0, "explorer.exe"};
    // With no Desktop folder the command exits 0 but writes no file, which must still be an error.
    a.touch_lnk = !c.dirs.empty();
    standin.answer("powershell", a);
    const auto made = backend()->desktop_shortcut("C:\\Users\\ann\\Photos");
    const auto call = standin.calls().back();
    EXPECT_EQ(call.argv.at(3), DESKTOP_SHORTCUT_SCRIPT);
    // The file is named after the last part of the shared path, here Photos.
    EXPECT_EQ(call.env_or("TSY_LNK"), (c.want_dir / "Photos Share.lnk").string());
    EXPECT_EQ(call.env_or("TSY_TARGET"), "C:\\Users\\ann\\Photos");
    if (c.dirs.empty()) {
      EXPECT_EQ(made.error(), "Failed to create shortcut");
      EXPECT_FALSE(fs::exists(profile / "Desktop"));
    } else {
      EXPECT_EQ(*made, (c.want_dir / "Photos Share.lnk").string());
    }
  }
  standin.answer("powershell", {"", "  Exception calling \"Save\"  \r\n", 1});
  // The script's error text is passed on with its surrounding blanks and line break trimmed.
  EXPECT_EQ(backend()->desktop_shortcut("D:\\").error(), "Exception calling \"Save\"");
  // A drive root has no last part to name the shortcut after, so "Folder" is used. The last loop
  // case left USERPROFILE unset and no Desktop on disk, hence the plain profile path.
  EXPECT_EQ(standin.calls().back().env_or("TSY_LNK"), (profile / "Desktop" / "Folder Share.lnk").string());
  standin.remove("powershell");
  EXPECT_EQ(backend()->desktop_shortcut("D:\\x").error(), "powershell: No such file or directory");
}

}  // namespace
