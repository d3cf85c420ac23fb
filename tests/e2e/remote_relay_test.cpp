// Two real nodes of one account, each in a network namespace of its own: node A's user browses node B's
// folders, saves B's files and folders through A, sends files and a folder tree to B and deletes on B, all
// through A's /api/remote/ relays.

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "multipart_form.h"
#include "peer_lab.h"
#include "temp_home.h"
#include "util/encoding.h"
#include "zip_readback.h"

using namespace tessary;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* EMAIL = "ann@example.com";
constexpr auto SYNC_WAIT = 40s;

#define SKIP_WITHOUT_NAMESPACES()                                                    \
  do {                                                                               \
    std::string why;                                                                 \
    if (!test::PeerLab::available(&why))                                             \
      GTEST_SKIP() << "network namespaces unavailable, relay test not run: " << why; \
  } while (0)

json folder(const fs::path& path, json permissions) {
  return {{"name", path.filename().string()},
          {"path", path.string()},
          {"is_default", false},
          {"password_protected", false},
          {"permissions", permissions}};
}

// A multipart POST from inside a node's namespace to its own loopback (as its UI).
test::HttpReply post_form(const std::string& netns, const std::string& target, const std::string& body) {
  test::HttpReply reply;
  test::run_in_netns(netns, [&] {
    httplib::Client client("127.0.0.1", test::PeerLab::NODE_PORT);
    client.set_read_timeout(60);
    auto r = client.Post(target, body, test::multipart_content_type());
    if (r) {
      reply.status = r->status;
      reply.body = r->body;
    }
  });
  return reply;
}

std::string bytes_of_size(std::size_t n, unsigned seed) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 2654435761u + seed) >> 13);
  return out;
}

std::optional<fs::path> find_file(const fs::path& root, const std::string& name) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file() && it->path().filename() == name) return it->path();
  return std::nullopt;
}

TEST(RemoteRelayNodes, BrowseSaveUploadAndDeleteOnAnotherNode) {
  SKIP_WITHOUT_NAMESPACES();
  test::TempHome files;  // the shared folders and A's download folder
  const fs::path downloads = files.path() / "a-downloads";
  const fs::path shared = files.path() / "b-shared", account = files.path() / "b-account",
                 other = files.path() / "b-other", hidden = files.path() / "b-private";
  for (const auto& dir : {downloads, shared / "tree" / "deep", account, other, hidden}) fs::create_directories(dir);
  const std::string big = bytes_of_size(3u << 20, 7), small = "hello from B\n";
  test::write_file(shared / "big.bin", big);
  test::write_file(shared / "my file #1?.txt", small);
  test::write_file(shared / "tree" / "a.txt", "A");
  test::write_file(shared / "tree" / "deep" / "b.txt", "BB");
  test::write_file(account / "gone.txt", "to be deleted");

  test::PeerLab lab;
  auto& a = lab.add_node({.email = EMAIL, .settings = {{"download_dir", downloads.string()}}});
  const json config = {{"shared_folders",
                        {{"f-shared", folder(shared, {{"type", "shared"}, {"allowed_devices", {a.device_id}}})},
                         {"f-account", folder(account, {{"type", "account_wide"}})},
                         {"f-other", folder(other, {{"type", "shared"}, {"allowed_devices", {"someone-else"}}})},
                         {"f-private", folder(hidden, {{"type", "private"}})}}}};
  auto& b = lab.add_node({.email = EMAIL, .folder_config = config});
  const std::string remote = "/api/remote/" + util::percent_encode(b.device_id);

  // A must know B's address from the account's device list first.
  ASSERT_TRUE(test::PeerLab::eventually([&] { return lab.local_call(a, "GET", remote + "/folders").status == 200; },
                                        SYNC_WAIT));

  // Only what B opens to A.
  auto r = lab.local_call(a, "GET", remote + "/folders");
  ASSERT_EQ(r.status, 200) << r.body;
  std::set<std::string> ids;
  const json listed = r.json();
  for (const auto& f : listed["folders"]) ids.insert(f["folder_id"].get<std::string>());
  EXPECT_TRUE(ids.contains("f-shared") && ids.contains("f-account")) << r.body;
  EXPECT_FALSE(ids.contains("f-other") || ids.contains("f-private")) << r.body;

  r = lab.local_call(a, "GET", remote + "/files?folder_id=f-shared&subpath=");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["files"].size(), 3u) << r.body;

  // Saving through A's save operation: the bytes of B's file, a zip of B's tree.
  const auto save = [&](const std::string& url, const std::string& name) {
    return lab.local_call(a, "POST", "/api/save", json{{"url", url}, {"filename", name}}.dump());
  };
  r = save(remote + "/files/big.bin?folder_id=f-shared&subpath=", "big.bin");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(test::read_file(downloads / "big.bin") == big);
  r = save(remote + "/files/" + util::percent_encode("my file #1?.txt") + "?folder_id=f-shared&subpath=", "note.txt");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(test::read_file(downloads / "note.txt"), small);
  r = save(remote + "/folders/tree/download?folder_id=f-shared&subpath=", "tree.zip");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto zip = test::read_back_zip(downloads / "tree.zip");
  ASSERT_TRUE(zip.ok) << zip.error;
  std::map<std::string, std::string> entries;
  for (const auto& e : zip.entries)
    if (!e.name.ends_with("/")) entries[e.name] = e.data;
  EXPECT_EQ(entries, (std::map<std::string, std::string>{{"a.txt", "A"}, {"deep/b.txt", "BB"}}));
  // A folder B does not open to A cannot be had.
  r = save(remote + "/files/x.txt?folder_id=f-private&subpath=", "x.txt");
  EXPECT_EQ(r.status, 502) << r.body;

  // B does not accept incoming files yet: its own words reach A's user.
  const std::string upload = bytes_of_size(2u << 20, 3);
  const std::string single = test::multipart_form({{"file", std::string("sent.bin"), upload}});
  r = post_form(a.host.name, remote + "/upload", single);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.json(), (json{{"error", "This device is not accepting incoming files"}}));
  ASSERT_EQ(lab.local_call(b, "POST", "/api/settings", R"({"accept_incoming":true})").status, 200);
  r = post_form(a.host.name, remote + "/upload", single);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), (json{{"destination", b.device_id}, {"filename", "sent.bin"}, {"status", "uploaded"}}));
  const auto received = find_file(b.home / ("TSY_" + std::string(EMAIL)) / "Received", "sent.bin");
  ASSERT_TRUE(received) << "not in B's Received folder";
  EXPECT_TRUE(test::read_file(*received) == upload);

  // A folder tree into B's account-wide folder.
  r = post_form(a.host.name, remote + "/upload-folder",
                test::multipart_form({{"files[]", std::string("Photos/2024/a.jpg"), "jpg-a"},
                                      {"files[]", std::string("Photos/b.jpg"), "jpg-b"},
                                      {"folder_id", std::nullopt, "f-account"}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["files"], 2) << r.body;
  EXPECT_EQ(test::read_file(account / "Photos" / "2024" / "a.jpg"), "jpg-a");
  EXPECT_EQ(test::read_file(account / "Photos" / "b.jpg"), "jpg-b");

  // Deleting a file on B.
  r = lab.local_call(a, "DELETE", remote + "/files/gone.txt?folder_id=f-account&subpath=");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(fs::exists(account / "gone.txt"));
  r = lab.local_call(a, "DELETE", remote + "/files/gone.txt?folder_id=f-account&subpath=");
  EXPECT_EQ(r.status, 404) << r.body;
  EXPECT_EQ(r.json(), (json{{"error", "File not found on remote device"}}));
}

}  // namespace
