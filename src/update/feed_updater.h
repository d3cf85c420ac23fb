#pragma once
// The update facility of this system: a JSON release manifest fetched over HTTPS, a package downloaded to a
// private file and checked with the feed's minisign key, installed as a Debian package.
//
// Manifest: {"version": "1.2.3", "notes": "…", "platforms": {"linux-x86_64": {"url": "https://…",
// "signature": "<text of the .minisig file>"}}}. The signature's trusted comment is
// `release_trusted_comment(version)`: "package:tessary version:1.2.3".

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "update/update_facility.h"

namespace tessary::update {

// Where the feed and its key come from: the environment first, then the settings. No built-in value.
inline constexpr const char* FEED_URL_ENV = "TESSARY_UPDATE_FEED_URL";
inline constexpr const char* PUBLIC_KEY_ENV = "TESSARY_UPDATE_PUBLIC_KEY";
inline constexpr const char* FEED_URL_SETTING = "update_feed_url";
inline constexpr const char* PUBLIC_KEY_SETTING = "update_public_key";

inline constexpr std::uint64_t MAX_PACKAGE_BYTES = std::uint64_t{512} << 20;

// The manifest's key for this machine, such as "linux-x86_64".
std::string platform_key();

// Orders versions "1.2.3", "1.2.3-rc.1" (semantic-version precedence; build metadata ignored). None when
// either is not a version.
std::optional<int> compare_versions(const std::string& a, const std::string& b);

// HTTPS, or plain HTTP to 127.0.0.1 (a test feed on this machine; the signature still decides).
bool allowed_update_url(const std::string& url);

// The argument vector that installs the package at `path` (absolute): a root step (through pkexec unless
// `as_root`) that copies it where only root can change it, checks the copy against the signature, the key
// line and the trusted comment with minisign, and installs the copy. Exits INSTALL_NOT_VERIFIED when the
// copy is refused, INSTALL_NO_MINISIGN when the minisign program is missing.
inline constexpr int INSTALL_NOT_VERIFIED = 3;
inline constexpr int INSTALL_NO_MINISIGN = 4;
std::vector<std::string> installer_argv(const std::string& path, const std::string& signature_text,
                                        const std::string& key_line, const std::string& trusted_comment, bool as_root);

// Obtains the facility from the configuration. Error: the reason it is unavailable.
Result<std::unique_ptr<UpdateFacility>> obtain_feed_updater();

}  // namespace tessary::update
