#pragma once
// What the update task asks of the update facility: check the feed, download a release, install a verified
// package and restart. The signature check is not the facility's: only `verify_package` makes the
// `VerifiedPackage` that `install` takes, so nothing unverified reaches an installer.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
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

class VerifiedPackage {
 public:
  const std::filesystem::path& path() const { return package_.path(); }

 private:
  explicit VerifiedPackage(DownloadedPackage package) : package_(std::move(package)) {}
  DownloadedPackage package_;
  friend Result<VerifiedPackage> verify_package(DownloadedPackage package, const std::string& signature_text,
                                                const MinisignPublicKey& key);
};

// Checks the package against the release's signature text with the feed's key.
Result<VerifiedPackage> verify_package(DownloadedPackage package, const std::string& signature_text,
                                       const MinisignPublicKey& key);

class UpdateFacility {
 public:
  virtual ~UpdateFacility() = default;
  // A release newer than the running version, none when there is none; or the failure.
  virtual Result<std::optional<Release>> check() = 0;
  // Error for a reply outside 2xx: "Download request failed with status: <code> <reason>".
  virtual Result<DownloadedPackage> download(const Release& release) = 0;
  virtual const MinisignPublicKey& public_key() const = 0;
  virtual Result<void> install(const VerifiedPackage& package) = 0;
  // Does not return.
  [[noreturn]] virtual void restart() = 0;
};

using FacilityFactory = std::function<Result<std::unique_ptr<UpdateFacility>>()>;

}  // namespace tessary::update
