// Remote uploads and deletion: the forms and documents the peer gets, the answers, and the delete's pairs.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iterator>

#include "config/settings.h"
#include "remote/relay.h"
#include "remote_fixture.h"
#include "util/encoding.h"

using namespace tessary;
using nlohmann::json;
using test::FormField;
using test::QueryList;

namespace {

// Sends uploads and deletes through the node's remote routes and compares both ends: the form,
// document or target that the fake peer recorded, and the answer the caller gets back. A test sets
// the peer's answer first, makes the call, then reads the recorded requests. The peer's record and
// answers last for the whole test, so loops that count requests clear the record before each call.
// The helpers build the local URLs and flatten a received form into comparable tuples.
class RemoteUpload : public test::RemoteRelayFixture {
 protected:
  std::string upload_url(const std::string& device = test::PEER_ID) { return "/api/remote/" + device + "/upload"; }
  std::string folder_url() { return "/api/remote/" + std::string(test::PEER_ID) + "/upload-folder"; }
  // The name must come already percent-encoded, since a raw "?" in it would start the query early.
  // The query is appended as it stands, and an empty one leaves out the "?" too.
  std::string delete_url(const std::string& encoded_name, const std::string& query = "") {
    return "/api/remote/" + std::string(test::PEER_ID) + "/files/" + encoded_name + (query.empty() ? "" : "?" + query);
  }
  // Uploads carry no query pairs beyond the device id and the token, so a folder id or other field
  // leaking into the URL fails here. The pair check can stop early without ending the caller, so
  // the size is checked on its own.
  server::Form form_of(const test::PeerRequest& sent) {
    expect_peer_pairs(sent);
    EXPECT_EQ(sent.query.size(), 2u) << "only the peer pairs";
    return read_peer_form(sent, home.path() / "peer-spool");
  }
  // Takes the request noted last, so call it after the relay has answered. When nothing arrived it
  // records a failure and returns an empty form, so the caller's comparison fails too instead of
  // reading past an empty list.
  server::Form last_form(const std::string& path) {
    const auto sent = peer.requests_to("POST", path);
    if (sent.empty()) {
      ADD_FAILURE() << "nothing reached " << path;
      return {};
    }
    return form_of(sent.back());
  }
  // A file part whose bytes can't be read yields a marker text, which shows up as a plain mismatch
  // in the comparison.
  static std::string content(const server::FormPart& p) {
    if (!p.is_file()) return p.text;
    auto bytes = p.bytes();
    return bytes ? *bytes : "<unreadable>";
  }
  // (name, file name or "-", content) of every part.
  static std::vector<std::tuple<std::string, std::string, std::string>> parts(const server::Form& form) {
    // A list and not a map, so a comparison also checks the order of the parts and sees
    // duplicates. The "-" tells a part without a file name from one whose file name is empty.
    std::vector<std::tuple<std::string, std::string, std::string>> out;
    for (const auto& p : form.parts) out.emplace_back(p.name, p.filename.value_or("-"), content(p));
    return out;
  }
  using Parts = std::vector<std::tuple<std::string, std::string, std::string>>;
};

TEST_F(RemoteUpload, SingleFileFormAsThePeerReadsIt) {
  std::filesystem::create_directories(config::data_dir());
  // The saved name is the one the forms below must carry as sender_name.
  ASSERT_TRUE(config::save_settings(json{{"device_name", "Ann's PC"}}));
  // Each named file part opens a request to the peer and a later one breaks the one before off. The stand-in may
  // note the cut request after the whole one, even after the relay has answered; every run meets that order
  // here: a cut request is noted only after a whole one, and the answer waits until all of them are noted.
  std::atomic<std::size_t> opened = 0;
  // Waiting for other requests inside the hook works because the peer copies the hook out and runs
  // it without holding its lock. The wait gives up after ten seconds, so a run without any whole
  // request ends in a failed check and not in a hang.
  peer.before_record([this](const test::PeerRequest& r) {
    if (!r.whole) peer.wait_for([](const auto& seen) { return std::ranges::any_of(seen, &test::PeerRequest::whole); });
  });
  // The peer notes a request before it runs this handler, so the request being answered already
  // counts towards the number awaited. With two file parts the answer is held until the cut
  // request and the whole one are both noted.
  peer.handle("POST", "/api/upload", [&](const httplib::Request&, httplib::Response& res) {
    peer.wait_for_requests(opened);
    res.status = 200;
    res.set_content(R"({"status":"received"})", "application/json");
  });
  const std::string big(3u << 20, 'z');
  struct Case {
    std::vector<FormField> fields;
    Parts want;
  };
  // The wanted order is fixed: file, sender_name, then folder_id, wherever the folder id stood in
  // the incoming form. The last folder_id decides, and an empty one means none: "f1" followed by
  // "" sends no folder_id part.
  const std::vector<Case> cases = {
      {{{"file", std::string("a.txt"), "hello"}, {"folder_id", std::nullopt, "f1"}},
       {{"file", "a.txt", "hello"}, {"sender_name", "-", "Ann's PC"}, {"folder_id", "-", "f1"}}},
      // folder_id first, an empty one, two of them with the last empty, other parts dropped
      {{{"folder_id", std::nullopt, "f1"}, {"note", std::nullopt, "x"}, {"file", std::string("b.bin"), big}},
       {{"file", "b.bin", big}, {"sender_name", "-", "Ann's PC"}, {"folder_id", "-", "f1"}}},
      {{{"file", std::string("c.txt"), "c"}, {"folder_id", std::nullopt, ""}},
       {{"file", "c.txt", "c"}, {"sender_name", "-", "Ann's PC"}}},
      {{{"folder_id", std::nullopt, "f1"}, {"file", std::string("d.txt"), "d"}, {"folder_id", std::nullopt, ""}},
       {{"file", "d.txt", "d"}, {"sender_name", "-", "Ann's PC"}}},
      // two files: the second, name and bytes together; an empty file travels
      {{{"file", std::string("first.txt"), "1"}, {"file", std::string("second.txt"), ""}},
       {{"file", "second.txt", ""}, {"sender_name", "-", "Ann's PC"}}},
      // names arrive as they were sent; a line break never reaches the part header
      {{{"file", std::string("my file \"q\" \\ #?%.txt"), "n"}},
       {{"file", "my file \"q\" \\ #?%.txt", "n"}, {"sender_name", "-", "Ann's PC"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::get<1>(c.want.front()));
    // Requests left from the previous case would satisfy the waits at once, so they go first. The
    // new count must also be set before the call, because the peer's serving threads read it while
    // the call runs.
    peer.clear();
    // Counts the file parts, each of which opens one request: first.txt and second.txt make two,
    // one cut and one whole.
    opened = std::ranges::count_if(c.fields, [](const FormField& f) { return f.name == "file"; });
    const auto r = call(upload_call(upload_url(), c.fields));
    ASSERT_EQ(r.status, 200) << r.body;
    // Ends up as the name of the last file part, which is the one the answer must report.
    std::string sent_name;
    for (const auto& f : c.fields)
      if (f.name == "file") sent_name = *f.filename;
    EXPECT_EQ(json_of(r), (json{{"destination", test::PEER_ID}, {"filename", sent_name}, {"status", "uploaded"}}));
    // One request reached its end, carrying the last file; every one before it was broken off.
    const auto sent = peer.wait_for_requests(opened);
    ASSERT_EQ(sent.size(), opened);
    std::vector<test::PeerRequest> whole;
    std::ranges::copy_if(sent, std::back_inserter(whole), &test::PeerRequest::whole);
    // Stops the test before the index below could read an empty list.
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(parts(form_of(whole[0])), c.want);
  }

  // A name with a line break (sent in the extended form): the break never reaches the part header.
  peer.clear();
  opened = 1;
  // Built without fields just for its target and headers; the body is then written by hand around
  // the same boundary, to carry an escaped file name.
  auto broken_name = upload_call(upload_url(), {});
  broken_name.body =
      "--" + std::string(test::TEST_BOUNDARY) +
      "\r\nContent-Disposition: form-data; name=\"file\"; filename*=utf-8''a%0D%0AContent-Type%3A%20x%01\r\n"
      "\r\nn\r\n--" +
      std::string(test::TEST_BOUNDARY) + "--\r\n";
  const auto r = call(broken_name);
  ASSERT_EQ(r.status, 200) << r.body;
  // The caller gets the name fully decoded: %0D%0A is a real line break, %3A a colon, %20 a space
  // and %01 a control byte. Towards the peer the line break and the control byte are escaped
  // again, while the colon and the space stay plain, so the text "Content-Type: x" remains part of
  // the file name.
  EXPECT_EQ(json_of(r)["filename"], "a\r\nContent-Type: x\x01");
  EXPECT_EQ(parts(last_form("/api/upload")),
            (Parts{{"file", "a%0D%0AContent-Type: x%01", "n"}, {"sender_name", "-", "Ann's PC"}}));
}

TEST_F(RemoteUpload, FormsWithoutAUsableFile) {
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // The last "file" part decides, and it needs a non-empty file name. In the fourth case a.txt is
  // usable when it arrives, but the nameless part after it still turns the whole upload into a
  // 400.
  const std::vector<Case> cases = {
      {test::multipart_form({{"folder_id", std::nullopt, "f1"}}), 400, "No file provided"},
      {test::multipart_form({{"file", std::nullopt, "text, no name"}}), 400, "No file provided"},
      {test::multipart_form({{"file", std::string(""), "x"}}), 400, "No file provided"},
      {test::multipart_form({{"file", std::string("a.txt"), "x"}, {"file", std::nullopt, "y"}}), 400,
       "No file provided"},
  };
  // The peer is not cleared between these cases: the count at the end covers them all, and shows
  // that just the fourth one opened a request.
  for (const auto& c : cases) {
    auto call_ = upload_call(upload_url(), {});
    call_.body = c.body;
    const auto r = call(call_);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(json_of(r), (json{{"error", c.error}}));
  }
  // A body whose framing breaks: the reader's own text after "Bad upload: ".
  auto broken = upload_call(upload_url(), {});
  // The body stops inside the part's header, with neither a blank line nor a closing boundary.
  broken.body = "--" + std::string(test::TEST_BOUNDARY) + "\r\nContent-Disposition: form-data; name=\"file\"";
  const auto r = call(broken);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json_of(r)["error"].get<std::string>().rfind("Bad upload: ", 0), 0u) << r.body;
  // A file that a later nameless "file" part replaced was on its way: the peer saw it broken off, never whole.
  const auto seen = peer.wait_for_requests(1);  // the peer notes it once it has seen the cut
  EXPECT_EQ(seen.size(), 1u);
  for (const auto& sent : seen) EXPECT_FALSE(sent.whole) << sent.target;
}

TEST_F(RemoteUpload, PeerAnswersToAnUpload) {
  struct Case {
    int status;
    std::string body;
    int want_status;
    json want;
  };
  const json uploaded = {{"destination", test::PEER_ID}, {"filename", "a.txt"}, {"status", "uploaded"}};
  // Any success listed here becomes a 200 with the relay's own document, whatever the peer's body
  // was. A 403 keeps the peer's "error" when it is a JSON string, even an empty one; HTML, an
  // empty body or a number falls back to a fixed text. The other refusals turn into 502 and the
  // peer's wording is dropped.
  const std::vector<Case> cases = {
      {200, R"({"status":"received"})", 200, uploaded},
      {201, "", 200, uploaded},
      {403,
       R"({"error":"This device is not accepting incoming files"})",
       403,
       {{"error", "This device is not accepting incoming files"}}},
      {403, R"({"error":""})", 403, {{"error", ""}}},
      {403, "<html>nope</html>", 403, {{"error", "This device isn't accepting files"}}},
      {403, "", 403, {{"error", "This device isn't accepting files"}}},
      {403, R"({"error":5})", 403, {{"error", "This device isn't accepting files"}}},
      {401, R"({"error":"Not logged in"})", 502, {{"error", "Remote device rejected the upload"}}},
      {404, "", 502, {{"error", "Remote device rejected the upload"}}},
      {500, R"({"error":"Inbox error: x"})", 502, {{"error", "Remote device rejected the upload"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    peer.answer("POST", "/api/upload", c.status, c.body);
    const auto r = call(upload_call(upload_url(), {{"file", std::string("a.txt"), "x"}}));
    EXPECT_EQ(r.status, c.want_status);
    EXPECT_EQ(json_of(r), c.want);
  }
}

TEST_F(RemoteUpload, MobileDevicesGetTheFileAsAJsonDocument) {
  std::filesystem::create_directories(config::data_dir());
  ASSERT_TRUE(config::save_settings(json{{"device_name", "Ann's PC"}}));
  // The document form depends on the id starting with "mobile_", in lower case and with the
  // underscore. The bare prefix counts as well, while the other three ids miss it by a capital
  // letter or the underscore. This list replaces the one from SetUp, so PEER_ID is not in it.
  pin_devices({"mobile_phone1", "Mobile_phone1", "mobile", "mobilephone", "mobile_"});
  peer.answer("POST", "/api/upload", 200, R"({"ok":true})");
  // The length is 1048583, which leaves 2 over when divided by 3, so the base64 text ends in one
  // "=". A relay that encodes piece by piece must carry leftover bytes across pieces, or padding
  // would appear in the middle. Multiplying by 31 runs through all 256 byte values.
  std::string bytes;
  for (int i = 0; i < (1 << 20) + 7; ++i) bytes += static_cast<char>(i * 31);  // not a multiple of 3

  for (const std::string device : {"mobile_phone1", "mobile_"}) {
    SCOPED_TRACE(device);
    peer.clear();
    auto r = call(upload_call(upload_url(device),
                              {{"file", std::string("p\"1.jpg"), bytes}, {"folder_id", std::nullopt, "cam"}}));
    ASSERT_EQ(r.status, 200) << r.body;
    auto sent = peer.requests_to("POST", "/api/upload");
    ASSERT_EQ(sent.size(), 1u);
    expect_peer_pairs(sent[0]);
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    const json want = {{"data", util::base64_encode(bytes)},
                       {"filename", "p\"1.jpg"},
                       {"folder_id", "cam"},
                       {"sender_id", config::local_device_id()},
                       {"sender_name", "Ann's PC"}};
    EXPECT_EQ(sent[0].body, want.dump());  // keys in byte order, compact

    // Without a folder, an empty file.
    peer.clear();
    r = call(upload_call(upload_url(device), {{"file", std::string("e.txt"), ""}, {"folder_id", std::nullopt, ""}}));
    ASSERT_EQ(r.status, 200);
    sent = peer.requests_to("POST", "/api/upload");
    ASSERT_EQ(sent.size(), 1u);
    // An empty file still sends "data" as an empty string, whereas an empty folder id leaves its
    // key out altogether.
    EXPECT_EQ(json::parse(sent[0].body), (json{{"data", ""},
                                               {"filename", "e.txt"},
                                               {"sender_id", config::local_device_id()},
                                               {"sender_name", "Ann's PC"}}));
  }
  for (const std::string device : {"Mobile_phone1", "mobile", "mobilephone"}) {
    SCOPED_TRACE(device);
    peer.clear();
    const auto r = call(upload_call(upload_url(device), {{"file", std::string("a.txt"), "x"}}));
    ASSERT_EQ(r.status, 200);
    const auto sent = peer.requests_to("POST", "/api/upload");
    ASSERT_EQ(sent.size(), 1u);
    // Only the start is compared, since the boundary is the relay's choice.
    EXPECT_EQ(sent[0].header("Content-Type").rfind("multipart/form-data; boundary=", 0), 0u);
  }
}

TEST_F(RemoteUpload, FolderFormsKeepRelativePathsAndOrder) {
  peer.answer("POST", "/api/upload-folder", 200, R"({"bytes":6,"files":3,"status":"uploaded"})");
  // Both "files[]" and "files" are taken and leave as "files[]", in their incoming order. Parts
  // with an empty or missing file name are skipped without failing the upload, and folder_id moves
  // from the front to the end.
  const auto r = call(upload_call(folder_url(), {{"folder_id", std::nullopt, "f1"},
                                                 {"files[]", std::string("Photos/2024/a.jpg"), "aa"},
                                                 {"files", std::string("Photos/b.jpg"), "bb"},
                                                 {"files[]", std::string(""), "dropped"},
                                                 {"files", std::nullopt, "dropped too"},
                                                 {"subpath", std::nullopt, "not sent"},
                                                 {"files[]", std::string("c d#?.txt"), "cc"}}));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json_of(r), (json{{"bytes", 6}, {"files", 3}, {"status", "uploaded"}}));
  const auto form = last_form("/api/upload-folder");
  EXPECT_EQ(parts(form), (Parts{{"files[]", "Photos/2024/a.jpg", "aa"},
                                {"files[]", "Photos/b.jpg", "bb"},
                                {"files[]", "c d#?.txt", "cc"},
                                {"folder_id", "-", "f1"}}));

  // No folder id: none sent.
  peer.clear();
  // Clearing drops the recorded requests but not the prepared answer, so this upload gets the same
  // 200.
  ASSERT_EQ(call(upload_call(folder_url(), {{"files[]", std::string("x.txt"), "x"}})).status, 200);
  EXPECT_EQ(parts(last_form("/api/upload-folder")), (Parts{{"files[]", "x.txt", "x"}}));

  // No named file part at all.
  const auto none =
      call(upload_call(folder_url(), {{"files[]", std::string(""), "x"}, {"folder_id", std::nullopt, "f1"}}));
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(json_of(none), (json{{"error", "No files provided"}}));
}

TEST_F(RemoteUpload, PeerAnswersToAFolderUpload) {
  struct Case {
    int status;
    std::string body;
    int want_status;
    json want;
  };
  // Unlike a single upload, a JSON answer is handed on whole, extra members and arrays included,
  // with 201 turned into 200. A success that isn't JSON gets a default document. A 403 gets no
  // special treatment here: it becomes 502 like the other refusals.
  const std::vector<Case> cases = {
      {200,
       R"({"bytes":1,"files":1,"status":"uploaded","extra":[1]})",
       200,
       {{"bytes", 1}, {"extra", {1}}, {"files", 1}, {"status", "uploaded"}}},
      {201, "[1]", 200, json::array({1})},
      {200, "done", 200, {{"status", "uploaded"}}},
      {200, "", 200, {{"status", "uploaded"}}},
      {401,
       R"({"error":"Password required for this folder"})",
       502,
       {{"error", "Remote device rejected the folder upload"}}},
      {403, R"({"error":"Upload permission denied"})", 502, {{"error", "Remote device rejected the folder upload"}}},
      {500, "", 502, {{"error", "Remote device rejected the folder upload"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    peer.answer("POST", "/api/upload-folder", c.status, c.body);
    const auto r = call(upload_call(folder_url(), {{"files[]", std::string("a/b.txt"), "b"}}));
    EXPECT_EQ(r.status, c.want_status);
    EXPECT_EQ(json_of(r), c.want);
  }
}

TEST_F(RemoteUpload, DeleteSendsTheNameAsOneSegmentWithTheLookedUpPairs) {
  // One folder of each permission type, because the type decides whether the delete carries
  // public=true.
  peer.answer("GET", "/api/folders", 200,
              json{{"shared_folders",
                    {{"f-account", {{"path", "/srv/acc"}, {"permissions", {{"type", "account_wide"}}}}},
                     {"f-shared", {{"path", "/srv/sh"}, {"permissions", {{"type", "shared"}}}}}}}}
                  .dump());
  struct Case {
    std::string local;  // as the UI writes it in the path
    std::string name;   // as the peer decodes it
    std::string query;
    bool lookup;
    // The pairs expected after the device id and the token, in order.
    QueryList own;
  };
  // A folder_id in the query triggers the lookup, even when it is empty; without one the pairs
  // pass through unchanged. For f-account the looked-up path and public=true go in front of the
  // caller's own pairs, while f-shared gets the path alone. An empty id matches no folder, so
  // nothing is added.
  const std::vector<Case> cases = {
      {"my%20notes.txt", "my notes.txt", "", false, {}},
      {"a%23b%3Fc", "a#b?c", "subpath=x&password=pw", false, {{"subpath", "x"}, {"password", "pw"}}},
      {"50%25",
       "50%",
       "folder_id=f-account&subpath=",
       true,
       {{"folder", "/srv/acc"}, {"public", "true"}, {"folder_id", "f-account"}, {"subpath", ""}}},
      {"x.txt", "x.txt", "folder_id=f-shared", true, {{"folder", "/srv/sh"}, {"folder_id", "f-shared"}}},
      {"x.txt", "x.txt", "folder_id=", true, {{"folder_id", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local + "?" + c.query);
    // Makes the folder lookups countable per case. Three cases in a row each expect exactly one,
    // so a relay that reused an earlier folder list would fail.
    peer.clear();
    // Registered under the decoded name, since the peer matches on decoded paths: the caller's
    // "50%25" is found as "50%".
    peer.answer("DELETE", "/api/files/" + c.name, 200, R"({"status":"deleted"})");
    test::Call del{"DELETE", delete_url(c.local, c.query)};
    const auto r = call(del);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(json_of(r), (json{{"message", "File deleted successfully"}, {"status", "success"}}));
    EXPECT_EQ(peer.requests_to("GET", "/api/folders").size(), c.lookup ? 1u : 0u);
    const auto sent = peer.requests_to("DELETE", "/api/files/" + c.name);
    ASSERT_EQ(sent.size(), 1u);
    // Compared as sent, because the decoded path would hide how the name was escaped. A "?" left
    // raw in "a#b?c" would end the path early and show up here.
    EXPECT_EQ(sent[0].target.substr(0, sent[0].target.find('?')), "/api/files/" + remote::encode_path_segment(c.name));
    EXPECT_TRUE(sent[0].body.empty());
    expect_peer_pairs(sent[0]);
    EXPECT_EQ(sent[0].own_pairs(), c.own);
  }
  // The last name decodes to "..", so the check has to look at the decoded name and not at the
  // text in the URL.
  for (const char* name : {".", "..", "%2E%2E"}) {
    const auto r = call(test::Call{"DELETE", delete_url(name)});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json_of(r), (json{{"error", "Invalid filename"}}));
  }
}

TEST_F(RemoteUpload, DeleteAnswersByThePeersStatus) {
  struct Case {
    int status;
    int want_status;
    std::string error;
  };
  // Three statuses have their own text; the others keep the peer's number with a general one. Even
  // 204 counts as a failure, although it is a success code, and the peer's own error text is not
  // passed on.
  const std::vector<Case> cases = {
      {403, 403, "Delete permission denied"},
      {404, 404, "File not found on remote device"},
      {405, 405, "Delete not supported on this device"},
      {401, 401, "Failed to delete file on remote device"},
      {400, 400, "Failed to delete file on remote device"},
      {500, 500, "Failed to delete file on remote device"},
      {204, 204, "Failed to delete file on remote device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    peer.answer("DELETE", "/api/files/a.txt", c.status, R"({"error":"the peer's own words"})");
    // The folder_id causes a lookup that the peer answers with its default 404, as no folder list
    // is set up here. The delete must go out all the same for its status to come back.
    const auto r = call(test::Call{"DELETE", delete_url("a.txt", "folder_id=f1")});
    EXPECT_EQ(r.status, c.want_status);
    EXPECT_EQ(json_of(r), (json{{"error", c.error}}));
  }
}

}  // namespace
