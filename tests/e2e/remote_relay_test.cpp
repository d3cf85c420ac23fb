// Two real nodes of one account, each in a network namespace of its own: node A's user browses node B's
// folders, saves B's files and folders through A (also over HTTP/2), sends files and a folder tree to B and
// deletes on B, all through A's /api/remote/ relays. Large uploads pass through A with bounded memory; one that
// is cut or that B refuses midway leaves nothing on B.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/mount.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "curl_http2.h"
#include "multipart_form.h"
#include "peer_lab.h"
#include "temp_home.h"
#include "util/encoding.h"
#include "util/sha256.h"
#include "zip_readback.h"

using namespace tessary;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* EMAIL = "ann@example.com";
constexpr auto SYNC_WAIT = test::PeerLab::SYNC_WAIT;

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

std::string sha256_of(std::string_view bytes) {
  util::Sha256 sha;
  sha.update(bytes.data(), bytes.size());
  return sha.hex();
}

std::string sha256_of_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  util::Sha256 sha;
  std::string block(1u << 20, '\0');
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    sha.update(block.data(), static_cast<std::size_t>(in.gcount()));
  }
  return sha.hex();
}

// A GET from inside `netns` with libcurl in the HTTP version `http` asks for (CURL_HTTP_VERSION_*).
struct CurlReply {
  long status = 0;
  long version = 0;
  std::string body;
};
CurlReply curl_get(const std::string& netns, const std::string& url, long http) {
  CurlReply out;
  test::run_in_netns(netns, [&] {
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, http);
    test::receive_http2_whole(curl);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t size, std::size_t n, void* user) {
          static_cast<std::string*>(user)->append(data, size * n);
          return size * n;
        });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
    if (curl_easy_perform(curl) == CURLE_OK) {
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
      curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &out.version);
    }
    curl_easy_cleanup(curl);
  });
  return out;
}

// A form with one file part of `size` made-up bytes, then text fields, sent from inside a node's namespace to
// its own loopback as a browser sends it: the whole length announced, the bytes made as they go out (never held
// whole). With `cut_at`, the connection is broken off once that many file bytes are out and `cut_when` holds.
struct StreamedForm {
  std::string part = "file";
  std::string filename;
  std::uint64_t size = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  std::optional<std::uint64_t> cut_at;
  std::function<bool()> cut_when = [] { return true; };
};

struct StreamedReply {
  long status = 0;  // 0: no reply
  std::string body;
  std::string sha256;  // of the file bytes sent
  json answer() const { return json::parse(body, nullptr, false); }
};

// The body of a StreamedForm, made as curl asks for it.
struct FormSource {
  const StreamedForm& form;
  const std::string &head, &tail;
  std::uint64_t sent = 0;  // of the whole body
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  util::Sha256 sha;

  static std::size_t read(char* buffer, std::size_t size, std::size_t n, void* user) {
    auto& s = *static_cast<FormSource*>(user);
    const std::uint64_t file_end = s.head.size() + s.form.size;
    if (s.sent < s.head.size()) {
      const std::size_t take = std::min<std::size_t>(size * n, s.head.size() - s.sent);
      std::memcpy(buffer, s.head.data() + s.sent, take);
      s.sent += take;
      return take;
    }
    if (s.sent < file_end) {
      const std::uint64_t done = s.sent - s.head.size();
      if (s.form.cut_at && done >= *s.form.cut_at) {
        for (int i = 0; i < 300 && !s.form.cut_when(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return CURL_READFUNC_ABORT;
      }
      std::size_t take = std::min<std::uint64_t>(size * n, file_end - s.sent) / 8 * 8;
      if (take == 0) take = static_cast<std::size_t>(file_end - s.sent);  // the last few bytes
      for (std::size_t i = 0; i < take; i += 8) {
        s.x ^= s.x << 13, s.x ^= s.x >> 7, s.x ^= s.x << 17;
        std::memcpy(buffer + i, &s.x, std::min<std::size_t>(8, take - i));
      }
      s.sha.update(buffer, take);
      s.sent += take;
      return take;
    }
    const std::size_t at = static_cast<std::size_t>(s.sent - file_end);
    const std::size_t take = std::min<std::size_t>(size * n, s.tail.size() - at);
    std::memcpy(buffer, s.tail.data() + at, take);
    s.sent += take;
    return take;
  }
};

StreamedReply post_streamed(const std::string& netns, const std::string& target, const StreamedForm& form) {
  const std::string boundary = test::TEST_BOUNDARY;
  const std::string head = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + form.part +
                           "\"; filename=\"" + form.filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  std::string tail;
  for (const auto& [name, value] : form.fields)
    tail += "\r\n--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value;
  tail += "\r\n--" + boundary + "--\r\n";

  FormSource source{form, head, tail};
  StreamedReply out;
  test::run_in_netns(netns, [&] {
    CURL* curl = curl_easy_init();
    const std::string url = "http://127.0.0.1:" + std::to_string(test::PeerLab::NODE_PORT) + target;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(head.size() + form.size + tail.size()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 600L);
    curl_slist* headers = curl_slist_append(nullptr, ("Content-Type: " + test::multipart_content_type()).c_str());
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, FormSource::read);
    curl_easy_setopt(curl, CURLOPT_READDATA, &source);
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t size, std::size_t n, void* user) {
          static_cast<std::string*>(user)->append(data, size * n);
          return size * n;
        });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
    curl_easy_perform(curl);  // a reply that comes before the whole body is out still counts
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
  });
  out.sha256 = source.sha.hex();
  return out;
}

// The part files in a node's spool folder (its "tmp"): all but the lock that marks the folder as the node's.
std::vector<fs::path> part_files(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file() && it->path().filename() != ".owner") out.push_back(it->path());
  return out;
}

std::string part_file_names(const fs::path& dir) {
  std::string out;
  for (const auto& f : part_files(dir)) out += f.filename().string() + " ";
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
  // The same file through A over HTTP/2, by prior knowledge and by upgrade: A relays B's body into its streams.
  for (const long version : {long(CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE), long(CURL_HTTP_VERSION_2_0)}) {
    SCOPED_TRACE(version);
    const auto h2 = curl_get(a.host.name,
                             "http://127.0.0.1:" + std::to_string(test::PeerLab::NODE_PORT) + remote +
                                 "/files/big.bin?folder_id=f-shared&subpath=",
                             version);
    EXPECT_EQ(h2.status, 200);
    EXPECT_EQ(h2.version, CURL_HTTP_VERSION_2_0);
    EXPECT_EQ(h2.body.size(), big.size());
    EXPECT_EQ(sha256_of(h2.body), sha256_of(big));
  }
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

// A and B of one account, B taking incoming files, A knowing B's address.
class RelayedUploads : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_NAMESPACES();
    a = &lab.add_node({.email = EMAIL});
    b = &lab.add_node({.email = EMAIL, .settings = {{"accept_incoming", true}}});
    remote = "/api/remote/" + util::percent_encode(b->device_id);
    received = b->home / ("TSY_" + std::string(EMAIL)) / "Received";
    ASSERT_TRUE(test::PeerLab::eventually([&] { return lab.local_call(*a, "GET", remote + "/folders").status == 200; },
                                          SYNC_WAIT));
  }
  test::PeerLab lab;
  test::PeerNode *a = nullptr, *b = nullptr;
  std::string remote;
  fs::path received;  // B's
};

// A large upload passes through A while it arrives, whole and with bounded memory; one that the browser breaks
// off midway leaves neither a file nor a part file on B (nor anything on A).
TEST_F(RelayedUploads, UploadsStreamThroughAndACutOneLeavesNothing) {
  const std::uint64_t size = 300u << 20;
  auto r = post_streamed(a->host.name, remote + "/upload",
                         {.filename = "large.bin", .size = size, .fields = {{"folder_id", "ignored-here"}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.answer(), (json{{"destination", b->device_id}, {"filename", "large.bin"}, {"status", "uploaded"}}));
  const auto stored = find_file(received, "large.bin");
  ASSERT_TRUE(stored) << "not in B's Received folder";
  EXPECT_EQ(fs::file_size(*stored), size);
  EXPECT_EQ(sha256_of_file(*stored), r.sha256);
#if !defined(__SANITIZE_ADDRESS__)  // resident memory means little under the address sanitizer
  const std::size_t peak = a->process->peak_resident_kib();
  EXPECT_GT(peak, 0u);
  EXPECT_LT(peak, 100u * 1024) << "A peaked at " << peak << " KiB relaying " << (size >> 20) << " MiB";
#endif
  EXPECT_EQ(part_file_names(a->data_dir() / "tmp"), "");

  // Cut once B has begun to write: B drops what it had.
  const fs::path b_spool = b->data_dir() / "tmp";
  const auto b_writes = [&] {
    for (const auto& f : part_files(b_spool)) {
      std::error_code ec;
      if (fs::file_size(f, ec) > 0) return true;
    }
    return false;
  };
  bool b_began = false;
  r = post_streamed(
      a->host.name, remote + "/upload",
      {.filename = "cut.bin", .size = 64u << 20, .cut_at = 8u << 20, .cut_when = [&] { return b_began = b_writes(); }});
  EXPECT_TRUE(b_began) << "B had not begun to write while the browser was still sending";
  EXPECT_TRUE(test::PeerLab::eventually([&] { return part_files(b_spool).empty(); }, 20s))
      << "left on B: " << part_file_names(b_spool);
  EXPECT_FALSE(find_file(received, "cut.bin"));
  EXPECT_EQ(part_file_names(a->data_dir() / "tmp"), "");
  // The relay still serves the next upload.
  r = post_streamed(a->host.name, remote + "/upload", {.filename = "after.bin", .size = 1u << 20});
  ASSERT_EQ(r.status, 200) << r.body;
  const auto after = find_file(received, "after.bin");
  ASSERT_TRUE(after);
  EXPECT_EQ(sha256_of_file(*after), r.sha256);
}

// B refuses an upload midway (its disk fills): A's user gets the refusal while the browser is still sending,
// and B keeps nothing.
TEST_F(RelayedUploads, APeerThatRefusesMidwayGivesTheUserTheRefusal) {
  // B's upload spool on a small file system of its own.
  const fs::path b_spool = b->data_dir() / "tmp";
  fs::create_directories(b_spool);
  if (::mount("tmpfs", b_spool.c_str(), "tmpfs", 0, "size=4m,mode=0700") != 0)
    GTEST_SKIP() << "cannot mount a small file system: " << std::strerror(errno);
  struct Unmount {
    fs::path path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{b_spool};

  auto r = post_streamed(a->host.name, remote + "/upload", {.filename = "full.bin", .size = 64u << 20});
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(r.answer(), (json{{"error", "Remote device rejected the upload"}}));
  r = post_streamed(a->host.name, remote + "/upload-folder",
                    {.part = "files[]", .filename = "tree/full.bin", .size = 64u << 20});
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(r.answer(), (json{{"error", "Remote device rejected the folder upload"}}));
  EXPECT_TRUE(test::PeerLab::eventually([&] { return part_files(b_spool).empty(); }, 20s));
  EXPECT_FALSE(find_file(received, "full.bin"));
}

}  // namespace
