// Sending files into conversations through a fake peer, and serving message files to this device's UI.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "auth/account_session.h"
#include "config/data_folders.h"
#include "config/settings.h"
#include "files/folder_config.h"
#include "messages/messaging.h"
#include "messages/outbox.h"
#include "messages/store.h"
#include "remote_fixture.h"
#include "util/encoding.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tessary;

namespace {

using test::FormField;
using test::PEER_ID;

// Sends multipart forms to this device's own API while a fake peer plays the receiving devices,
// and compares the reply, the stored message and what the peer got.
class MessageFiles : public test::RemoteRelayFixture {
 protected:
  // The caller is the loopback address unless a test passes another to show that remote devices
  // are refused.
  server::HttpResponse send_file(const std::vector<FormField>& fields, const std::string& caller = "127.0.0.1") {
    return call(upload_call("/api/messages/send-file", fields, caller));
  }
  // A failed load gives JSON null, for which empty() is true just as for an empty list.
  static json messages_file() {
    const auto loaded = messages::load_messages();
    return loaded ? json(*loaded) : json();
  }
  // Built from the fixed test account and not from the session, so the path can still be inspected
  // after the session is deleted.
  fs::path account_dir() const { return files::account_root_dir(test::RELAY_EMAIL); }
  // Encodes the whole path, so slashes, dots and blanks arrive as one query value and the route
  // sees exactly the text a test wrote.
  server::HttpResponse fetch(const std::string& rel) {
    return get("/api/messages/file?rel=" + util::percent_encode(rel));
  }
};

TEST_F(MessageFiles, FileNameComesFromTheLastComponent) {
  struct Row {
    std::string sent, name;
  };
  // Both slashes and a drive colon separate components, whatever system the sender runs, and empty
  // or "." components are passed over: "a/./Trip.JPG/" gives "Trip.JPG". When the last component
  // is ".." or nothing is left, the input comes back unchanged, so callers cannot assume that the
  // result is free of separators.
  for (const Row& row : std::vector<Row>{{"photos/Trip.JPG", "Trip.JPG"},
                                         {"photos\\Trip.JPG", "Trip.JPG"},
                                         {"C:Trip.JPG", "Trip.JPG"},
                                         {"C:\\Users\\ann\\Trip.JPG", "Trip.JPG"},
                                         {"a/./Trip.JPG/", "Trip.JPG"},
                                         {"..", ".."},
                                         {"a/..", "a/.."},
                                         {"//", "//"},
                                         {"Trip.JPG", "Trip.JPG"}})
    EXPECT_EQ(messages::message_file_name(row.sent), row.name) << row.sent;
}

TEST_F(MessageFiles, MediaTypeByExtension) {
  struct Row {
    std::string name, type;
  };
  // Only the text after the last dot counts, without regard to case, so "a.tar.gz" is looked up as
  // gz and finds nothing here. A name without a dot is looked up whole, which is why "zip" has a
  // type and "noext" falls back to the general one.
  for (const Row& row : std::vector<Row>{{"report.PDF", "application/pdf"},
                                         {"a.tar.gz", "application/octet-stream"},
                                         {"x.", "application/octet-stream"},
                                         {"zip", "application/zip"},
                                         {"Messages/Bob/f__Photo.JpEg", "image/jpeg"},
                                         {"icon.svg", "image/svg+xml"},
                                         {"noext", "application/octet-stream"}})
    EXPECT_EQ(messages::mime_type_for_file_name(row.name), row.type) << row.name;
}

TEST_F(MessageFiles, SendKeepsACopyUploadsThenDeliversAndStores) {
  // One fake peer answers for all three devices. The second and third ids differ in the
  // underscore: "mobile_phone1" gets the JSON upload, "mobile" the ordinary form.
  pin_devices({PEER_ID, "mobile_phone1", "mobile"});
  peer.answer("POST", "/api/upload", 200, R"({"status":"received"})");
  peer.answer("POST", "/api/messages", 200, R"({"status":"received"})");
  ASSERT_TRUE(config::save_settings(json{{"device_name", "Ann's PC"}}).ok());

  const auto r = send_file(
      {{"conversation_id", {}, "all"}, {"file", "photos\\Trip (1).JPG", "JPEGDATA"}, {"text", {}, "  look  "}});
  ASSERT_EQ(r.status, 200) << test::body_of(r);
  const json reply = json_of(r);
  EXPECT_EQ(reply["status"], "sent");
  // Every pinned device counts as a target of the conversation "all".
  EXPECT_EQ(reply["targets"], 3);
  EXPECT_EQ(reply["delivered"], 3);
  EXPECT_EQ(reply["failed"], 0);

  const json record = messages_file()[0];
  // The id is made during sending, so it is taken from the record and then required to be the same
  // on disk, in each upload and in the delivered message.
  const std::string file_id = record["file_id"];
  // On disk the parentheses become underscores, "Trip (1).JPG" turning into "Trip _1_.JPG", and
  // the id in front keeps equal names apart. The record and the peers still get the readable name.
  const std::string stored = file_id + "__Trip _1_.JPG";
  EXPECT_EQ(record["file_name"], "Trip (1).JPG");
  EXPECT_EQ(record["mime_type"], "image/jpeg");
  EXPECT_EQ(record["file_size"], 8);
  // The text keeps its outer blanks, unlike ids elsewhere, which are trimmed.
  EXPECT_EQ(record["text"], "  look  ");
  EXPECT_EQ(record["msg_type"], "file");
  // The folder is named after this device, with the apostrophe in "Ann's PC" replaced in the same
  // way.
  EXPECT_EQ(record["rel_path"], "Messages/Ann_s PC/" + stored);
  EXPECT_EQ(test::read_file(account_dir() / "Messages" / "Ann_s PC" / stored), "JPEGDATA");

  const auto uploads = peer.requests_to("POST", "/api/upload");
  ASSERT_EQ(uploads.size(), 3u);
  for (const auto& up : uploads) {
    expect_peer_pairs(up);
    // The peer can tie the upload to the message that follows only through this id, so it travels
    // in the query of both upload forms.
    EXPECT_EQ(up.own_pairs(), (test::QueryList{{"channel", "messages"}, {"file_id", file_id}}));
  }
  // The form for an ordinary device (and for "mobile" without the underscore), the JSON document for a phone.
  const server::Form form = read_peer_form(uploads[0], home.path() / "peer-spool");
  // Uploads are made in the order the devices were pinned: 0 is the ordinary peer, 1 the phone and
  // 2 the id without the underscore.
  ASSERT_NE(form.find("file"), nullptr);
  EXPECT_EQ(form.find("file")->filename, "Trip (1).JPG");
  EXPECT_EQ(form.find("file")->bytes().value(), "JPEGDATA");
  EXPECT_EQ(form.find("sender_name")->text, "Ann's PC");
  EXPECT_EQ(uploads[2].header("Content-Type").rfind("multipart/form-data", 0), 0u);
  // The phone's document holds the file as base64: the 8 bytes of JPEGDATA become 12 characters,
  // the last one padding.
  const json mobile = json::parse(uploads[1].body);
  EXPECT_EQ(mobile, (json{{"channel", "messages"},
                          {"data", "SlBFR0RBVEE="},
                          {"file_id", file_id},
                          {"filename", "Trip (1).JPG"},
                          {"sender_id", config::local_device_id()},
                          {"sender_name", "Ann's PC"}}));
  // Looks at the raw text because comparing parsed documents says nothing about key order.
  EXPECT_EQ(uploads[1].body.find("{\"channel\":\"messages\",\"data\":"), 0u);  // keys in byte order

  const auto delivered = peer.requests_to("POST", "/api/messages");
  ASSERT_EQ(delivered.size(), 3u);
  // The message names the file but does not contain it. A reply_to key must be absent, not null,
  // when the message answers nothing.
  const json wire = json::parse(delivered[0].body);
  EXPECT_EQ(wire["type"], "file");
  EXPECT_EQ(wire["rel_path"], record["rel_path"]);
  EXPECT_EQ(wire["file_id"], file_id);
  EXPECT_EQ(wire["text"], "  look  ");
  EXPECT_FALSE(wire.contains("reply_to"));

  // What was kept is served back with its media type, never to be run as a page of this origin.
  const auto served = fetch(record["rel_path"]);
  ASSERT_EQ(served.status, 200);
  EXPECT_EQ(test::body_of(served), "JPEGDATA");
  EXPECT_EQ(served.headers.get("content-type"), "image/jpeg");
  EXPECT_EQ(served.headers.get("x-content-type-options"), "nosniff");
  EXPECT_EQ(served.headers.get("content-security-policy"), "sandbox");
}

TEST_F(MessageFiles, AFailedUploadOrDeliveryIsCountedNeverQueued) {
  pin_devices({PEER_ID, "other-pc"});
  int uploads = 0;
  peer.handle("POST", "/api/upload", [&](const httplib::Request&, httplib::Response& res) {
    // The counter is raised before the comparison, so the first upload gets 403 and the second
    // 200.
    res.status = ++uploads == 1 ? 403 : 200;  // the first device refuses the file
    res.set_content("{}", "application/json");
  });
  peer.answer("POST", "/api/messages", 500, "{}");  // the second takes the file but not the message
  const auto r = send_file({{"file", "a.txt", "hello"}});
  ASSERT_EQ(r.status, 200) << test::body_of(r);
  EXPECT_EQ(json_of(r)["delivered"], 0);
  // One device failed at the upload and the other at the message, and both count the same.
  EXPECT_EQ(json_of(r)["failed"], 2);
  EXPECT_EQ(peer.requests_to("POST", "/api/messages").size(), 1u);  // none after the refused upload
  // The record keeps the names of the devices that missed the file, while the outbox below stays
  // empty: file messages are not retried from there.
  EXPECT_EQ(messages_file()[0]["failed_to"].size(), 2u);
  EXPECT_EQ(json(*messages::load_outbox()), json::array());
}

TEST_F(MessageFiles, RefusedFormsStoreAndSendNothing) {
  struct Row {
    const char* label;
    std::vector<FormField> fields;
    int status;
    std::string error;
  };
  // A form is refused as a whole: a nameless second file part spoils a good first one. The
  // conversation id is not trimmed, so " all" is unknown. "grp:nope" has the form of a group id
  // and therefore gets 404, where text of no known form gets 400.
  const std::vector<Row> rows = {
      {"no file", {{"text", {}, "hi"}}, 400, "No file provided"},
      {"empty file name", {{"file", "", "x"}}, 400, "No file provided"},
      {"later part without a name", {{"file", "a.txt", "x"}, {"file", {}, "y"}}, 400, "No file provided"},
      {"empty file", {{"file", "a.txt", ""}}, 400, "Empty file"},
      {"conversation with a space",
       {{"file", "a.txt", "x"}, {"conversation_id", {}, " all"}},
       400,
       "Unknown conversation"},
      {"two letters", {{"file", "a.txt", "x"}, {"conversation_id", {}, "al"}}, 400, "Unknown conversation"},
      {"unknown group", {{"file", "a.txt", "x"}, {"conversation_id", {}, "grp:nope"}}, 404, "Unknown group"},
  };
  for (const auto& row : rows) {
    const auto r = send_file(row.fields);
    EXPECT_EQ(r.status, row.status) << row.label;
    EXPECT_EQ(json_of(r)["error"], row.error) << row.label;
  }
  auto c = upload_call("/api/messages/send-file", {{"file", "a.txt", "x"}});
  // Cuts off the end of the multipart body, so the parser meets a form that stops early.
  c.body.resize(c.body.size() - 10);
  EXPECT_EQ(json_of(call(c))["error"].get<std::string>().rfind("Bad upload: ", 0), 0u);
  EXPECT_EQ(send_file({{"file", "a.txt", "x"}}, test::REMOTE_PEER).status, 403);
  // Checked once after all the refusals, so a single stored message, kept file or peer request
  // from any of them fails the test.
  EXPECT_TRUE(messages_file().empty());
  EXPECT_FALSE(fs::exists(account_dir() / "Messages"));
  EXPECT_TRUE(peer.requests().empty());
}

TEST_F(MessageFiles, AttachmentsOverTheCapAreRefusedBeforeTheyAreKept) {
  // Declared too large: refused from the header alone.
  auto c = upload_call("/api/messages/send-file", {{"file", "a.bin", "x"}});
  // The body is tiny; only the declared length is over the cap. This shows that the refusal does
  // not wait for the content to arrive.
  c.headers.push_back({"Content-Length", std::to_string(messages::MAX_MESSAGE_FILE_BYTES * 2)});
  auto r = call(c);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(json_of(r)["error"], messages::FILE_TOO_LARGE);
  // Sent without a usable length: counted as it arrives.
  r = send_file({{"file", "a.bin", std::string(messages::MAX_MESSAGE_FILE_BYTES + 1, 'x')}});
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(json_of(r)["error"], messages::FILE_TOO_LARGE);
  EXPECT_TRUE(messages_file().empty());
  // The part written before the limit was reached must be removed again, or refused uploads would
  // fill the disk.
  EXPECT_TRUE(fs::is_empty(config::data_dir() / "tmp"));
  // Exactly at the cap passes.
  r = send_file({{"file", "a.bin", std::string(messages::MAX_MESSAGE_FILE_BYTES, 'x')}});
  EXPECT_EQ(r.status, 200) << test::body_of(r);
}

TEST_F(MessageFiles, SignedOutSendsButKeepsNothing) {
  peer.answer("POST", "/api/upload", 200, "{}");
  peer.answer("POST", "/api/messages", 200, "{}");
  // Deleted only now, because the fixture signs in during its set-up and the test needs the state
  // after that.
  auth::delete_account_session();
  const auto r = send_file({{"file", "a.txt", "x"}, {"conversation_id", {}, ""}});
  ASSERT_EQ(r.status, 200) << test::body_of(r);
  // With no session the file still goes to one device. Its empty conversation id is accepted like
  // a missing one.
  EXPECT_EQ(json_of(r)["delivered"], 1);
  EXPECT_FALSE(fs::exists(account_dir() / "Messages"));
  // The sign-in check comes before the path is looked at, so this is 403 and not the 404 of a
  // missing file.
  EXPECT_EQ(fetch("Messages/x").status, 403);
  EXPECT_EQ(json_of(fetch("Messages/x"))["error"], "Not signed in");
}

TEST_F(MessageFiles, ServingStaysInsideTheMessagesFolder) {
  const fs::path messages = account_dir() / "Messages";
  test::write_file(messages / "Bob" / "f__note.TXT", "note");
  test::write_file(account_dir() / "secret.txt", "secret");
  fs::create_symlink("/etc/passwd", messages / "Bob" / "out");
  // Seen from Messages/Bob, two steps up is the account folder, so this link leads to the
  // secret.txt written above: inside the account, but outside Messages.
  fs::create_symlink("../../secret.txt", messages / "Bob" / "up");
  // Opening a pipe for reading normally waits for a writer, so serving it would hang the test. The
  // route has to recognise that it is not a regular file.
  ASSERT_EQ(::mkfifo((messages / "Bob" / "pipe").c_str(), 0600), 0);

  auto ok = fetch("Messages/Bob/f__note.TXT");
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(test::body_of(ok), "note");
  EXPECT_EQ(ok.headers.get("content-type"), "text/plain");
  fs::create_symlink("f__note.TXT", messages / "Bob" / "in.svg");
  const auto linked = fetch("Messages/Bob/in.svg");  // a link that stays inside, typed as what it leads to
  EXPECT_EQ(test::body_of(linked), "note");
  // The link's own name would give image/svg+xml; the type must come from f__note.TXT.
  EXPECT_EQ(linked.headers.get("content-type"), "text/plain");

  // Covers steps upward, absolute paths, links leading out, folders with and without a final
  // slash, a pipe and a missing file. All get the identical body, so the reply does not reveal
  // which of them exist.
  for (const std::string rel :
       {"../x", "Messages/../../etc/passwd", "Messages/../secret.txt", "/etc/passwd", "secret.txt", "Messages/Bob/out",
        "Messages/Bob/up", "Messages/Bob", "Messages/Bob/", "Messages", "Messages/Bob/pipe", "Messages/Bob/missing"}) {
    const auto r = fetch(rel);
    EXPECT_EQ(r.status, 404) << rel;
    EXPECT_EQ(test::body_of(r), R"({"error":"Not found"})") << rel;
  }
  EXPECT_EQ(get("/api/messages/file").status, 400);              // no rel
  // A repeated rel is refused instead of one of the two being picked.
  EXPECT_EQ(get("/api/messages/file?rel=a&rel=b").status, 400);  // rel twice
  // The path is one that was served above, so the 403 comes from the caller's address alone.
  EXPECT_EQ(get("/api/messages/file?rel=Messages/Bob/f__note.TXT", test::REMOTE_PEER).status, 403);
}

}  // namespace

namespace {

// Calls the upload function directly, since a name with line breaks has to reach the header writer
// unchanged by form parsing.
TEST_F(MessageFiles, FileNamesCannotBreakOutOfTheirPartHeader) {
  peer.answer("POST", "/api/upload", 200, "{}");
  const fs::path spool = home.path() / "spooled";
  test::write_file(spool, "body");
  server::FormPart part;
  part.name = "file";
  part.filename = "x";
  part.spool = spool;
  // Has to match the four bytes of "body" in the spool file.
  part.size = 4;
  // Holds a quote, a backslash and line breaks that would, if written as they are, end the header,
  // add a second content type and begin the body early.
  const std::string name = "a\"b\\c\r\nContent-Type: text/html\r\n\r\n.txt";
  ASSERT_TRUE(messages::upload_message_file(PEER_ID, name, "fid", "Study PC", part));
  const auto uploads = peer.requests_to("POST", "/api/upload");
  ASSERT_EQ(uploads.size(), 1u);
  const server::Form form = read_peer_form(uploads[0], home.path() / "peer-spool");
  // Exactly two parts show that the name did not disturb the structure of the form.
  ASSERT_EQ(form.parts.size(), 2u);
  // Carriage return and line feed arrive as %0D and %0A, while the quote and backslash are read
  // back as the original characters.
  EXPECT_EQ(form.parts[0].filename, "a\"b\\c%0D%0AContent-Type: text/html%0D%0A%0D%0A.txt");
  // The part may have no content type or a different one, but not the one spelled out in the name.
  EXPECT_FALSE(form.parts[0].content_type.has_value() && *form.parts[0].content_type == "text/html");
  EXPECT_EQ(form.parts[0].bytes().value(), "body");
  EXPECT_EQ(form.parts[1].name, "sender_name");
  EXPECT_EQ(form.parts[1].text, "Study PC");
  EXPECT_TRUE(fs::exists(spool));  // the caller's spool stays for the next target
}

}  // namespace
