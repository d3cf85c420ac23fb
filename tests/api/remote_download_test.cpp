// Remote downloads: the folder lookup and the pairs it adds, name encodings, the answers, and the relayed body,
// also through a real server where a peer that breaks off must never look like a whole file.

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>

#include "app/routes.h"
#include "raw_http.h"
#include "remote/relay.h"
#include "remote_fixture.h"
#include "server/http_server.h"
#include "util/http_client.h"

using namespace tessary;
using namespace std::chrono_literals;
using nlohmann::json;
using test::QueryList;

namespace {

// Checks downloads of files and zipped folders from a fake peer, first by calling the router
// directly and then through a real server on a loopback port. A download with a folder_id first
// asks the peer for its folder list, turns the matching entry into extra query pairs, and then
// requests the content. The reply's body is a stream that pulls from the peer as it is written, so
// its status is fixed before a break in the transfer can be noticed. That is why the tests check
// the result of the write, or of the whole HTTP transfer, as well as the status.
class RemoteDownload : public test::RemoteRelayFixture {
 protected:
  // The name must already be percent-encoded, since it is pasted into the path unchanged. An empty
  // query leaves out the question mark as well.
  std::string file_url(const std::string& encoded_name, const std::string& query = "") {
    return "/api/remote/" + std::string(test::PEER_ID) + "/files/" + encoded_name + (query.empty() ? "" : "?" + query);
  }
  std::string folder_url(const std::string& encoded_name, const std::string& query = "") {
    return "/api/remote/" + std::string(test::PEER_ID) + "/folders/" + encoded_name + "/download" +
           (query.empty() ? "" : "?" + query);
  }
  // Wraps the folders in the object the lookup expects. A later call replaces the answer for the
  // same path.
  void peer_folders(const json& shared_folders, int status = 200) {
    peer.answer("GET", "/api/folders", status, json{{"shared_folders", shared_folders}}.dump());
  }
};

// The lookup runs whenever folder_id is present, even if empty, and its result only adds pairs. A
// path that is a string becomes folder, and a type of public or account_wide adds public=true. The
// folder_id itself is sent on in any case, so the peer still gets it when the folder is not in its
// list.
TEST_F(RemoteDownload, FolderLookupDecidesTheFolderAndPublicPairs) {
  // The two facts are read independently: a path of 7 gives no folder pair but its public type
  // still counts, and an entry without permissions still supplies its path.
  peer_folders({{"f-shared", {{"path", "/srv/shared"}, {"permissions", {{"type", "shared"}}}}},
                {"f-public", {{"path", "/srv/public"}, {"permissions", {{"type", "public"}}}}},
                {"f-account", {{"path", "/srv/account"}, {"permissions", {{"type", "account_wide"}}}}},
                {"f-path-number", {{"path", 7}, {"permissions", {{"type", "public"}}}}},
                {"f-no-permissions", {{"path", "/srv/none"}}}});
  peer.answer("GET", "/api/files/a.txt", 200, "abc", "text/plain");
  peer.answer("GET", "/api/folders/docs/download", 200, "PK", "application/zip");
  struct Case {
    std::string query;
    // Whether the peer must have been asked for its folder list before the download.
    bool lookup;
    QueryList own;
  };
  const std::vector<Case> cases = {
      {"subpath=x&password=pw", false, {{"subpath", "x"}, {"password", "pw"}}},
      {"", false, {}},
      {"folder_id=f-shared&subpath=", true, {{"folder", "/srv/shared"}, {"folder_id", "f-shared"}, {"subpath", ""}}},
      {"folder_id=f-public", true, {{"folder", "/srv/public"}, {"public", "true"}, {"folder_id", "f-public"}}},
      {"folder_id=f-account&password=",
       true,
       {{"folder", "/srv/account"}, {"public", "true"}, {"folder_id", "f-account"}, {"password", ""}}},
      {"folder_id=f-path-number", true, {{"public", "true"}, {"folder_id", "f-path-number"}}},
      {"folder_id=f-no-permissions", true, {{"folder", "/srv/none"}, {"folder_id", "f-no-permissions"}}},
      {"folder_id=hidden", true, {{"folder_id", "hidden"}}},
      {"folder_id=", true, {{"folder_id", ""}}},
  };
  // Both routes share the lookup, so the same table has to hold for each.
  for (const bool folder_route : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE((folder_route ? "folder " : "file ") + c.query);
      // Drops the recorded requests but keeps the scripted answers, so the counts below belong to
      // this row alone.
      peer.clear();
      const auto r = get(folder_route ? folder_url("docs", c.query) : file_url("a.txt", c.query));
      ASSERT_EQ(r.status, 200) << test::body_of(r);
      EXPECT_EQ(test::body_of(r), folder_route ? "PK" : "abc");
      const auto lookups = peer.requests_to("GET", "/api/folders");
      ASSERT_EQ(lookups.size(), c.lookup ? 1u : 0u);
      if (c.lookup) {
        expect_peer_pairs(lookups[0]);
        // The lookup sends only the common pairs; the folder_id and the password are kept for the
        // download request.
        EXPECT_EQ(lookups[0].query.size(), 2u);
      }
      const auto sent = peer.requests_to("GET", folder_route ? "/api/folders/docs/download" : "/api/files/a.txt");
      ASSERT_EQ(sent.size(), 1u);
      expect_peer_pairs(sent[0]);
      EXPECT_EQ(sent[0].own_pairs(), c.own);
    }
  }
  // Each peer request got a token of its own.
  EXPECT_GE(stub.requests_to("POST", "/api/access/token").size(), 2u * cases.size());
}

// The lookup is a help and not a gate: when it yields nothing usable, the download goes out with
// the folder_id alone and the peer decides.
TEST_F(RemoteDownload, AFailedLookupDoesNotStopTheDownload) {
  peer.answer("GET", "/api/files/a.txt", 200, "abc", "text/plain");
  // The rows are a refusal, a body that is not JSON, a list where an object is expected, and an
  // error status with a usable body. Only the last one adds pairs.
  for (const auto& [status, body] : std::vector<std::pair<int, std::string>>{
           {401, R"({"error":"Access token required to reach this device remotely"})"},
           {200, "not json"},
           {200, R"({"shared_folders":["f1"]})"},
           {500, R"({"shared_folders":{"f1":{"path":"/p","permissions":{"type":"public"}}}})"}}) {
    SCOPED_TRACE(body);
    peer.clear();
    peer.answer("GET", "/api/folders", status, body);
    const auto r = get(file_url("a.txt", "folder_id=f1"));
    ASSERT_EQ(r.status, 200);
    const auto sent = peer.requests_to("GET", "/api/files/a.txt");
    ASSERT_EQ(sent.size(), 1u);
    // The lookup reads the body whatever the status.
    const QueryList want = status == 500 ? QueryList{{"folder", "/p"}, {"public", "true"}, {"folder_id", "f1"}}
                                         : QueryList{{"folder_id", "f1"}};
    EXPECT_EQ(sent[0].own_pairs(), want);
  }
}

// One name takes three forms: encoded in the local path, decoded inside the relay, and encoded
// again as a single segment for the peer. The attachment header gets the decoded name without
// quotes and control characters.
TEST_F(RemoteDownload, NamesTravelAsOneSegmentAndNameTheAttachment) {
  struct Case {
    std::string local;        // as the UI writes it in the path
    std::string name;         // the name the peer must decode
    std::string disposition;  // the attachment header
  };
  // Dropping the quote keeps the name from ending the quoted value early, and dropping CR and LF
  // keeps it from starting a header line of its own. A slash is left in place, as sub/x.txt shows.
  const std::vector<Case> cases = {
      {"my%20file.txt", "my file.txt", R"(attachment; filename="my file.txt")"},
      {"a%23b%3Fc", "a#b?c", R"(attachment; filename="a#b?c")"},
      {"50%25", "50%", R"(attachment; filename="50%")"},
      {"sub%2Fx.txt", "sub/x.txt", R"(attachment; filename="sub/x.txt")"},
      {"say%20%22hi%22.txt", "say \"hi\".txt", R"(attachment; filename="say hi.txt")"},
      {"line%0D%0ASet-Cookie%3A%20x", "line\r\nSet-Cookie: x", R"(attachment; filename="lineSet-Cookie: x")"},
      {"tab%09%7F.txt", "tab\t\x7f.txt", R"(attachment; filename="tab.txt")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local);
    peer.clear();
    // The fake peer is scripted with the decoded name, so an answer is found only if the relay's
    // encoding decodes back to exactly that name.
    peer.answer("GET", "/api/files/" + c.name, 200, "file:" + c.name, "text/plain");
    peer.answer("GET", "/api/folders/" + c.name + "/download", 200, "zip:" + c.name, "text/plain");

    auto r = get(file_url(c.local));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(test::body_of(r), "file:" + c.name);
    // The peer said text/plain, so this type is set by the relay.
    EXPECT_EQ(r.headers.get("content-type"), "application/octet-stream");
    EXPECT_EQ(r.headers.get("content-disposition"), c.disposition);

    r = get(folder_url(c.local));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(test::body_of(r), "zip:" + c.name);
    EXPECT_EQ(r.headers.get("content-type"), "application/zip");
    // Takes off the closing quote, then adds the suffix and the quote again, so filename="50%"
    // becomes filename="50%.zip".
    const std::string zip_disposition = c.disposition.substr(0, c.disposition.size() - 1) + ".zip\"";
    EXPECT_EQ(r.headers.get("content-disposition"), zip_disposition);

    const auto sent = peer.requests();
    // Without a folder_id there is no lookup, which leaves just the file request followed by the
    // folder request.
    ASSERT_EQ(sent.size(), 2u);
    // The decoded name cannot show how it travelled, so the raw target is compared, cut at the
    // question mark where the query pairs begin.
    EXPECT_EQ(sent[0].target.substr(0, sent[0].target.find('?')), "/api/files/" + remote::encode_path_segment(c.name));
    EXPECT_EQ(sent[1].target.substr(0, sent[1].target.find('?')),
              "/api/folders/" + remote::encode_path_segment(c.name) + "/download");
    // None of the peer's own headers come along.
    EXPECT_FALSE(r.headers.has("content-length"));
  }
  // Names that would be read as steps in the path never leave this device.
  peer.clear();
  // The encoded spellings are refused as well, so the check works on the decoded name.
  for (const char* name : {".", "..", "%2E", "%2E%2E"}) {
    SCOPED_TRACE(name);
    auto r = get(file_url(name));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json_of(r), (json{{"error", "Invalid filename"}}));
    r = get(folder_url(name));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json_of(r), (json{{"error", "Invalid folder name"}}));
  }
  EXPECT_TRUE(peer.requests().empty());
}

// Whatever the reason for the refusal, the caller gets the same 404 and none of the peer's text.
// The 302 is in the list because a redirect is not followed but counted as a failure.
TEST_F(RemoteDownload, PeerRefusalsBecomeNotFound) {
  for (const int status : {401, 403, 404, 400, 500, 302}) {
    SCOPED_TRACE(status);
    peer.answer("GET", "/api/files/a.txt", status, R"({"error":"Password required for this folder"})");
    peer.answer("GET", "/api/folders/docs/download", status, R"({"error":"Download permission denied"})");
    auto r = get(file_url("a.txt", "folder_id=f1"));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(json_of(r), (json{{"error", "File not found on remote device"}}));
    r = get(folder_url("docs", "folder_id=f1"));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(json_of(r), (json{{"error", "Folder not found on remote device"}}));
  }
  // Any 2xx is the file, even an empty one.
  for (const int status : {200, 203}) {
    peer.answer("GET", "/api/files/empty", status, "", "application/octet-stream");
    const auto r = get(file_url("empty"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(test::body_of(r), "");
  }
}

// A peer that breaks off after 1 MB: one that announced 10 MB, and one sending chunks.
void serve_cut_body(httplib::Response& res, bool chunked) {
  // The announced size is 10 MiB and the size sent is 1 MiB, so a cut in the first form leaves
  // nine tenths of the promised body missing.
  constexpr std::size_t ANNOUNCED = 10u << 20, SENT = 1u << 20;
  // The server calls this after the function has returned, so it must not refer to locals that are
  // gone by then; the two sizes are compile-time constants. Sixteen pieces of 64 KiB make exactly
  // 1 MiB, and the call after them returns false, which ends the connection without a proper end
  // of body.
  const auto provider = [](std::size_t offset, httplib::DataSink& sink) {
    if (offset >= SENT) return false;  // breaks off
    const std::string chunk(64 * 1024, 'x');
    return sink.write(chunk.data(), chunk.size());
  };
  if (chunked)
    res.set_chunked_content_provider("application/octet-stream", provider);
  else
    res.set_content_provider(
        ANNOUNCED, "application/octet-stream",
        [provider](std::size_t offset, std::size_t, httplib::DataSink& sink) { return provider(offset, sink); });
}

// Each cut body is served under both the file and the folder path, so one name can be used to test
// either route.
void serve_cut_bodies(test::FakePeer& peer) {
  for (const bool chunked : {false, true}) {
    const std::string name = chunked ? "cut-chunked.bin" : "cut-announced.bin";
    // The flag is captured by value, because the handler runs long after this pass of the loop has
    // ended.
    peer.handle("GET", "/api/files/" + name,
                [chunked](const httplib::Request&, httplib::Response& res) { serve_cut_body(res, chunked); });
    peer.handle("GET", "/api/folders/" + name + "/download",
                [chunked](const httplib::Request&, httplib::Response& res) { serve_cut_body(res, chunked); });
  }
}

TEST_F(RemoteDownload, APeerThatBreaksOffFailsTheRelayedBody) {
  serve_cut_bodies(peer);
  for (const std::string name : {"cut-announced.bin", "cut-chunked.bin"}) {
    for (const auto& url : {file_url(name), folder_url(name)}) {
      SCOPED_TRACE(url);
      const auto r = get(url);
      ASSERT_EQ(r.status, 200);  // the peer's status came before the cut
      // A missing stream has to stop the test here, since the lines below dereference it.
      ASSERT_TRUE(r.stream);
      // The announced length frames the reply (a cut is a short body); without one it is chunked.
      EXPECT_EQ(r.stream->length, name == "cut-announced.bin" ? std::optional<std::uint64_t>(10u << 20) : std::nullopt);
      std::size_t got = 0;
      // The callback accepts each piece, so a false result can only come from the peer's side
      // breaking off.
      EXPECT_FALSE(r.stream->write([&](std::string_view chunk) {
        got += chunk.size();
        return true;
      }));
      // What arrived before the cut is still handed on in full; the failure is reported by the
      // return value and not by holding bytes back.
      EXPECT_EQ(got, 1u << 20);
    }
  }
}

TEST_F(RemoteDownload, BytesPassThroughBeforeThePeerHasFinished) {
  // The peer sends a first piece and then waits until the relay's caller has seen it: a relay that buffered
  // the whole body would never hand it over.
  std::mutex lock;
  // The peer's handler and this test run on different threads. The mutex guards the flag, and the
  // condition variable wakes the handler as soon as the flag is set.
  std::condition_variable changed;
  bool caller_saw_bytes = false;
  peer.handle("GET", "/api/files/slow.bin", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [&](std::size_t offset, httplib::DataSink& sink) {
      // The first call must return without waiting, since the flag can only be set once these
      // bytes have reached the caller.
      if (offset == 0) return sink.write("first-", 6);
      std::unique_lock guard(lock);
      // The time limit keeps a relay that buffers from hanging the test: after 20 seconds the peer
      // sends "late!!" instead, and the comparison of the body fails.
      changed.wait_for(guard, 20s, [&] { return caller_saw_bytes; });
      sink.write(caller_saw_bytes ? "second" : "late!!", 6);
      // Marks the proper end of the chunked body; without it the provider would be called again
      // for more data.
      sink.done();
      return true;
    });
  });
  const auto r = get(file_url("slow.bin"));
  ASSERT_EQ(r.status, 200);
  std::string body;
  EXPECT_TRUE(r.stream->write([&](std::string_view chunk) {
    body.append(chunk);
    std::lock_guard guard(lock);
    caller_saw_bytes = true;
    changed.notify_all();
    return true;
  }));
  EXPECT_EQ(body, "first-second");
}

// The callback's false has to stop the stream's write, which then reports failure although the
// peer did nothing wrong.
TEST_F(RemoteDownload, ACallerThatGoesAwayEndsThePeerTransfer) {
  peer.handle("GET", "/api/files/big.bin", [](const httplib::Request&, httplib::Response& res) {
    // The body of 64 MiB is far larger than what the caller takes, so reading it to the end would
    // be plain from the count.
    res.set_content_provider(64u << 20, "application/octet-stream",
                             [](std::size_t, std::size_t, httplib::DataSink& sink) {
                               const std::string chunk(256 * 1024, 'y');
                               return sink.write(chunk.data(), chunk.size());
                             });
  });
  const auto r = get(file_url("big.bin"));
  ASSERT_EQ(r.status, 200);
  std::size_t got = 0;
  EXPECT_FALSE(r.stream->write([&](std::string_view chunk) {
    got += chunk.size();
    // The count is raised before the test, so the piece that reaches 2 MiB is the last one
    // accepted.
    return got < (2u << 20);  // the caller leaves after about 2 MiB
  }));
  // The limit sits well above 2 MiB because the size of the last piece is not fixed.
  EXPECT_LT(got, 8u << 20);
}

// The node's own server on a loopback port, serving this fixture's router.
class ServedNode {
 public:
  // Port 0 lets the system pick a free port. Serving blocks, so it gets its own thread, which is
  // started only after a successful bind; check ok() before using port().
  explicit ServedNode(std::shared_ptr<server::Router> router) : server_(std::move(router)) {
    ok_ = server_.bind("127.0.0.1:0").ok();
    if (ok_) thread_ = std::thread([this] { server_.serve(); });
  }
  // The stop must come before the join, because the thread returns only when serving ends. A
  // thread that is still joinable when destroyed would end the program, and one that never started
  // must not be joined.
  ~ServedNode() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return ok_; }
  std::uint16_t port() const { return server_.port(); }

 private:
  server::HttpServer server_;
  std::thread thread_;
  bool ok_ = false;
};

// A real client must be able to tell a cut body from a whole one, and the save operation depends
// on that difference to avoid keeping a partial file.
TEST_F(RemoteDownload, ThroughTheServerACutBodyIsAFailedTransferAndSaveStoresNothing) {
  serve_cut_bodies(peer);
  peer.handle("GET", "/api/files/whole.bin", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(3u << 20, 'w'), "application/octet-stream");
  });
  const auto downloads = home.path() / "dl";
  std::filesystem::create_directories(downloads);
  {
    std::filesystem::create_directories(config::data_dir());
    // The inner block closes the stream, so the settings are on disk before the node is asked to
    // save anything.
    std::ofstream settings(config::data_dir() / "desktop_settings.json");
    settings << json{{"download_dir", downloads.string()}}.dump();
  }

  // The web root is a path that is never created, as only API routes are called here.
  ServedNode node(std::shared_ptr<server::Router>(app::build_router(home.path() / "no-web-root")));
  ASSERT_TRUE(node.ok());
  const std::string base = "http://127.0.0.1:" + std::to_string(node.port());

  for (const std::string name : {"cut-announced.bin", "cut-chunked.bin"}) {
    SCOPED_TRACE(name);
    // A client of the relay sees the transfer fail, not a short file.
    util::HttpRequest fetch;
    fetch.url = base + file_url(name);
    fetch.timeout = 60s;
    std::size_t got = 0;
    fetch.on_body = [&](std::string_view chunk) {
      got += chunk.size();
      return true;
    };
    const auto cut = util::http_request(fetch);
    EXPECT_FALSE(cut.ok());
    // An upper limit is enough, since the client may report the failure before it has handed over
    // all the bytes that were sent.
    EXPECT_LE(got, 1u << 20);

    // The save operation fetches the relay over loopback: a cut leaves nothing behind.
    util::HttpRequest save;
    save.method = "POST";
    save.url = base + "/api/save";
    save.timeout = 60s;
    save.headers = {{"Content-Type", "application/json"}};
    // The url is a path on this node and not a full address; the node fetches it from itself.
    save.body = json{{"url", file_url(name)}, {"filename", name}}.dump();
    const auto saved = util::http_request(save);
    // The call to save completes as an HTTP exchange, and the failed fetch inside it shows up as
    // status 502.
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(saved->status, 502) << saved->body;
    // An empty folder rules out a partial file under any name, including a temporary one.
    EXPECT_TRUE(std::filesystem::is_empty(downloads));
  }

  // A whole file is stored.
  util::HttpRequest save;
  save.method = "POST";
  save.url = base + "/api/save";
  save.timeout = 60s;
  save.headers = {{"Content-Type", "application/json"}};
  save.body = json{{"url", file_url("whole.bin")}, {"filename", "whole.bin"}}.dump();
  const auto saved = util::http_request(save);
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(saved->status, 200) << saved->body;
  // The size is checked on disk, so the 200 alone is not taken as proof that the 3 MiB were
  // stored.
  EXPECT_EQ(std::filesystem::file_size(downloads / "whole.bin"), 3u << 20);

  // The save's own fetch runs with this device's standing: it may not fetch the account token or itself,
  // however the path is spelled.
  for (const std::string target : {"/api/auth/get-token", "/API/Auth/get-token", "/api/files/../auth/get-token",
                                   "/%61pi/%61uth/get-token", "//api//save", "/api/./save?x=1", "/api%2Fauth/x"}) {
    SCOPED_TRACE(target);
    // Only the body changes; method, address and headers carry over from the save above.
    save.body = json{{"url", target}, {"filename", "token.txt"}}.dump();
    const auto refused = util::http_request(save);
    ASSERT_TRUE(refused.ok()) << refused.error();
    EXPECT_EQ(refused->status, 403) << refused->body;
    EXPECT_EQ(json::parse(refused->body)["error"], "That address cannot be saved");
  }
  EXPECT_FALSE(std::filesystem::exists(downloads / "token.txt"));
}

// Through the node's own server a relayed body moves from the peer's connection to the caller's: a large body
// arrives byte for byte under the peer's length, an empty one as empty, one the peer cuts short fails, and
// refusals are answered as before.
TEST_F(RemoteDownload, ThroughTheServerRelayedBodiesArriveWholeCutOnesFailAndRefusalsStayTheSame) {
  // 96 MiB plus 12345 bytes is 100675641, which is no multiple of the usual buffer sizes, so the
  // last piece is a partial one and must not be lost or padded.
  constexpr std::uint64_t SIZE = (96u << 20) + 12345;
  peer.serve_sized("/api/files/large.bin", SIZE);
  // Registered without a name of its own in the body: the zip type and the docs.zip filename
  // expected below come from the relay.
  peer.serve_sized("/api/folders/docs/download", 5u << 20);
  peer.serve_sized("/api/files/cut-deep.bin", SIZE, 40u << 20);
  peer.answer("GET", "/api/files/empty.bin", 200, "", "application/octet-stream");
  peer.answer("GET", "/api/files/locked.bin", 401, R"({"error":"Password required for this folder"})");
  peer.answer("GET", "/api/folders/locked/download", 403, R"({"error":"Download permission denied"})");
  ServedNode node(std::shared_ptr<server::Router>(app::build_router(home.path() / "no-web-root")));
  ASSERT_TRUE(node.ok());
  const std::string base = "http://127.0.0.1:" + std::to_string(node.port());

  struct Row {
    std::string url;
    std::uint64_t size;
    std::string type, disposition;
  };
  for (const auto& row : std::vector<Row>{
           {file_url("large.bin"), SIZE, "application/octet-stream", R"(attachment; filename="large.bin")"},
           {folder_url("docs"), 5u << 20, "application/zip", R"(attachment; filename="docs.zip")"},
           {file_url("empty.bin"), 0, "application/octet-stream", R"(attachment; filename="empty.bin")"}}) {
    SCOPED_TRACE(row.url);
    util::HttpRequest fetch;
    fetch.url = base + row.url;
    fetch.timeout = 120s;
    std::uint64_t got = 0;
    bool same = true;
    fetch.on_body = [&](std::string_view chunk) {
      // The piece is compared with the bytes expected at offset got, so this must run before got
      // moves on. The flag keeps a mismatch to one failure at the end instead of one for each
      // piece.
      same = same && chunk == test::peer_body_bytes(got, chunk.size());
      got += chunk.size();
      return true;
    };
    const auto r = util::http_request(fetch);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, 200);
    // An empty file must announce 0 explicitly, which lets the client tell an empty body from a
    // missing length.
    EXPECT_EQ(r->header("content-length"), std::to_string(row.size));
    EXPECT_EQ(r->header("content-type"), row.type);
    EXPECT_EQ(r->header("content-disposition"), row.disposition);
    EXPECT_EQ(got, row.size);
    EXPECT_TRUE(same) << "the relayed body differs from the peer's";
  }
  // The peer answered 401 and 403, and both come back as 404 with the text of the route.
  for (const auto& [url, text] :
       std::vector<std::pair<std::string, std::string>>{{file_url("locked.bin"), "File not found on remote device"},
                                                        {folder_url("locked"), "Folder not found on remote device"}}) {
    util::HttpRequest fetch;
    fetch.url = base + url;
    const auto r = util::http_request(fetch);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, 404);
    // Compared as raw text, so the exact serialized form of the error counts here and not just its
    // content.
    EXPECT_EQ(r->body, (json{{"error", text}}.dump()));
  }
}

// A caller that leaves in the middle of a relayed body ends the peer's transfer too: the node closes the peer's
// connection instead of draining it.
TEST_F(RemoteDownload, ThroughTheServerACallerThatLeavesClosesThePeerConnection) {
  // 64 GiB cannot finish within the test, so the transfer ends only if someone ends it. The
  // returned progress object lets the test watch the peer while it is sending.
  const auto progress = peer.serve_sized("/api/files/huge.bin", 64ull << 30);
  ServedNode node(std::shared_ptr<server::Router>(app::build_router(home.path() / "no-web-root")));
  ASSERT_TRUE(node.ok());
  // A bare socket lets the test hang up in the middle of a body at a moment of its choosing.
  const int fd = test::raw_connect(node.port());
  ASSERT_GE(fd, 0);
  test::raw_send(
      fd, "GET " + file_url("huge.bin") + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(node.port()) + "\r\n\r\n");
  // Waiting for more than 4 MiB, headers included, makes sure the body is really flowing before
  // the connection is closed.
  const std::string first = test::raw_receive_until(fd, [](const std::string& s) { return s.size() > (4u << 20); });
  ASSERT_TRUE(first.starts_with("HTTP/1.1 200")) << first.substr(0, 200);
  ::close(fd);
  // The close takes time to travel through the node to the peer, so this polls for up to 500 times
  // 20 ms, about 10 seconds, and stops early once the peer notices.
  for (int i = 0; i < 500 && !progress->refused; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(progress->refused) << "the peer was still sending after " << progress->sent << " bytes";
  // Data already in buffers may still go out after the hang-up, so the limit is a generous 1 GiB,
  // yet far below the 64 GiB that draining would take.
  EXPECT_LT(progress->sent, 1ull << 30);
}

}  // namespace
