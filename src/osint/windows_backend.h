#pragma once
// The Windows command backend: hidden PowerShell scripts and `net` commands, started by name through PATH with
// argument vectors; share creation and removal through a batch file started elevated (the consent prompt).

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "osint/integration.h"
#include "platform/process.h"

namespace tessary::osint {

inline constexpr const char* SHARE_LIST_SCRIPT =
    "Get-SmbShare | Where-Object { -not $_.Special } | ForEach-Object { $acc = (Get-SmbShareAccess -Name $_.Name "
    "-ErrorAction SilentlyContinue | ForEach-Object { $_.AccessRight }) -join ','; [pscustomobject]@{ Name=$_.Name; "
    "Path=$_.Path; Access=$acc } } | ConvertTo-Json -Compress";
inline constexpr const char* SMB_MAPPING_SCRIPT =
    "Get-SmbMapping | Select-Object LocalPath,RemotePath | ConvertTo-Json -Compress";
// The batch file's path reaches PowerShell through TSY_TARGET, never inside the script text.
inline constexpr const char* ELEVATE_SCRIPT =
    "$p = Start-Process -FilePath $env:TSY_TARGET -Verb RunAs -WindowStyle Hidden -PassThru; $p.WaitForExit(); "
    "exit $p.ExitCode";

inline constexpr const char* QUICK_ACCESS_PIN_SCRIPT =
    "\ntry {\n"
    "  $shell = New-Object -ComObject Shell.Application\n"
    "  $ns = $shell.Namespace($env:TSY_TARGET)\n"
    "  if ($ns -ne $null) {\n"
    "    foreach ($v in @('pintohome','Pin to Quick access','Pin to Quick Access')) {\n"
    "      try { $ns.Self.InvokeVerb($v); Write-Output 'ok'; exit 0 } catch {}\n"
    "    }\n"
    "  }\n"
    "} catch {}\n"
    "exit 1\n";
inline constexpr const char* LINKS_SHORTCUT_SCRIPT =
    "\n$ErrorActionPreference = 'Stop'\n"
    "$sh = New-Object -ComObject WScript.Shell\n"
    "$sc = $sh.CreateShortcut($env:TSY_LNK)\n"
    "$sc.TargetPath = $env:TSY_TARGET\n"
    "$sc.WorkingDirectory = $env:TSY_TARGET\n"
    "$sc.IconLocation = 'shell32.dll,3'\n"
    "$sc.Save()\n";
inline constexpr const char* DESKTOP_SHORTCUT_SCRIPT =
    "\n$ErrorActionPreference = 'Stop'\n"
    "$sh = New-Object -ComObject WScript.Shell\n"
    "$sc = $sh.CreateShortcut($env:TSY_LNK)\n"
    "$sc.TargetPath = 'explorer.exe'\n"
    "$sc.Arguments = '\"' + $env:TSY_TARGET + '\"'\n"
    "$sc.WorkingDirectory = $env:TSY_TARGET\n"
    "$sc.Description = 'Tessary shared folder'\n"
    "$sc.IconLocation = 'shell32.dll,3'\n"
    "$sc.Save()\n";

struct WindowsBackendOptions {
  // Whether the root "<letter>:\" of a drive exists (a letter is free when it does not).
  std::function<bool(const std::string& letter)> drive_root_exists;
  // How long a command may run; the consent prompt waits for the user, so elevated runs get longer.
  std::chrono::milliseconds command_limit{std::chrono::minutes(2)};
  std::chrono::milliseconds elevated_limit{std::chrono::minutes(15)};
};

std::shared_ptr<OsIntegration> make_windows_backend(WindowsBackendOptions options = {});

// The pieces, for the tests that check them one by one.
Result<platform::ProcessOutcome> run_powershell(const std::string& script,
                                                const std::vector<std::pair<std::string, std::string>>& env,
                                                std::chrono::milliseconds limit = std::chrono::minutes(2));
std::optional<files::LocalSmbShare> parse_smb_share_entry(const nlohmann::json& entry);
std::vector<files::LocalSmbShare> parse_share_listing(const std::string& output);
std::map<std::string, std::string> parse_smb_mappings(const std::string& output);

// A text as it may stand in a batch line: '%' doubled; none when it holds '"', CR, LF or NUL.
std::optional<std::string> batch_safe(std::string_view text);
// The three lines that create a share; an error when a piece cannot stand in a batch line.
Result<std::string> create_share_batch(const std::string& share_name, const std::string& folder_path,
                                       const std::string& grantee, bool read_only, const std::string& result_path);
std::string remove_share_batch(const std::string& share_name);

}  // namespace tessary::osint
