#pragma once
// Shared folders with files in them, for the listing, download and delete routes.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "files/folder_config.h"
#include "files/folder_password.h"
#include "folders_fixture.h"

namespace tessary::test {

inline constexpr const char* LAN = "192.168.1.20";

class FilesApi : public FoldersApi {
 protected:
  std::filesystem::path root;  // canonical; every test folder lies below it

  void SetUp() override {
    FoldersApi::SetUp();
    root = std::filesystem::canonical(home.path()) / "shared";
    std::filesystem::create_directories(root);
  }

  // Stores (or replaces) one folder record: its directory is created below `root`.
  std::filesystem::path add_folder(const std::string& id, nlohmann::json permissions,
                                   const std::string& password = "") {
    const auto dir = root / id;
    std::filesystem::create_directories(dir);
    nlohmann::json hash = nullptr;
    if (!password.empty()) hash = files::hash_folder_password(password);
    nlohmann::json record = {{"name", id},
                             {"path", dir.string()},
                             {"is_default", false},
                             {"password_protected", !password.empty()},
                             {"password_hash", hash},
                             {"smb_share_name", nullptr},
                             {"smb_share_enabled", false}};
    if (!permissions.is_null()) record["permissions"] = std::move(permissions);
    EXPECT_TRUE(files::update_folder_config(email, [&](nlohmann::json& doc) {
      doc["shared_folders"][id] = record;
      return true;
    }));
    return dir;
  }

  // A request with any method, caller and headers.
  server::HttpResponse send(const std::string& method, const std::string& target, const std::string& peer = "127.0.0.1",
                            std::vector<std::pair<std::string, std::string>> headers = {}) {
    Call c;
    c.method = method;
    c.target = target;
    c.peer = peer;
    c.headers = std::move(headers);
    return call(c);
  }
  // The query of another device of the account: its id and a valid capability token.
  std::string peer_query(const std::string& device = "dev-a") { return "device_id=" + device + "&cap=" + capability(); }
};

}  // namespace tessary::test
