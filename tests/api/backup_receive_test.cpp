// The routes through which other devices deliver backups: who may call them, the form of each delivery, what is
// stored where, and what each refusal says.

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "access/callers.h"
#include "auth_fixture.h"
#include "backup/arrival_check.h"
#include "backup/received.h"
#include "config/data_folders.h"
#include "config/settings.h"
#include "multipart_form.h"
#include "util/encoding.h"
#include "zip_build.h"
#include "zip_readback.h"

namespace fs = std::filesystem;
using namespace tessary;
using nlohmann::json;
using test::FormField;

namespace {

// Sends requests to the backup routes in-process and judges each delivery from three sides: the
// reply's status and JSON, what can be read back from the archive or folder, and whether temp
// files remain. The fixture installs a token check before each test and removes it after, and its
// helpers turn metadata and content into the multipart or raw bodies the routes expect. Most
// requests go through the fixture's own call helper. The broken-connection cases build a request,
// swap in a body source that fails, and hand it straight to the router.
const std::string TOKEN = "peer-token";

// Counts only the direct entries of the data folder's tmp directory. Tests compare it with zero
// after stored, refused and broken deliveries alike, so any path that forgets its temporary file
// shows up here.
std::size_t temp_file_count() {
  std::size_t n = 0;
  // With an error code the iterator's constructor doesn't throw: a directory that can't be opened
  // gives the end iterator, so a tmp folder that was never made counts as 0.
  std::error_code ec;
  for (auto it = fs::directory_iterator(config::data_dir() / "tmp", ec); it != fs::directory_iterator(); ++it) ++n;
  return n;
}

// A body whose connection breaks after `data`.
class BrokenBody : public server::BodySource {
 public:
  explicit BrokenBody(std::string data) : data_(std::move(data)) {}
  // Hands over everything in one sink call, ignores whether the sink wants more, and then fails
  // every time. The reader has therefore seen real bytes before the error, which a body that is
  // merely short can't imitate.
  Result<void> read(const std::function<bool(std::string_view)>& sink) override {
    consumed_ = true;
    sink(data_);
    return error("connection reset");
  }
  bool consumed() const override { return consumed_; }

 private:
  std::string data_;
  bool consumed_ = false;
};

// Fixture for all the tests here. Its defaults are a loopback peer, source "laptop" and folder
// "Docs", so a test spells out only what differs from those.
class BackupRoutes : public test::AuthFixture {
 protected:
  void SetUp() override {
    // Accepts exactly TOKEN. The verifier is set through a free function and not on the fixture
    // object, so TearDown has to put an empty one back or the next test would inherit it.
    access::set_capability_verifier([](const std::string& t) { return t == TOKEN; });
  }
  void TearDown() override { access::set_capability_verifier({}); }

  fs::path archive(const std::string& source = "laptop", const std::string& folder = "Docs") {
    return backup::received_archive_path(source, folder);
  }
  fs::path folder(const std::string& source = "laptop", const std::string& folder = "Docs") {
    return backup::received_folder_path(source, folder);
  }

  // Builds the zip as a real file, reads its bytes and deletes it. The scratch file goes in the
  // system temp directory under a random name, so it neither collides with another run nor gets
  // counted by temp_file_count. EXPECT is used because ASSERT returns void and wouldn't compile in
  // a function that returns a string.
  static std::string zip_bytes(const std::vector<test::ZipBuildEntry>& entries) {
    const fs::path scratch = fs::temp_directory_path() / ("tessary-delta-" + util::random_hex(8) + ".zip");
    EXPECT_TRUE(test::build_zip(scratch, entries));
    std::string bytes = test::read_file(scratch);
    fs::remove(scratch);
    return bytes;
  }

  server::HttpResponse post_form(const std::string& target, const std::vector<FormField>& fields,
                                 const std::string& peer = "127.0.0.1",
                                 std::vector<std::pair<std::string, std::string>> headers = {}) {
    // The extra headers are appended to the ones the form helper has already set, so the multipart
    // content type stays in place.
    test::Call c = test::post_form(target, fields, peer);
    for (auto& h : headers) c.headers.push_back(std::move(h));
    return call(c);
  }

  // Sends meta before delta. A test that needs the other order, a missing part or a repeated one
  // builds its fields itself and calls post_form.
  server::HttpResponse receive(const json& meta, const std::vector<test::ZipBuildEntry>& entries,
                               const std::string& peer = "127.0.0.1") {
    return post_form("/api/backups/receive",
                     {{"meta", std::nullopt, meta.dump()}, {"delta", "delta.zip", zip_bytes(entries)}}, peer);
  }

  // The body is the file's raw content with no multipart framing, so the metadata has to travel in
  // a header. Passing nullopt leaves the header out altogether, which is a different case from
  // sending an empty one.
  server::HttpResponse receive_file(const std::optional<std::string>& header, const std::string& body,
                                    const std::string& peer = "127.0.0.1") {
    test::Call c;
    c.method = "POST";
    c.target = "/api/backups/receive-file";
    c.peer = peer;
    if (header) c.headers.emplace_back("x-tsy-meta", *header);
    c.body = body;
    return call(c);
  }
  static std::string meta_header(const json& meta) { return util::base64_encode(meta.dump()); }
};

}  // namespace

TEST_F(BackupRoutes, SwitchedOffRefusesEveryCallerBeforeAnythingElse) {
  ASSERT_TRUE(config::set_accept_backups(false).ok());
  const json refused = {{"error", "This device isn't accepting backups"}};
  for (const std::string peer : {"127.0.0.1", test::REMOTE_PEER}) {
    SCOPED_TRACE(peer);
    // Carries a valid token, so the refusal shows that the switch outranks authorization as well
    // as the loopback exemption.
    auto r = get("/api/backups/where?source=a&folder=b", peer, {{"Authorization", "Bearer " + TOKEN}});
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(json_of(r), refused);
    r = get("/api/backups/list?source=a&folder=b", peer);
    EXPECT_EQ(json_of(r), refused);
    r = receive({{"source_name", "a"}}, {{"a.txt", "a"}}, peer);
    EXPECT_EQ(json_of(r), refused);
    r = post_form("/api/backups/receive-files", {{"meta", std::nullopt, "{}"}}, peer);
    EXPECT_EQ(json_of(r), refused);
    r = receive_file(meta_header({{"rel", "a.txt"}}), "a", peer);
    EXPECT_EQ(json_of(r), refused);
  }
  // The delivery above named source "a" and no folder, and a missing folder name falls back to
  // "folder", so this is where it would have landed.
  EXPECT_FALSE(fs::exists(archive("a", "folder")));
  // The query and the multipart type are read first, switched off or not.
  EXPECT_EQ(get("/api/backups/where?compress=yes").status, 400);
  test::Call c;
  c.method = "POST";
  c.target = "/api/backups/receive";
  c.headers = {{"Content-Type", "text/plain"}};
  EXPECT_EQ(call(c).status, 400);

  // The same route answering once the switch is on again shows that the 403s came from the
  // setting. It also needs neither source nor folder.
  ASSERT_TRUE(config::set_accept_backups(true).ok());
  EXPECT_EQ(get("/api/backups/where").status, 200);
}

TEST_F(BackupRoutes, CallersFromElsewhereNeedATokenAndAreRefusedWithTheRoutesOwnWords) {
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"/api/backups/where", "Access token required"},
      {"/api/backups/list?source=a&folder=b", "Access token required to reach this device"},
  };
  for (const auto& [target, text] : routes) {
    SCOPED_TRACE(target);
    // The second peer is loopback written as an IPv4-mapped IPv6 address. It gets no exemption and
    // is refused like a remote one.
    for (const std::string peer : {test::REMOTE_PEER, "::ffff:127.0.0.1"}) {
      auto r = get(target, peer, {{"Host", "192.168.1.50:8080"}});
      EXPECT_EQ(r.status, 403);
      // The extra parentheses are needed: the preprocessor would otherwise split the macro's
      // arguments at the comma inside the braces.
      EXPECT_EQ(json_of(r), (json{{"error", text}}));
    }
    EXPECT_EQ(get(target, test::REMOTE_PEER, {{"Authorization", "Bearer " + TOKEN}}).status, 200);
    // The token may also come as the cap query parameter. It is joined with "?" for the where
    // target and with "&" for the list target, which already has a query.
    EXPECT_EQ(
        get(target + std::string(target.find('?') == std::string::npos ? "?" : "&") + "cap=" + TOKEN, test::REMOTE_PEER)
            .status,
        200);
    EXPECT_EQ(get(target, "127.0.0.5").status, 200);
  }
  auto r = receive({{"source_name", "laptop"}}, {{"a.txt", "a"}}, test::REMOTE_PEER);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(json_of(r), (json{{"error", "Access token required to back up to this device"}}));
  EXPECT_FALSE(fs::exists(archive("laptop", "folder")));
  r = receive_file(meta_header({{"rel", "a.txt"}}), "a", test::REMOTE_PEER);
  EXPECT_EQ(json_of(r), (json{{"error", "Access token required to back up to this device"}}));
}

TEST_F(BackupRoutes, WhereNamesThePlaceWithoutMakingIt) {
  // Without compress the answer is the archive, and only compress=false gives the folder. An empty
  // source or ".." becomes "device". Names are cleaned after percent-decoding: "my%20pc" decodes
  // to "my pc" and becomes "my_pc", and "a%2Fb" decodes to "a/b" and becomes "a_b", so a slash in
  // a name can't add a directory level.
  const std::vector<std::pair<std::string, fs::path>> cases = {
      {"", archive("device", "folder")},
      {"?source=laptop&folder=Docs", archive()},
      {"?source=laptop&folder=Docs&compress=true", archive()},
      {"?source=laptop&folder=Docs&compress=false", folder()},
      {"?source=..&folder=Docs", archive("device", "Docs")},
      {"?source=&folder=Docs", archive("device", "Docs")},
      {"?source=my%20pc&folder=a%2Fb", archive("my_pc", "a_b")},
  };
  for (const auto& [query, path] : cases) {
    SCOPED_TRACE(query);
    auto r = get("/api/backups/where" + query);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(json_of(r), (json{{"path", path.string()}}));
  }
  // Asking for a path must have no side effect, so not even the parent of all backups may exist
  // after the loop.
  EXPECT_FALSE(fs::exists(config::data_dir() / "Backups"));
  EXPECT_EQ(get("/api/backups/where?compress=1").status, 400);
}

TEST_F(BackupRoutes, ReceiveStoresADeltaInEitherFormAndSaysHowMuchItStored) {
  const std::vector<test::ZipBuildEntry> entries = {{"a.txt", "alpha"}, {"Sub/b.txt", "beta"}, {"../c", "evil"}};
  // The digest for a.txt is right and the one for Sub/b.txt is deliberately wrong. "../c" has no
  // digest and fails on its path alone.
  json meta = {{"source_name", "laptop"},
               {"folder", "Docs"},
               {"hashes", {{"a.txt", test::sha256_hex("alpha")}, {"Sub/b.txt", test::sha256_hex("not beta")}}}};
  auto r = receive(meta, entries);
  ASSERT_EQ(r.status, 200) << r.body;
  // Of the three entries only a.txt is applied. The two skipped are Sub/b.txt for its digest and
  // "../c" for climbing out of the folder. Skipped entries don't turn the reply into an error.
  EXPECT_EQ(json_of(r), (json{{"applied", 1}, {"path", archive().string()}, {"skipped", 2}, {"status", "ok"}}));
  EXPECT_EQ(test::read_back_zip(archive()).entries.size(), 1u);

  // Parts in the other order, the folder form.
  meta["compress"] = false;
  // With no digests to fail, Sub/b.txt is now stored, so the counts move from 1 applied and 2
  // skipped to 2 and 1.
  meta.erase("hashes");
  r = post_form("/api/backups/receive",
                {{"delta", "delta.zip", zip_bytes(entries)}, {"meta", std::nullopt, meta.dump()}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_of(r), (json{{"applied", 2}, {"path", folder().string()}, {"skipped", 1}, {"status", "ok"}}));
  EXPECT_EQ(test::read_file(folder() / "Sub" / "b.txt"), "beta");

  // A hashes map with one number in it checks nothing; ".." as the source name stores under "device".
  r = receive({{"source_name", ".."}, {"hashes", {{"a.txt", 5}, {"b.txt", "x"}}}}, {{"a.txt", "a"}, {"b.txt", "b"}});
  ASSERT_EQ(r.status, 200);
  // The digest "x" can't match b.txt, yet both entries are applied: the number given for a.txt
  // sets the whole map aside, not just its own entry.
  EXPECT_EQ(json_of(r)["applied"], 2);
  EXPECT_EQ(json_of(r)["path"], archive("device", "folder").string());
  EXPECT_EQ(temp_file_count(), 0u);
}

TEST_F(BackupRoutes, ReceiveWithAnEmptyKeepListPrunesEverythingThisDeliveryIncluded) {
  ASSERT_EQ(receive({{"source_name", "laptop"}, {"folder", "Docs"}}, {{"old.txt", "o"}}).status, 200);
  auto r = receive({{"source_name", "laptop"}, {"folder", "Docs"}, {"keep", json::array()}}, {{"new.txt", "n"}});
  ASSERT_EQ(r.status, 200);
  // new.txt counts as applied although the empty keep list then removes it: the count covers what
  // was taken in, not what remains.
  EXPECT_EQ(json_of(r)["applied"], 1);
  const auto back = test::read_back_zip(archive());
  // Pruning everything leaves a readable zip with no entries, not a missing or damaged file.
  EXPECT_TRUE(back.ok) << back.error;
  EXPECT_TRUE(back.entries.empty());
  // A keep list names what stays.
  receive({{"source_name", "laptop"}, {"folder", "Docs"}}, {{"a.txt", "a"}, {"b.txt", "b"}});
  // b.txt is dropped because the list doesn't name it, a.txt stays from the delivery before, and
  // c.txt comes with this one.
  receive({{"source_name", "laptop"}, {"folder", "Docs"}, {"keep", {"a.txt", "c.txt"}}}, {{"c.txt", "c"}});
  std::vector<std::string> names;
  for (const auto& e : test::read_back_zip(archive()).entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "c.txt"}));
}

TEST_F(BackupRoutes, ReceiveRefusalsNameWhatWasWrong) {
  // One valid delta shared by the cases, so that where a case uses it the fault lies in the meta.
  const std::string delta = zip_bytes({{"a.txt", "a"}});
  // Each row is a label, the form, the status and the exact error, where an empty error means that
  // only a prefix is checked. A later meta replaces an earlier one, so a valid "{}" followed by
  // "]" is refused. When both parts are absent, meta is the one reported. The oversized meta is 17
  // MiB of spaces, and it is refused with "bad meta", not the "missing meta" that unparsable text
  // gets.
  const std::vector<std::tuple<std::string, std::vector<FormField>, int, std::string>> cases = {
      {"meta not JSON", {{"meta", std::nullopt, "{nope"}, {"delta", "d.zip", delta}}, 400, "missing meta"},
      {"last meta not JSON",
       {{"meta", std::nullopt, "{}"}, {"delta", "d.zip", delta}, {"meta", std::nullopt, "]"}},
       400,
       "missing meta"},
      {"no delta", {{"meta", std::nullopt, "{}"}}, 400, "missing delta"},
      {"neither", {{"other", std::nullopt, "x"}}, 400, "missing meta"},
      {"meta too large",
       {{"meta", std::nullopt, std::string(17u << 20, ' ')}, {"delta", "d.zip", delta}},
       400,
       "bad meta"},
      {"delta not a zip", {{"meta", std::nullopt, "{}"}, {"delta", "d.zip", "not a zip"}}, 500, ""},
  };
  for (const auto& [label, fields, status, text] : cases) {
    SCOPED_TRACE(label);
    auto r = post_form("/api/backups/receive", fields);
    EXPECT_EQ(r.status, status);
    if (text.empty()) {
      EXPECT_TRUE(json_of(r)["error"].get<std::string>().starts_with("apply failed: ")) << r.body;
    } else {
      EXPECT_EQ(json_of(r)["error"], text);
    }
  }
  // A body cut off in the framing is a bad form.
  test::Call c;
  c.method = "POST";
  c.target = "/api/backups/receive";
  c.headers = {{"Content-Type", test::multipart_content_type()}};
  // The boundary line is complete, but the blank line that closes the part's headers never comes.
  // Unlike BrokenBody, this body ends without a read error.
  c.body = std::string("--") + test::TEST_BOUNDARY + "\r\nno headers end";
  auto r = call(c);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json_of(r)["error"], "bad form");
  EXPECT_EQ(temp_file_count(), 0u);
  // None of the forms names a source or folder, so all would share this default place. It must
  // still be absent, even after the delta that got as far as being applied.
  EXPECT_FALSE(fs::exists(archive("device", "folder")));
}

// A connection that breaks inside a part is that part's failure; elsewhere the form's.
TEST_F(BackupRoutes, ABrokenConnectionNamesThePartItBrokeIn) {
  const std::string head = std::string("--") + test::TEST_BOUNDARY + "\r\n";
  // Makes a part that is opened and never closed, so the connection breaks inside its content. The
  // flag adds a filename, as a file upload would have.
  auto part = [&](const std::string& name, bool file) {
    return head + "Content-Disposition: form-data; name=\"" + name + "\"" + (file ? "; filename=\"f\"" : "") +
           "\r\n\r\nsome content";
  };
  // On receive a break in an unknown part, or in the headers before a name is known, is blamed on
  // the form. On receive-files a part other than meta counts as a file, even with an empty name
  // and no filename.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"/api/backups/receive", part("delta", true), "bad delta"},
      {"/api/backups/receive", part("meta", false), "bad meta"},
      {"/api/backups/receive", part("other", false), "bad form"},
      {"/api/backups/receive", head + "Content-Disp", "bad form"},
      {"/api/backups/receive-files", part("f1", true), "bad file"},
      {"/api/backups/receive-files", part("", false), "bad file"},
      {"/api/backups/receive-files", part("meta", false), "bad meta"},
  };
  for (const auto& [target, body, text] : cases) {
    SCOPED_TRACE(target + " " + text);
    test::Call c;
    c.method = "POST";
    c.target = target;
    c.headers = {{"Content-Type", test::multipart_content_type()}};
    server::HttpRequest request = test::make_request(c);
    // Replaces the body that make_request set up. Going through the usual call helper would send a
    // string that ends normally, and the read error would never happen.
    request.body = std::make_shared<BrokenBody>(body);
    const auto r = router->handle(request);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json_of(r), (json{{"error", text}}));
  }
  test::Call c;
  c.method = "POST";
  c.target = "/api/backups/receive-file";
  c.headers = {{"x-tsy-meta", meta_header({{"rel", "a.txt"}})}};
  server::HttpRequest request = test::make_request(c);
  request.body = std::make_shared<BrokenBody>("partial");
  const auto r = router->handle(request);
  // This route has no parts to blame, so a break gets a message of its own.
  EXPECT_EQ(json_of(r), (json{{"error", "body read error"}}));
  EXPECT_EQ(temp_file_count(), 0u);
}

// A delta of several check runs is checked as it arrives: whole and right, it becomes the archive byte for byte;
// with one bad entry the others are stored; cut off in the middle, nothing is stored and nothing left behind.
TEST_F(BackupRoutes, ALargeDeltaIsCheckedAsItArrives) {
  std::vector<test::ZipBuildEntry> entries;
  json hashes = json::object();
  for (int i = 0; i < 20; ++i) {
    std::string data(1u << 20, '\0');
    // Fills the file with scattered bytes, since a run of zeros would deflate to almost nothing.
    // For i = 0, byte 0 is 0; byte 1 is 2654435761 >> 13 = 324027, whose low eight bits are 187.
    for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<char>((k * 2654435761u + i) >> 13);
    // The third field alternates, so the delta mixes entries built with either setting.
    entries.push_back({"big/f" + std::to_string(i) + ".bin", data, i % 2 == 0});
    hashes[entries.back().name] = test::sha256_hex(data);
  }
  // Guards the test's premise: 20 MiB of content must span more than two check runs. If the run
  // size is raised past that, this fails instead of letting the test quietly cover a single run.
  ASSERT_GT(20u << 20, 2 * backup::ARRIVAL_RUN_BYTES);
  const std::string delta = zip_bytes(entries);
  json meta = {{"source_name", "laptop"}, {"folder", "Runs"}, {"hashes", hashes}};
  auto r = post_form("/api/backups/receive", {{"meta", std::nullopt, meta.dump()}, {"delta", "delta.zip", delta}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_of(r)["applied"], 20);
  EXPECT_EQ(test::read_file(archive("laptop", "Runs")), delta);

  // The digest of an entry of the last run differs (the meta after the delta this time).
  meta["folder"] = "OneBad";
  meta["hashes"]["big/f19.bin"] = test::sha256_hex("other");
  r = post_form("/api/backups/receive", {{"delta", "delta.zip", delta}, {"meta", std::nullopt, meta.dump()}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_of(r)["applied"], 19);
  EXPECT_EQ(json_of(r)["skipped"], 1);
  // The bad entry costs only itself. The archive has to be written without it, so it can't equal
  // the delta as the first one did.
  EXPECT_EQ(test::read_back_zip(archive("laptop", "OneBad")).entries.size(), 19u);

  // The connection breaks half way through the delta.
  meta["folder"] = "Cut";
  // The meta is tiny beside the delta and comes first, so half of the body's length falls inside
  // the delta, after the target folder is already known.
  const std::string body = test::multipart_form({{"meta", std::nullopt, meta.dump()}, {"delta", "delta.zip", delta}});
  test::Call c;
  c.method = "POST";
  c.target = "/api/backups/receive";
  c.headers = {{"Content-Type", test::multipart_content_type()}};
  server::HttpRequest request = test::make_request(c);
  request.body = std::make_shared<BrokenBody>(body.substr(0, body.size() / 2));
  r = router->handle(request);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json_of(r), (json{{"error", "bad delta"}}));
  EXPECT_FALSE(fs::exists(archive("laptop", "Cut")));
  EXPECT_EQ(temp_file_count(), 0u);
}

TEST_F(BackupRoutes, ReceiveFilesStoresTheNamedPartsAndDropsTheRest) {
  // f1 has a matching digest and a backslash path, f2 a digest of different text, f3 a path that
  // climbs out, and f4 two dots inside a name, which is allowed because they aren't a path
  // component.
  const json files = {{"f1", {{"rel", "Sub\\one.txt"}, {"hash", test::sha256_hex("one")}}},
                      {"f2", {{"rel", "two.txt"}, {"hash", test::sha256_hex("TWO")}}},
                      {"f3", {{"rel", "../three.txt"}}},
                      {"f4", {{"rel", "x..y.txt"}}}};
  const json meta = {{"source_name", "laptop"}, {"folder", "Docs"}, {"compress", false}, {"files", files}};
  // The files come before the meta, so they have to be held until it says where they belong. The
  // last file part, "unnamed", has no entry in the files map.
  auto r = post_form("/api/backups/receive-files", {{"f1", "a", "one"},
                                                    {"f2", "b", "two"},
                                                    {"f3", "c", "three"},
                                                    {"f4", "d", "four"},
                                                    {"unnamed", std::nullopt, "five"},
                                                    {"meta", std::nullopt, meta.dump()}});
  ASSERT_EQ(r.status, 200) << r.body;
  // f1 and f4 are applied. f2, f3 and the unlisted part make up the 3 skipped.
  EXPECT_EQ(json_of(r), (json{{"applied", 2}, {"path", folder().string()}, {"skipped", 3}, {"status", "ok"}}));
  EXPECT_EQ(test::read_file(folder() / "Sub" / "one.txt"), "one");
  EXPECT_EQ(test::read_file(folder() / "x..y.txt"), "four");
  EXPECT_FALSE(fs::exists(folder() / "two.txt"));
  EXPECT_EQ(temp_file_count(), 0u);

  // The archive form; two parts under one name: the later wins.
  r = post_form("/api/backups/receive-files",
                {{"meta", std::nullopt, json{{"files", {{"p", {{"rel", "p.txt"}}}}}}.dump()},
                 {"p", "p", "first"},
                 {"p", "p", "second"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json_of(r)["path"], archive("device", "folder").string());
  // Two parts arrived under "p", but they count as one applied file.
  EXPECT_EQ(json_of(r)["applied"], 1);
  const auto back = test::read_back_zip(archive("device", "folder"));
  ASSERT_EQ(back.entries.size(), 1u);
  EXPECT_EQ(back.entries[0].data, "second");

  // `files` that is not an object stores nothing.
  r = post_form("/api/backups/receive-files", {{"meta", std::nullopt, R"({"files":[]})"}, {"p", "p", "x"}});
  // With an array in place of the map, no part can be looked up, so the delivery applies nothing.
  EXPECT_EQ(json_of(r)["applied"], 0);
  r = post_form("/api/backups/receive-files", {{"p", "p", "x"}});
  EXPECT_EQ(json_of(r)["error"], "missing meta");
  EXPECT_EQ(temp_file_count(), 0u);
}

TEST_F(BackupRoutes, ReceiveFileStoresOneBodyUnderItsRelativePath) {
  auto r = receive_file(meta_header({{"source_name", "laptop"},
                                     {"folder", "Docs"},
                                     {"compress", false},
                                     {"rel", "Sub\\deep\\a.txt"},
                                     {"hash", test::sha256_hex("body")}}),
                        "body");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_of(r), (json{{"applied", 1}, {"path", folder().string()}, {"skipped", 0}, {"status", "ok"}}));
  EXPECT_EQ(test::read_file(folder() / "Sub" / "deep" / "a.txt"), "body");
  // Sent without a hash, so the content isn't checked, and a second delivery to the same path
  // overwrites the first. The path uses forward slashes this time and reaches the same file as the
  // backslashes did.
  r = receive_file(
      meta_header({{"source_name", "laptop"}, {"folder", "Docs"}, {"compress", false}, {"rel", "Sub/deep/a.txt"}}),
      "replaced");
  EXPECT_EQ(json_of(r)["applied"], 1);
  EXPECT_EQ(test::read_file(folder() / "Sub" / "deep" / "a.txt"), "replaced");

  // Only rel is required: source, folder and form all fall back to their defaults, which here
  // means the archive.
  r = receive_file(meta_header({{"rel", "a.txt"}}), "into the archive");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json_of(r)["path"], archive("device", "folder").string());

  // "{}" encodes to "e30=", so the second row sends "e30!": the length is right and only the "!"
  // is at fault. A header with a control character in front gets the same words as a missing one.
  // The rel rows cover empty, climbing, drive-letter, absolute and non-string values.
  const std::vector<std::tuple<std::optional<std::string>, std::string, std::string>> refusals = {
      {std::nullopt, "x", "bad meta json"},
      {util::base64_encode("{}", util::Base64::standard_unpadded) + "!", "x", "bad meta header"},
      {"e30", "x", "bad meta header"},  // "{}" without its padding
      {"\x01" + meta_header({{"rel", "a"}}), "x", "bad meta json"},
      {meta_header({{"rel", ""}}), "x", "bad rel path"},
      {meta_header({{"rel", "../a"}}), "x", "bad rel path"},
      {meta_header({{"rel", "C:/a"}}), "x", "bad rel path"},
      {meta_header({{"rel", "/a"}}), "x", "bad rel path"},
      {meta_header({{"rel", 5}}), "x", "bad rel path"},
      {meta_header({{"rel", "a.txt"}, {"hash", test::sha256_hex("x").substr(0, 63) + "A"}}), "x", "hash mismatch"},
      {meta_header({{"rel", "a.txt"},
                    {"hash",
                     [] {
                       // The same digest in capitals stands for the same number but is still
                       // refused, because it is compared as exact lowercase text.
                       std::string h = test::sha256_hex("x");
                       for (char& ch : h) ch = static_cast<char>(std::toupper(ch));
                       return h;
                     }()}}),
       "x", "hash mismatch"},
  };
  for (const auto& [header, body, text] : refusals) {
    SCOPED_TRACE(text + " " + header.value_or("(none)"));
    r = receive_file(header, body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json_of(r), (json{{"error", text}}));
  }
  // A hash mismatch can only be found once the body has been read, so these refusals also have to
  // clean up after themselves.
  EXPECT_EQ(temp_file_count(), 0u);
}

TEST_F(BackupRoutes, ListShowsTheFolderFormOnly) {
  receive({{"source_name", "laptop"}, {"folder", "Docs"}}, {{"a.txt", "a"}});
  auto r = get("/api/backups/list?source=laptop&folder=Docs");
  ASSERT_EQ(r.status, 200);
  // An existing archive isn't opened for listing: the reply is a success with an empty list, not
  // an error.
  EXPECT_EQ(json_of(r), (json{{"files", json::array()}}));

  r = receive({{"source_name", "laptop"}, {"folder", "Docs"}, {"compress", false}},
              {{"a.txt", "aa"}, {"Sub/Deeper/b.txt", "bbb"}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The link points to a file that is listed, yet it must not appear itself; the expected map
  // below has no entry for it.
  fs::create_symlink(folder() / "a.txt", folder() / "link.txt");
  r = get("/api/backups/list?source=laptop&folder=Docs");
  ASSERT_EQ(r.status, 200);
  // Keyed by path, so this check doesn't depend on the order in which the folder is walked.
  std::map<std::string, int> files;
  const json listed = json_of(r);
  for (const auto& f : listed["files"]) files[f["rel"].get<std::string>()] = f["size"].get<int>();
  EXPECT_EQ(files, (std::map<std::string, int>{{"a.txt", 2}, {"Sub/Deeper/b.txt", 3}}));

  // Odd names, many subfolders: the bytes are those of the reply built as a value, files in walking order.
  for (const std::string name : {"q\"uote", "back\\slash", "ctl\x01\x1f\n", "caf\xC3\xA9", "bad \xFF\xC3"})
    test::write_file(folder() / "Odd \xFE" / name, name);
  // Gives each file a directory of its own, so the walk has to enter 300 subfolders.
  for (int i = 0; i < 300; ++i) test::write_file(folder() / "Many" / std::to_string(i) / "f", "x");
  json expected = json::array();
  for (const auto& f : backup::list_backup_folder(folder())) expected.push_back({{"rel", f.rel}, {"size", f.size}});
  // Two files from the delivery, five odd names and 300 subfolder files make 307, and the link
  // isn't counted.
  EXPECT_EQ(expected.size(), 2u + 5u + 300u);
  r = get("/api/backups/list?source=laptop&folder=Docs");
  // Compares raw bytes, not parsed JSON, so escaping, key order and the handling of names that
  // aren't valid UTF-8 must all match.
  EXPECT_EQ(r.body, server::json_response(json{{"files", expected}}).body);

  // Listing has no fallback names: a missing or empty source or folder is refused, where the where
  // route would fill in "device" or "folder".
  for (const std::string query : {"?source=laptop", "?source=laptop&folder=", "?folder=Docs"}) {
    r = get("/api/backups/list" + query);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json_of(r), (json{{"error", "source and folder required"}}));
  }
}
