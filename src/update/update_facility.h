#pragma once
// What the update task asks of the update facility: check the feed, download a release, install a verified
// package and restart. The signature check is not the facility's: only `verify_package` makes the
// `VerifiedPackage` that `install` takes, so nothing unverified reaches an installer.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "update/minisign.h"
#include "util/http_client.h"
#include "util/result.h"

namespace tessary::update {

struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::string url;
  util::HeaderList headers;  // extra request headers of the download
  std::string signature;     // the text of the package's minisign signature file
};

// A downloaded package file, removed when this goes away.
class DownloadedPackage {
 public:
  explicit DownloadedPackage(std::filesystem::path path) : path_(std::move(path)) {}
  DownloadedPackage(DownloadedPackage&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  DownloadedPackage& operator=(DownloadedPackage&&) = delete;
  DownloadedPackage(const DownloadedPackage&) = delete;
  ~DownloadedPackage();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The trusted comment a release's signature must carry, binding the package and the version to the signed
// bytes: "package:tessary version:<version>".
std::string release_trusted_comment(const std::string& version);

// A package that verified where it was downloaded. The file can still be changed by the node's own user, so the
// installer's privileged step checks a copy of its own again (signature and trusted comment kept for that).
class VerifiedPackage {
 public:
  const std::filesystem::path& path() const { return package_.path(); }
  const std::string& signature_text() const { return signature_text_; }
  const std::string& trusted_comment() const { return trusted_comment_; }

 private:
  VerifiedPackage(DownloadedPackage package, std::string signature_text, std::string trusted_comment)
      : package_(std::move(package)),
        signature_text_(std::move(signature_text)),
        trusted_comment_(std::move(trusted_comment)) {}
  DownloadedPackage package_;
  std::string signature_text_;
  std::string trusted_comment_;
  friend Result<VerifiedPackage> verify_package(DownloadedPackage package, const Release& release,
                                                const MinisignPublicKey& key);
};

// Checks the package against the release's signature with the feed's key, and that the signature names this
// package and the release's version, which must be newer than the running one.
Result<VerifiedPackage> verify_package(DownloadedPackage package, const Release& release, const MinisignPublicKey& key);

class UpdateFacility {
 public:
  virtual ~UpdateFacility() = default;
  // A release newer than the running version, none when there is none; or the failure.
  // A stop requested on `stop` breaks a request under way off (error "stopped").
  virtual Result<std::optional<Release>> check(std::stop_token stop) = 0;
  // Error for a reply outside 2xx: "Download request failed with status: <code> <reason>".
  virtual Result<DownloadedPackage> download(const Release& release, std::stop_token stop) = 0;
  virtual const MinisignPublicKey& public_key() const = 0;
  virtual Result<void> install(const VerifiedPackage& package) = 0;
  // Does not return.
  [[noreturn]] virtual void restart() = 0;
};

using FacilityFactory = std::function<Result<std::unique_ptr<UpdateFacility>>()>;

}  // namespace tessary::update
