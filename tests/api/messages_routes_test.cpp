// The messaging routes in-process: receiving from peers, sending through a fake peer, notices, groups,
// deletion and blocks.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "access/callers.h"
#include "auth/account_session.h"
#include "config/data_folders.h"
#include "config/settings.h"
#include "messages/delivery.h"
#include "messages/outbox.h"
#include "messages/store.h"
#include "messages/typing.h"
#include "remote_fixture.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tessary;

namespace {

// Exercises the messaging routes from both sides: receive() posts to /api/messages as another
// device would, while post() and get() act as this device's own UI. Outgoing traffic goes to the
// fake `peer`, whose recorded requests show what was sent. Most tests then read the messages file
// and the outbox back from disk, so they check what was kept as well as what was answered. The
// token verifier is shared by the whole process, so the fixture installs it before each test and
// removes it afterwards. Several tests write the files by hand first, to start from a known
// history.
constexpr const char* OTHER = "other-pc_00:11:22:33:44:55";
using test::PEER_ID;

// Adds to the relay fixture a known capability token, an empty typing list and short access to the
// stored files.
class MessagesRoutes : public test::RemoteRelayFixture {
 protected:
  void SetUp() override {
    RemoteRelayFixture::SetUp();
    // Exactly one token passes, so a test decides the outcome by the `cap` it sends.
    access::set_capability_verifier([](const std::string& t) { return t == "good-token"; });
    // Typing entries are cleared here so that one left by an earlier test in the same process
    // cannot show up in a list compared exactly.
    messages::clear_typing();
  }
  void TearDown() override {
    // An empty function removes the test verifier, so that it does not stay in force after the
    // fixture is gone.
    access::set_capability_verifier({});
    RemoteRelayFixture::TearDown();
  }

  // The default address is loopback, which this route accepts without a token, so most tests need
  // none. `query` is appended as it stands and must bring its own "?".
  server::HttpResponse receive(const json& body, const std::string& peer = "127.0.0.1", const std::string& query = "") {
    return call(test::post_json("/api/messages" + query, body.dump(), peer));
  }
  // A file that cannot be loaded gives a null value, which differs from the empty array of a
  // history without messages.
  static json messages_file() {
    const auto loaded = messages::load_messages();
    return loaded ? json(*loaded) : json();
  }
  static json outbox_file() { return json(*messages::load_outbox()); }
  // Loads the whole document and saves it back with one key changed, so the other settings
  // survive. A failed ASSERT leaves only this helper, and the calling test goes on.
  static void set_setting(const char* key, const json& value) {
    json doc = config::load_settings().value();
    doc[key] = value;
    ASSERT_TRUE(config::save_settings(doc).ok());
  }
};

// The order of the checks shows in which error comes back: a device that accepts no messages says
// so even to a local caller, and a remote caller hears about its token before its sender id
// matters.
TEST_F(MessagesRoutes, ReceiverChecksAcceptanceThenTheTokenThenTheSender) {
  const json msg = {{"id", "m1"}, {"sender_id", OTHER}, {"text", "hi"}};
  set_setting("accept_messages", false);
  auto r = receive(msg);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, R"({"error":"This device isn't accepting messages"})");
  set_setting("accept_messages", "false");  // not a boolean: accepting
  EXPECT_EQ(receive(msg, test::REMOTE_PEER).body, R"({"error":"Access token required to message this device"})");
  EXPECT_EQ(receive(msg, test::REMOTE_PEER, "?cap=wrong").status, 403);
  // The device_id in the query differs from the sender_id in the body, and the message is still
  // accepted.
  r = receive(msg, test::REMOTE_PEER, "?device_id=x&cap=good-token");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json_of(r), json({{"id", "m1"}, {"status", "received"}}));
  // The Authorization header serves as well, and a duplicate is answered alike without a second record.
  r = call(test::post_json("/api/messages", msg.dump(), test::REMOTE_PEER));
  // No `cap` in this target, so the header alone has to carry the token.
  test::Call c = test::post_json("/api/messages", msg.dump(), test::REMOTE_PEER);
  c.headers.push_back({"Authorization", "Bearer good-token"});
  EXPECT_EQ(json_of(call(c)), json({{"id", "m1"}, {"status", "received"}}));
  // m1 was accepted twice with the same reply but stored once: the id decides what is a duplicate.
  EXPECT_EQ(messages_file().size(), 1u);

  // This device's own id as sender is refused, whoever posts it.
  r = receive(json{{"sender_id", config::local_device_id()}, {"text", "echo"}});
  // The call comes from loopback, where no token is asked for, so this 403 can come only from the
  // check of the sender id.
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(json_of(r)["error"], "A message cannot come from this device's own id");
  EXPECT_EQ(messages_file().size(), 1u);
}

TEST_F(MessagesRoutes, StoredRecordOfATextAndAFileMessage) {
  // "Read" with a capital is not the notice type "read", so this body is stored as a text message.
  // The empty conversation_id becomes "all", the text is trimmed, and fields that have no place in
  // a text record are dropped.
  auto r = receive(json{{"id", "m1"},
                        {"type", "Read"},
                        {"sender_id", OTHER},
                        {"sender_name", "Other"},
                        {"text", "  hello \n"},
                        {"sent_at", -5},
                        {"conversation_id", ""},
                        {"conversation_kind", "all"},
                        {"participants", {"a"}},
                        {"reply_to", {{"id", "x"}}},
                        {"emoji", "ignored"}});
  ASSERT_EQ(r.status, 200);
  const json text = messages_file()[0];
  EXPECT_EQ(text["text"], "hello");
  EXPECT_EQ(text["conversation_id"], "all");
  EXPECT_EQ(text["direction"], "in");
  // The sender's time is kept as given, even a negative one; received_at comes from this node's
  // own clock.
  EXPECT_EQ(text["sent_at"], -5);
  EXPECT_NEAR(text["received_at"].get<double>(), static_cast<double>(messages::unix_now()), 2);
  EXPECT_EQ(text["reply_to"], json({{"id", "x"}}));
  EXPECT_FALSE(text.contains("emoji") || text.contains("type") || text.contains("participants"));

  // A blank text is allowed for a file message. What the body leaves out is filled in: size 0, an
  // empty rel_path and sender_id, and the sender name "Device".
  r = receive(json{{"type", "file"}, {"text", " "}, {"file_name", "a.txt"}});
  ASSERT_EQ(r.status, 200);
  const json file = messages_file()[1];
  // The body had no id, so the receiver makes one, and the reply must name the same id as the
  // stored record.
  EXPECT_EQ(file["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(json_of(r)["id"], file["id"]);
  EXPECT_EQ(file["msg_type"], "file");
  EXPECT_EQ(file["file_name"], "a.txt");
  EXPECT_EQ(file["file_size"], 0);
  EXPECT_EQ(file["rel_path"], "");
  EXPECT_EQ(file["sender_id"], "");
  EXPECT_EQ(file["sender_name"], "Device");

  // Blank text, a type with no text and an empty body all end in the same refusal.
  for (const json& bad : {json{{"text", " \n "}}, json{{"type", "TEXT"}}, json::object()}) {
    r = receive(bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(json_of(r)["error"], "Empty message");
  }
  // What a peer may leave here is bounded: a long text, or a short one with a huge member list or reaction.
  for (const json& big : {json{{"text", std::string(messages::MAX_MESSAGE_BYTES + 1, 'x')}},
                          json{{"text", "x"}, {"participants", json::array()}},
                          json{{"type", "reaction"},
                               {"target_id", "m1"},
                               {"sender_id", OTHER},
                               {"emoji", std::string(messages::MAX_MESSAGE_BYTES, 'x')}}}) {
    // The loop variable is const, so the member list is built in a copy. 40000 ids of 30
    // characters are 1,200,000 bytes before quotes and commas, around a text of a single
    // character.
    json body = big;
    if (body.contains("participants"))
      for (int i = 0; i < 40000; ++i) body["participants"].push_back(std::string(30, 'p'));
    r = receive(body);
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(json_of(r)["error"], "Message too long");
  }
  // The text alone already equals the limit, so the fields around it push the record over.
  EXPECT_EQ(
      post("/api/messages/send", {{"text", std::string(messages::MAX_MESSAGE_BYTES, 'x')}, {"reply_to", "q"}}).status,
      413);
  // Still the text and the file message from above: no refused body left a record.
  EXPECT_EQ(messages_file().size(), 2u);
}

// The first message creates grp:1 with its members, and lacking a conversation_name it is called
// "Group". The second brings another name and member list, and changes neither.
TEST_F(MessagesRoutes, GroupsAreLearnedFromTheFirstMessageOnly) {
  ASSERT_EQ(receive(json{{"text", "a"},
                         {"conversation_id", "grp:1"},
                         {"conversation_kind", "group"},
                         {"participants", {OTHER, "me"}}})
                .status,
            200);
  ASSERT_EQ(receive(json{{"text", "b"},
                         {"conversation_id", "grp:1"},
                         {"conversation_kind", "group"},
                         {"conversation_name", "Renamed"},
                         {"participants", {"z"}}})
                .status,
            200);
  // "Group" is not "group", and "all" does not describe a grp: id, so neither message creates a
  // group.
  receive(json{{"text", "c"}, {"conversation_id", "grp:2"}, {"conversation_kind", "Group"}});
  receive(json{{"text", "d"}, {"conversation_id", "grp:3"}, {"conversation_kind", "all"}});
  const json groups = json_of(get("/api/conversations"))["groups"];
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0], json({{"id", "grp:1"}, {"kind", "group"}, {"name", "Group"}, {"members", {OTHER, "me"}}}));
  // The fourth message is stored under its own conversation id even though no group was learned
  // from it.
  EXPECT_EQ(messages_file()[3]["conversation_id"], "grp:3");
}

TEST_F(MessagesRoutes, NoticesDispatchOnTheirTypeAndBlockedSendersChangeNothing) {
  fs::create_directories(config::data_dir());
  // The record starts without read_by and reactions, so each key seen later was put there by a
  // notice.
  test::write_file(
      *messages::messages_path(),
      json::array({json{{"id", "out1"}, {"direction", "out"}, {"conversation_id", "all"}, {"sent_at", 10}}}).dump());
  // The message was sent at 10 and the notice reaches only to 5, so nothing is marked, yet the
  // reply is the usual one.
  EXPECT_EQ(json_of(receive(json{{"type", "read"}, {"up_to", 5}, {"sender_id", OTHER}})), json({{"status", "read"}}));
  EXPECT_FALSE(messages_file()[0].contains("read_by"));
  receive(json{{"type", "read"}, {"sender_id", OTHER}});  // up to now
  EXPECT_EQ(messages_file()[0]["read_by"], json::array({OTHER}));
  // The action "ad" is not a known word and still adds the reaction.
  EXPECT_EQ(json_of(receive(json{
                {"type", "reaction"}, {"target_id", "out1"}, {"emoji", "👍"}, {"sender_id", OTHER}, {"action", "ad"}})),
            json({{"status", "reacted"}}));
  EXPECT_EQ(messages_file()[0]["reactions"], json({{"👍", {OTHER}}}));
  // An empty emoji and a missing sender each leave the reactions as they were.
  receive(json{{"type", "reaction"}, {"target_id", "out1"}, {"emoji", ""}, {"sender_id", OTHER}});
  receive(json{{"type", "reaction"}, {"target_id", "out1"}, {"emoji", "x"}});
  EXPECT_EQ(messages_file()[0]["reactions"], json({{"👍", {OTHER}}}));
  EXPECT_EQ(
      json_of(receive(json{{"type", "typing"}, {"sender_id", OTHER}, {"sender_name", "Other"}, {"is_typing", true}})),
      json({{"status", "typing"}}));
  EXPECT_EQ(json_of(get("/api/messages"))["typing"],
            json::array({{{"conversation_id", "all"}, {"sender_id", OTHER}, {"sender_name", "Other"}}}));
  receive(json{{"type", "typing"}, {"sender_id", OTHER}});  // no is_typing: stopped
  EXPECT_EQ(json_of(get("/api/messages"))["typing"], json::array());

  ASSERT_EQ(post("/api/blocks/set", {{"device_id", OTHER}, {"blocked", true}}).status, 200);
  // Comparing the raw text of the file also catches a rewrite that would leave the same records in
  // another form.
  const std::string before = test::read_file(*messages::messages_path());
  for (const json& m : {json{{"text", "hi"}, {"sender_id", OTHER}}, json{{"type", "read"}, {"sender_id", OTHER}},
                        json{{"type", "typing"}, {"sender_id", OTHER}, {"is_typing", true}},
                        json{{"type", "reaction"}, {"target_id", "out1"}, {"emoji", "x"}, {"sender_id", OTHER}}}) {
    // A blocked sender gets 200 and "received" for all four types, not "read", "typing" or
    // "reacted", while nothing is stored or shown.
    const auto r = receive(m);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(json_of(r), json({{"status", "received"}}));
  }
  EXPECT_EQ(test::read_file(*messages::messages_path()), before);
  EXPECT_EQ(json_of(get("/api/messages"))["typing"], json::array());
}

TEST_F(MessagesRoutes, AReceiverThatIsNotSignedInRefusesMessagesSoTheSenderKeepsThem) {
  auth::delete_account_session();
  const auto r = receive(json{{"id", "m1"}, {"text", "hi"}});
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(json_of(r)["error"], "This device is not signed in");
  // The list route does not fail when signed out; it answers with two empty lists.
  EXPECT_EQ(json_of(get("/api/messages")), json({{"messages", json::array()}, {"typing", json::array()}}));
}

TEST_F(MessagesRoutes, UiRoutesAnswerOnlyThisDevice) {
  EXPECT_EQ(get("/api/messages", test::REMOTE_PEER).body, R"({"error":"Local access only"})");
  EXPECT_EQ(post("/api/messages/send", {{"text", "hi"}}, test::REMOTE_PEER).status, 403);
  const std::string session = "0123456789abcdef0123456789abcdef";
  // A session token added here lets a caller from a remote address use the UI routes, which were
  // refused to the same address just before.
  access::add_ui_session_token(session);
  EXPECT_EQ(get("/api/messages", test::REMOTE_PEER, {{"X-Session-Token", session}}).status, 200);
  // The tokens belong to the process, not to the fixture, so the test removes its own.
  access::clear_ui_session_tokens();
}

TEST_F(MessagesRoutes, SendDeliversStoresAndQueuesWhatFailed) {
  pin_devices({PEER_ID, OTHER});
  peer.answer("POST", "/api/messages", 200, R"({"status":"received"})");
  // The other device lies at an address where nobody answers.
  std::vector<discovery::RawDevice> devices = discovery::account_devices();
  // Index 1 is OTHER, as the devices were pinned in the order PEER_ID, OTHER.
  devices[1].port = static_cast<std::uint32_t>(test::closed_port());
  discovery::replace_account_devices(devices);

  // reply_to may be any value and travels unchanged, here the number 5, while a null
  // forwarded_from is left out of the message.
  auto r = post("/api/messages/send", {{"text", "  hello  "}, {"reply_to", 5}, {"forwarded_from", nullptr}});
  ASSERT_EQ(r.status, 200);
  const json reply = json_of(r);
  EXPECT_EQ(reply["status"], "sent");
  // Two targets: PEER_ID answers and counts as delivered, OTHER's closed port makes the one
  // failure.
  EXPECT_EQ(reply["targets"], 2);
  EXPECT_EQ(reply["delivered"], 1);
  EXPECT_EQ(reply["failed"], 1);

  const auto sent = peer.requests_to("POST", "/api/messages");
  ASSERT_EQ(sent.size(), 1u);
  expect_peer_pairs(sent[0]);
  const json wire = json::parse(sent[0].body);
  EXPECT_EQ(wire["id"], reply["id"]);
  EXPECT_EQ(wire["text"], "hello");
  EXPECT_EQ(wire["type"], "text");
  EXPECT_EQ(wire["conversation_kind"], "all");
  EXPECT_EQ(wire["conversation_name"], "All devices");
  EXPECT_EQ(wire["reply_to"], 5);
  EXPECT_FALSE(wire.contains("forwarded_from"));
  // For "all" the list of participants ends with the sending device itself.
  EXPECT_EQ(wire["participants"].back(), config::local_device_id());

  const json record = messages_file()[0];
  EXPECT_EQ(record["direction"], "out");
  // Named as the device list names them (an account device without a name shows as "Unknown").
  EXPECT_EQ(record["delivered_to"], json::array({{{"device_id", PEER_ID}, {"name", "Unknown"}}}));
  EXPECT_EQ(record["failed_to"], json::array({{{"device_id", OTHER}, {"name", "Unknown"}}}));
  const json queued = outbox_file();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0]["target_device_id"], OTHER);
  EXPECT_EQ(queued[0]["message_id"], reply["id"]);
  // The queued message holds no token; a pass asks for one when it opens the device.
  EXPECT_FALSE(queued[0]["wire"].contains("cap"));
  EXPECT_EQ(queued[0]["wire"]["text"], "hello");

  // The retry reaches the device once it answers: it moves to delivered_to and leaves the outbox.
  devices[1].port = peer.port();
  discovery::replace_account_devices(devices);
  // The callback takes the place of the network: returning true counts as delivered. It checks
  // that the pass hands over the target's id and the message as an object.
  ASSERT_TRUE(messages::run_outbox_pass(messages::unix_now(), [](const std::string& id, const json& w) {
                return id == OTHER && w.is_object();
              }).ok());
  EXPECT_EQ(outbox_file(), json::array());
  EXPECT_EQ(messages_file()[0]["failed_to"], json::array());
  EXPECT_EQ(messages_file()[0]["delivered_to"].size(), 2u);
}

// The record and its queue entries exist before any device is reached: a device that answers with a read
// notice and a reaction at once finds the record, and an outbox pass meanwhile leaves the send's entries alone.
TEST_F(MessagesRoutes, SendStoresAndQueuesBeforeDeliveringAndKeepsNoticesThatArriveMeanwhile) {
  const std::string me = config::local_device_id();
  // Filled by the handler while the send is waiting for the peer's answer, and read only after
  // post() has returned.
  json at_delivery_record, at_delivery_outbox;
  std::vector<std::string> tried_by_pass;
  // The fake peer reads a posted body aside: the request as recorded (just before the answer) holds it.
  peer.handle("POST", "/api/messages", [&](const httplib::Request&, httplib::Response& res) {
    const json wire = json::parse(peer.requests_to("POST", "/api/messages").back().body);
    const std::string id = wire["id"];
    // The peer has not answered yet, so these copies show what was on disk before the outcome was
    // known.
    at_delivery_record = messages_file();
    at_delivery_outbox = outbox_file();
    // The callback would accept everything, so an entry taken by this pass would appear in
    // tried_by_pass and leave the queue as delivered.
    ASSERT_TRUE(messages::run_outbox_pass(messages::unix_now(), [&](const std::string& target, const json&) {
                  tried_by_pass.push_back(target);
                  return true;
                }).ok());
    // Both notices change the record while the send is still under way. If the send later wrote
    // back its own earlier copy, they would be lost.
    EXPECT_EQ(
        receive(json{{"type", "read"}, {"conversation_id", wire["conversation_id"]}, {"sender_id", PEER_ID}}).status,
        200);
    EXPECT_EQ(receive(json{{"type", "reaction"},
                           {"conversation_id", wire["conversation_id"]},
                           {"target_id", id},
                           {"emoji", "👍"},
                           {"sender_id", PEER_ID}})
                  .status,
              200);
    res.status = 200;
    res.set_content(R"({"status":"received"})", "application/json");
  });

  const auto r = post("/api/messages/send", {{"text", "hi"}, {"conversation_id", "dm:" + me + "|" + PEER_ID}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json_of(r)["delivered"], 1);
  const std::string id = json_of(r)["id"];

  ASSERT_EQ(at_delivery_record.size(), 1u);
  EXPECT_EQ(at_delivery_record[0]["id"], id);
  EXPECT_EQ(at_delivery_record[0]["delivered_to"], json::array());
  // Until it answers, a target is listed as failed and has a queue entry. Should the process stop
  // in the middle of a delivery, the message is still waiting to be sent.
  EXPECT_EQ(at_delivery_record[0]["failed_to"], json::array({{{"device_id", PEER_ID}, {"name", "Unknown"}}}));
  ASSERT_EQ(at_delivery_outbox.size(), 1u);
  EXPECT_EQ(at_delivery_outbox[0]["message_id"], id);
  EXPECT_EQ(at_delivery_outbox[0]["target_device_id"], PEER_ID);
  EXPECT_TRUE(tried_by_pass.empty());

  // After the answer the device has moved from failed_to to delivered_to and its queue entry is
  // gone, with the read mark and the reaction still in place.
  const json record = messages_file()[0];
  EXPECT_EQ(record["delivered_to"], json::array({{{"device_id", PEER_ID}, {"name", "Unknown"}}}));
  EXPECT_EQ(record["failed_to"], json::array());
  EXPECT_EQ(record["read_by"], json::array({PEER_ID}));
  EXPECT_EQ(record["reactions"], json({{"👍", {PEER_ID}}}));
  EXPECT_EQ(outbox_file(), json::array());
}

// A record that cannot be stored is answered 500 before anything goes out: the user's second try is the only
// copy anywhere.
TEST_F(MessagesRoutes, ASendWhoseRecordCannotBeStoredReachesNoDevice) {
  peer.answer("POST", "/api/messages", 200, "{}");
  fs::create_directories(*messages::messages_path());  // a folder where the file belongs: unreadable
  const auto r = post("/api/messages/send", {{"text", "hi"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(peer.requests_to("POST", "/api/messages").empty());
  EXPECT_EQ(outbox_file(), json::array());
}

// An unchanged store is answered 304 without a body; any change (a message, the typing list, the file changed
// on disk) gives a new tag and the whole reply.
TEST_F(MessagesRoutes, TheListIsTaggedAndAnUnchangedOneIsAnswered304) {
  auto first = get("/api/messages");
  ASSERT_EQ(first.status, 200);
  const auto tag = first.headers.get("etag");
  ASSERT_TRUE(tag);
  EXPECT_EQ(tag->front(), '"');
  // The 304 reply carries the tag as well, the same one as the full reply.
  EXPECT_EQ(get("/api/messages", "127.0.0.1", {{"If-None-Match", *tag}}).headers.get("etag"), tag);

  struct Case {
    std::string if_none_match;
    int status;
  };
  // A weak form of the tag, a list containing it and "*" all match; another tag or an empty header
  // brings the whole list.
  for (const Case& c : std::vector<Case>{
           {*tag, 304}, {"W/" + *tag, 304}, {"\"other\", " + *tag, 304}, {"*", 304}, {"\"other\"", 200}, {"", 200}}) {
    const auto r = get("/api/messages", "127.0.0.1", {{"If-None-Match", c.if_none_match}});
    EXPECT_EQ(r.status, c.status) << c.if_none_match;
    if (c.status == 304) EXPECT_EQ(r.body, "");
  }

  std::vector<std::string> tags{*tag};
  // Asks with the tag of the previous step, so each change must show against the state just before
  // it, and then checks that the new tag holds while nothing changes.
  auto changed = [&](const char* what) {
    const auto r = get("/api/messages", "127.0.0.1", {{"If-None-Match", tags.back()}});
    EXPECT_EQ(r.status, 200) << what;
    const auto now = r.headers.get("etag");
    ASSERT_TRUE(now) << what;
    EXPECT_NE(*now, tags.back()) << what;
    tags.push_back(*now);
    EXPECT_EQ(get("/api/messages", "127.0.0.1", {{"If-None-Match", *now}}).status, 304) << what;
  };
  ASSERT_EQ(receive(json{{"id", "m1"}, {"sender_id", OTHER}, {"text", "hi"}}).status, 200);
  changed("a received message");
  receive(json{{"type", "typing"}, {"sender_id", OTHER}, {"is_typing", true}});
  changed("typing");
  receive(json{{"type", "typing"}, {"sender_id", OTHER}, {"is_typing", false}});
  changed("typing stopped");
  receive(json{{"type", "reaction"}, {"target_id", "m1"}, {"emoji", "x"}, {"sender_id", OTHER}});
  changed("a reaction");
  // Written past the store's own functions, so the tag has to follow the file on disk and not only
  // changes made through the routes.
  test::write_file(*messages::messages_path(), "[]");
  changed("the file rewritten by hand");
  EXPECT_EQ(json_of(get("/api/messages"))["messages"], json::array());
}

// A listener on 127.0.0.1 that takes each connection and closes it unanswered: a device that cannot be
// reached, whose connection attempts can be counted.
class HangUp {
 public:
  HangUp() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port stays 0 from the zeroed address, so the system picks a free one, which getsockname
    // then reads back.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      ADD_FAILURE() << "cannot listen";
    port_ = ntohs(a.sin_port);
    // Started last, when the socket is already listening.
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        // Waits at most 50 ms at a time, so a stop request is noticed soon; a plain accept would
        // block until someone connected.
        if (::poll(&p, 1, 50) <= 0) continue;
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        // Counted before the close, so a client that has seen the hang-up is already in the count.
        ++accepted_;
        ::close(client);
      }
    });
  }
  ~HangUp() {
    // The thread must have ended before the socket is closed, or it could poll a descriptor number
    // that is closed or already used for something else.
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  // Written by the listener thread and read by the test.
  std::atomic<int> accepted_{0};
  // Declared last, so it is destroyed before the members its loop uses.
  std::jthread thread_;
};

// An outbox pass asks one capability token per device and, once a device proves unreachable, tries none of its
// other entries; a device that answers but refuses one message still gets the next.
TEST_F(MessagesRoutes, AnOutboxPassOpensEachDeviceOnceAndStopsAtAnUnreachableOne) {
  HangUp down;
  pin_devices({PEER_ID, OTHER});
  std::vector<discovery::RawDevice> devices = discovery::account_devices();
  devices[1].port = down.port();
  discovery::replace_account_devices(devices);
  peer.handle("POST", "/api/messages", [this](const httplib::Request&, httplib::Response& res) {
    // One message is refused by its text, so the peer is reachable and yet one of its entries
    // fails.
    res.status = json::parse(peer.requests_to("POST", "/api/messages").back().body)["text"] == "refused" ? 413 : 200;
  });
  const std::int64_t now = messages::unix_now();
  json queue = json::array();
  // Eight entries, with the two devices taking turns, so the pass has to remember each device's
  // state across entries that are not neighbours.
  for (const std::string text : {"a", "refused", "b", "c"})
    for (const char* target : {PEER_ID, OTHER})
      queue.push_back(messages::build_outbox_entry("m-" + text + target, "all", target, "Name",
                                                   json{{"id", "m-" + text + target}, {"text", text}}));
  fs::create_directories(config::data_dir());
  test::write_file(*messages::outbox_path(), queue.dump());
  // Forgets earlier requests, so the token count below covers this pass alone.
  stub.clear();

  // With an OpenDevice the pass opens the devices over the network, unlike the callback per entry
  // used in the tests above.
  const auto pass = messages::run_outbox_pass(now, messages::OpenDevice(messages::open_device));
  ASSERT_TRUE(pass.ok());
  // PEER_ID takes a, b and c, which makes 3. Its refused message and all four entries for OTHER
  // make 5 failures.
  EXPECT_EQ(pass->delivered, 3u);
  EXPECT_EQ(pass->failed, 5u);
  EXPECT_EQ(stub.requests_to("POST", "/api/access/token").size(), 2u);
  // One connection for four entries: after the first failure the other three were not tried.
  EXPECT_EQ(down.accepted(), 1);
  EXPECT_EQ(peer.requests_to("POST", "/api/messages").size(), 4u);
  const json left = outbox_file();
  ASSERT_EQ(left.size(), 5u);
  // Entries skipped because their device was unreachable count an attempt too.
  for (const auto& e : left) EXPECT_EQ(e["attempts"], 1) << e;
}

// A rename reaches the other devices at once: text, file and notices go out under the new name, and a file is
// kept and uploaded under the folder its rel_path names.
TEST_F(MessagesRoutes, OutgoingMessagesCarryTheNameOfTheLatestRename) {
  set_setting("device_name", "Study PC");
  peer.answer("POST", "/api/messages", 200, "{}");
  peer.answer("POST", "/api/upload", 200, "{}");
  // The blanks around the new name are trimmed before it is used.
  ASSERT_EQ(post("/api/device/update", {{"device_name", "  Den PC "}}).status, 200);
  const std::string name = "Den PC";

  ASSERT_EQ(post("/api/messages/send", {{"text", "hi"}}).status, 200);
  EXPECT_EQ(json::parse(peer.requests_to("POST", "/api/messages").back().body)["sender_name"], name);
  EXPECT_EQ(messages_file().back()["sender_name"], name);

  ASSERT_EQ(post("/api/messages/typing", {{"is_typing", true}}).status, 200);
  const json typing = json::parse(peer.requests_to("POST", "/api/messages").back().body);
  EXPECT_EQ(typing["type"], "typing");
  EXPECT_EQ(typing["sender_name"], name);

  const auto r = call(upload_call("/api/messages/send-file", {{"file", "a.txt", "data"}}));
  ASSERT_EQ(r.status, 200) << test::body_of(r);
  const json wire = json::parse(peer.requests_to("POST", "/api/messages").back().body);
  EXPECT_EQ(wire["sender_name"], name);
  // rfind from position 0 can match only at the start, so this checks the prefix.
  EXPECT_EQ(wire["rel_path"].get<std::string>().rfind("Messages/Den PC/", 0), 0u) << wire["rel_path"];
  EXPECT_EQ(messages_file().back()["rel_path"], wire["rel_path"]);
  const server::Form form = read_peer_form(peer.requests_to("POST", "/api/upload").back(), home.path() / "spool");
  ASSERT_NE(form.find("sender_name"), nullptr);
  EXPECT_EQ(form.find("sender_name")->text, name);

  // The settings name is left as it was.
  EXPECT_EQ(config::effective_device_name(), "Study PC");
}

TEST_F(MessagesRoutes, SendResolvesEachKindOfConversation) {
  struct Case {
    std::string conversation;
    int status;
    std::string error;
  };
  // Conversation ids are compared exactly, without trimming or ignoring case. A well-formed group
  // id that names no group is a 404, the others are a 400.
  for (const Case& c : std::vector<Case>{{" all", 400, "Unknown conversation"},
                                         {"All", 400, "Unknown conversation"},
                                         {"dm", 400, "Unknown conversation"},
                                         {"grp:missing", 404, "Unknown group"}}) {
    const auto r = post("/api/messages/send", {{"text", "x"}, {"conversation_id", c.conversation}});
    EXPECT_EQ(r.status, c.status) << c.conversation;
    EXPECT_EQ(json_of(r)["error"], c.error);
  }
  // "All" is unknown as well, so this error shows that the text is checked before the
  // conversation.
  EXPECT_EQ(json_of(post("/api/messages/send", {{"text", "  "}, {"conversation_id", "All"}}))["error"],
            "Empty message");
  EXPECT_TRUE(messages_file().empty());

  // A conversation of this device with itself, and a group of this device alone: stored, sent to nobody.
  const std::string me = config::local_device_id();
  auto r = post("/api/messages/send", {{"text", "note"}, {"conversation_id", "dm:" + me + "|" + me}});
  EXPECT_EQ(json_of(r)["targets"], 0);
  // The empty member is dropped and this device is added, which leaves a group of one.
  const json group = json_of(post("/api/conversations/create", {{"name", " Solo "}, {"members", {""}}}));
  EXPECT_EQ(group["name"], "Solo");
  EXPECT_EQ(group["members"], json::array({me}));
  r = post("/api/messages/send", {{"text", "to myself"}, {"conversation_id", group["id"]}});
  EXPECT_EQ(json_of(r)["targets"], 0);
  EXPECT_EQ(messages_file().size(), 2u);
  EXPECT_EQ(outbox_file(), json::array());
  EXPECT_TRUE(peer.requests().empty());

  // A direct conversation reaches its one device; a member the lists do not know is still a target, named
  // "Device", and waits in the outbox.
  peer.answer("POST", "/api/messages", 200, "{}");
  r = post("/api/messages/send", {{"text", "direct"}, {"conversation_id", "dm:" + me + "|" + PEER_ID}});
  EXPECT_EQ(json_of(r)["delivered"], 1);
  const json wire = json::parse(peer.requests_to("POST", "/api/messages").back().body);
  EXPECT_EQ(wire["conversation_kind"], "direct");
  EXPECT_EQ(wire["participants"], json::array({me, PEER_ID}));
  // This device is already among the members, so it is not added again, and the given order is
  // kept.
  const json team = json_of(post("/api/conversations/create", {{"name", "Team"}, {"members", {PEER_ID, "ghost", me}}}));
  EXPECT_EQ(team["members"], json::array({PEER_ID, "ghost", me}));
  // The sender is no target of its own message: of three members two remain, PEER_ID delivered and
  // "ghost" failed.
  r = post("/api/messages/send", {{"text", "team"}, {"conversation_id", team["id"]}});
  EXPECT_EQ(json_of(r),
            json({{"delivered", 1}, {"failed", 1}, {"id", json_of(r)["id"]}, {"status", "sent"}, {"targets", 2}}));
  EXPECT_EQ(outbox_file()[0]["target_name"], "Device");
  EXPECT_EQ(json::parse(peer.requests_to("POST", "/api/messages").back().body)["conversation_name"], "Team");
}

TEST_F(MessagesRoutes, ReactionsToggleAndNoticesGoToTheRecipients) {
  peer.answer("POST", "/api/messages", 200, "{}");
  fs::create_directories(config::data_dir());
  // The record names no conversation, and the reactions and notices below treat it as part of
  // "all".
  test::write_file(*messages::messages_path(), json::array({json{{"id", "m1"}}}).dump());
  auto r = post("/api/messages/react", {{"target_id", "m1"}, {"emoji", " 👍 "}});
  EXPECT_EQ(json_of(r), json({{"added", true}, {"status", "ok"}}));
  // The same emoji a second time takes the reaction back. The first one was trimmed, so " 👍 " and
  // "👍" are the same reaction.
  r = post("/api/messages/react", {{"target_id", "m1"}, {"emoji", "👍"}, {"conversation_id", ""}});
  EXPECT_EQ(json_of(r), json({{"added", false}, {"status", "ok"}}));
  // Holds whether the emptied reactions object stays in the record or is removed, since contains()
  // is false for a missing value too.
  EXPECT_FALSE(messages_file()[0]["reactions"].contains("👍"));
  const auto notices = peer.requests_to("POST", "/api/messages");
  ASSERT_EQ(notices.size(), 2u);
  const json first = json::parse(notices[0].body);
  EXPECT_EQ(first["action"], "add");
  EXPECT_EQ(first["emoji"], "👍");
  EXPECT_EQ(first["conversation_id"], "all");
  EXPECT_EQ(json::parse(notices[1].body)["action"], "remove");
  EXPECT_EQ(post("/api/messages/react", {{"target_id", " "}, {"emoji", "x"}}).body,
            R"({"error":"target_id and emoji required"})");

  EXPECT_EQ(json_of(post("/api/messages/read", {{"up_to", 99}})), json({{"status", "ok"}}));
  EXPECT_EQ(json_of(post("/api/messages/typing", {{"is_typing", true}})), json({{"status", "ok"}}));
  const auto all = peer.requests_to("POST", "/api/messages");
  // Two reactions, one read notice and one typing notice; the refused reaction with a blank target
  // sent none.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(json::parse(all[2].body)["up_to"], 99);
  EXPECT_EQ(json::parse(all[3].body)["is_typing"], true);
  EXPECT_EQ(json_of(get("/api/messages"))["typing"], json::array());  // the sender's own list is untouched
}

TEST_F(MessagesRoutes, DeletingAndBlocking) {
  fs::create_directories(config::data_dir());
  test::write_file(*messages::messages_path(),
                   json::array({json{{"id", "a"}}, json{{"id", "b"}, {"conversation_id", "grp:1"}}}).dump());
  const std::string before = test::read_file(*messages::messages_path());
  // Deleting an id that does not exist is answered as a success, and the file stays exactly as it
  // was.
  EXPECT_EQ(json_of(post("/api/messages/delete", {{"id", "zzz"}})), json({{"status", "deleted"}}));
  EXPECT_EQ(test::read_file(*messages::messages_path()), before);
  // An empty conversation_id means "all", and a record without one belongs there: "a" goes and "b"
  // in grp:1 stays.
  EXPECT_EQ(json_of(post("/api/messages/delete-conversation", {{"conversation_id", ""}})),
            json({{"removed", 1}, {"status", "deleted"}}));
  EXPECT_EQ(json_of(post("/api/messages/delete", {{"id", "b"}})), json({{"status", "deleted"}}));
  EXPECT_TRUE(messages_file().empty());

  EXPECT_EQ(post("/api/blocks/set", {{"device_id", "  "}, {"blocked", true}}).body,
            R"({"error":"device_id required"})");
  post("/api/blocks/set", {{"device_id", "B"}, {"blocked", true}});
  // Blocking the same device twice lists it once.
  const auto r = post("/api/blocks/set", {{"device_id", "B"}, {"blocked", true}});
  EXPECT_EQ(json_of(r), json({{"blocked", {"B"}}, {"status", "ok"}}));
  post("/api/blocks/set", {{"device_id", " C "}, {"blocked", true}});
  // The id is stored with its blanks, as given; only an id that is blank throughout is refused.
  EXPECT_EQ(json_of(get("/api/blocks")), json({{"blocked", {"B", " C "}}}));
  EXPECT_EQ(json_of(post("/api/blocks/set", {{"device_id", "B"}, {"blocked", false}}))["blocked"],
            json::array({" C "}));
}

// Blocks from many requests at once all land: each change reads and writes the settings under their lock.
TEST_F(MessagesRoutes, ConcurrentBlocksAreAllKept) {
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      // Thread and step make every id different, from d0-0 to d7-9, so a lost write shows up as a
      // missing entry.
      for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(config::set_device_blocked("d" + std::to_string(t) + "-" + std::to_string(i), true).ok());
    });
  // Destroying the threads joins them, so all changes are done before the count of 8 times 10 is
  // read.
  threads.clear();
  EXPECT_EQ(config::blocked_device_ids().size(), 80u);
}

}  // namespace
