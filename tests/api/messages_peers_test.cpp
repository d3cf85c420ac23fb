// What other devices can make this node keep: a message the sender accepts is one its receivers accept, file
// messages point at the receiver's own copy, and no peer can bloat or rewrite the stored history.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "access/callers.h"
#include "config/data_folders.h"
#include "config/settings.h"
#include "files/folder_config.h"
#include "messages/conversations.h"
#include "messages/messaging.h"
#include "messages/store.h"
#include "remote_fixture.h"
#include "util/text.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tessary;

namespace {

constexpr const char* OTHER = "other-pc_00:11:22:33:44:55";
using test::PEER_ID;

class MessagesFromPeers : public test::RemoteRelayFixture {
 protected:
  void SetUp() override {
    RemoteRelayFixture::SetUp();
    access::set_capability_verifier([](const std::string& t) { return t == "good-token"; });
  }
  void TearDown() override {
    access::set_capability_verifier({});
    RemoteRelayFixture::TearDown();
  }

  // A record posted by another computer of the account, with a valid token.
  server::HttpResponse from_peer(const json& body) {
    return call(test::post_json("/api/messages?cap=good-token", body.dump(), test::REMOTE_PEER));
  }
  static json messages_file() {
    const auto loaded = messages::load_messages();
    return loaded ? json(*loaded) : json();
  }
  static std::string file_text() { return test::read_file(*messages::messages_path()); }
  fs::path account_dir() const { return files::account_root_dir(test::RELAY_EMAIL); }

  // `count` outgoing messages in "all", each delivered to PEER_ID.
  static void write_history(int count) {
    json records = json::array();
    for (int i = 0; i < count; ++i)
      records.push_back(json{{"id", "m" + std::to_string(i)},
                             {"conversation_id", "all"},
                             {"direction", "out"},
                             {"sender_id", config::local_device_id()},
                             {"sender_name", "Me"},
                             {"text", "message " + std::to_string(i)},
                             {"sent_at", 1000 + i},
                             {"delivered_to", {{{"device_id", PEER_ID}, {"name", "Peer"}}}},
                             {"failed_to", json::array()}});
    fs::create_directories(config::data_dir());
    test::write_file(*messages::messages_path(), records.dump(2));
  }
};

// The sender counts the whole record a receiver gets, as every receiver counts it: near the limit a text is
// either refused at once or accepted by the receiver, never accepted here and refused there for 7 days.
TEST_F(MessagesFromPeers, WhatTheSenderAcceptsTheReceiverAccepts) {
  peer.answer("POST", "/api/messages", 200, R"({"status":"received"})");
  const std::string own_id = config::local_device_id();
  int accepted = 0, refused = 0;
  for (std::size_t below : {1ul, 50ul, 200ul, 400ul, 4000ul}) {
    SCOPED_TRACE(below);
    const auto sent = post("/api/messages/send",
                           {{"text", std::string(messages::MAX_MESSAGE_BYTES - below, 'x')}, {"reply_to", "q"}});
    if (sent.status == 413) {
      ++refused;
      EXPECT_EQ(json_of(sent)["error"], "Message too long");
      continue;
    }
    ASSERT_EQ(sent.status, 200) << test::body_of(sent);
    ++accepted;
    // The receiver gets exactly that record (from a device whose id is as long as this one's).
    json wire = json::parse(peer.requests_to("POST", "/api/messages").back().body);
    wire["sender_id"] = std::string(own_id.size(), 'o');
    wire["id"] = "copy-" + std::to_string(below);
    wire["id"] = wire["id"].get<std::string>() + std::string(36 - wire["id"].get<std::string>().size(), '0');
    const auto received = from_peer(wire);
    EXPECT_EQ(received.status, 200) << test::body_of(received);
  }
  EXPECT_GE(refused, 1);  // 1 byte below the limit leaves no room for the ids and names around the text
  EXPECT_GE(accepted, 1);
}

TEST_F(MessagesFromPeers, ADirectConversationWithAnEmptySideIsRefused) {
  peer.answer("POST", "/api/messages", 200, R"({"status":"received"})");
  for (const std::string id : {"dm:|" + std::string(PEER_ID), std::string("dm:") + PEER_ID + "|"}) {
    SCOPED_TRACE(id);
    const auto sent = post("/api/messages/send", {{"text", "hi"}, {"conversation_id", id}});
    EXPECT_EQ(sent.status, 400);
    EXPECT_EQ(json_of(sent)["error"], "Unknown conversation");
    const auto file =
        call(upload_call("/api/messages/send-file", {{"conversation_id", {}, id}, {"file", "a.txt", "x"}}));
    EXPECT_EQ(file.status, 400) << test::body_of(file);
    for (const char* route : {"/api/messages/read", "/api/messages/typing", "/api/messages/react"})
      EXPECT_EQ(
          post(route, {{"conversation_id", id}, {"up_to", 1}, {"is_typing", true}, {"target_id", "m"}, {"emoji", "x"}})
              .status,
          400)
          << route;
    const auto received = from_peer(json{{"text", "hi"}, {"sender_id", OTHER}, {"conversation_id", id}});
    EXPECT_EQ(received.status, 400);
    EXPECT_EQ(json_of(received)["error"], "Unknown conversation");
  }
  EXPECT_TRUE(peer.requests_to("POST", "/api/messages").empty());
  EXPECT_EQ(messages_file(), json::array());
}

TEST_F(MessagesFromPeers, APeerMessageNamesItsSenderWhoMayNotBeBlocked) {
  ASSERT_TRUE(config::set_device_blocked(OTHER, true));
  auto r = from_peer(json{{"id", "m1"}, {"text", "hi"}});  // a blocked device leaving its id out
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json_of(r)["error"], "sender_id required");
  r = from_peer(json{{"id", "m1"}, {"text", "hi"}, {"sender_id", OTHER}});
  EXPECT_EQ(json_of(r), json({{"status", "received"}}));
  EXPECT_EQ(messages_file(), json::array());
  r = from_peer(json{{"id", "m1"}, {"text", "hi"}, {"sender_id", PEER_ID}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(messages_file().size(), 1u);
}

TEST_F(MessagesFromPeers, FieldsPastTheirCapsAreRefused) {
  const std::string huge_id(messages::MAX_ID_BYTES + 1, 'i');
  for (const json& body :
       {json{{"type", "read"}, {"sender_id", std::string(1u << 20, 's')}, {"up_to", 1LL << 40}},
        json{{"type", "read"}, {"sender_id", huge_id}},
        json{{"text", "x"}, {"sender_id", OTHER}, {"sender_name", std::string(messages::MAX_NAME_BYTES + 1, 'n')}},
        json{{"text", "x"}, {"sender_id", OTHER}, {"id", huge_id}},
        json{{"type", "reaction"}, {"sender_id", OTHER}, {"target_id", "m1"}, {"emoji", std::string(65, 'e')}},
        json{{"text", "x"},
             {"sender_id", OTHER},
             {"conversation_id", "grp:1"},
             {"conversation_kind", "group"},
             {"participants", std::vector<std::string>(messages::MAX_PARTICIPANTS + 1, "p")}}}) {
    const auto r = from_peer(body);
    EXPECT_EQ(r.status, 413) << body.dump().substr(0, 200);
  }
}

// A peer with a valid token, against a history of thousands of messages: read notices, reactions and new
// groups leave every message in place and the files within a small bound.
TEST_F(MessagesFromPeers, HostileNoticesLeaveTheHistoryIntact) {
  constexpr int HISTORY = 3000;
  write_history(HISTORY);
  const auto size_before = fs::file_size(*messages::messages_path());

  // Read notices: only a device a message went to becomes its reader, once.
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(from_peer(json{{"type", "read"},
                             {"sender_id", "forged-" + std::to_string(i) + std::string(200, 'f')},
                             {"up_to", 1LL << 40}})
                  .status,
              200);
  EXPECT_EQ(fs::file_size(*messages::messages_path()), size_before);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(from_peer(json{{"type", "read"}, {"sender_id", PEER_ID}, {"up_to", 1LL << 40}}).status, 200);
  json stored = messages_file();
  ASSERT_EQ(stored.size(), static_cast<std::size_t>(HISTORY));
  EXPECT_EQ(stored[0]["read_by"], json::array({PEER_ID}));
  EXPECT_EQ(stored[HISTORY - 1]["read_by"], json::array({PEER_ID}));

  // Reactions on the newest message: many kinds, many devices; bounded per record.
  const std::string newest = "m" + std::to_string(HISTORY - 1);
  for (int i = 0; i < 40; ++i)
    from_peer(json{{"type", "reaction"},
                   {"sender_id", PEER_ID},
                   {"target_id", newest},
                   {"emoji", std::to_string(i) + std::string(60, 'e')}});
  for (int i = 0; i < 80; ++i)
    from_peer(json{{"type", "reaction"},
                   {"sender_id", "device-" + std::to_string(i) + std::string(200, 'd')},
                   {"target_id", newest},
                   {"emoji", "👍"}});
  stored = messages_file();
  ASSERT_EQ(stored.size(), static_cast<std::size_t>(HISTORY));
  EXPECT_EQ(stored[0]["id"], "m0");
  EXPECT_LE(stored.back()["reactions"].size(), messages::MAX_REACTION_KINDS);
  EXPECT_LE(messages::written_length(stored.back()["reactions"], 2), messages::MAX_REACTION_BYTES);

  // Messages into fresh groups, each with the largest member list a message may carry.
  std::vector<std::string> members;
  for (std::size_t i = 0; i < messages::MAX_PARTICIPANTS; ++i)
    members.push_back(std::to_string(i) + std::string(messages::MAX_ID_BYTES - 4, 'p'));
  for (int i = 0; i < 70; ++i)
    ASSERT_EQ(from_peer(json{{"text", "g"},
                             {"sender_id", PEER_ID},
                             {"conversation_id", "grp:" + std::to_string(i)},
                             {"conversation_kind", "group"},
                             {"participants", members}})
                  .status,
              200);
  EXPECT_LE(fs::file_size(*messages::conversations_path()), messages::MAX_CONVERSATIONS_BYTES);
  stored = messages_file();
  ASSERT_EQ(stored.size(), static_cast<std::size_t>(HISTORY + 70));  // the messages themselves are kept
  EXPECT_EQ(stored[0]["id"], "m0");
  // Everything the peer added is a small fraction of the history.
  EXPECT_LT(fs::file_size(*messages::messages_path()), 2 * size_before);
  EXPECT_LT(test::body_of(get("/api/messages")).size(), 2 * size_before);
}

// Only a device of the conversation marks its messages read or reacts in it.
TEST_F(MessagesFromPeers, OnlyParticipantsMarkReadOrReact) {
  const std::string own = config::local_device_id();
  ASSERT_TRUE(messages::add_group_if_missing("grp:g", "G", {own, PEER_ID}).ok());
  fs::create_directories(config::data_dir());
  const json lists = {{{"device_id", PEER_ID}, {"name", "P"}}, {{"device_id", OTHER}, {"name", "O"}}};
  const std::string dm = "dm:" + std::min(own, std::string(PEER_ID)) + "|" + std::max(own, std::string(PEER_ID));
  auto record = [&](const char* id, const std::string& conversation) {
    return json{{"id", id},      {"conversation_id", conversation}, {"direction", "out"},
                {"sent_at", 10}, {"delivered_to", lists},           {"failed_to", json::array()}};
  };
  fs::create_directories(config::data_dir());
  test::write_file(*messages::messages_path(), json::array({record("g1", "grp:g"), record("d1", dm)}).dump());

  for (const std::string& conversation : {std::string("grp:g"), dm}) {
    SCOPED_TRACE(conversation);
    const std::string target = conversation == dm ? "d1" : "g1";
    // OTHER is no member: neither its read marker nor its reaction counts, nor a reaction named for another
    // conversation than the message's.
    EXPECT_EQ(from_peer(json{{"type", "read"}, {"sender_id", OTHER}, {"conversation_id", conversation}}).status, 200);
    EXPECT_EQ(from_peer(json{{"type", "reaction"},
                             {"sender_id", OTHER},
                             {"conversation_id", conversation},
                             {"target_id", target},
                             {"emoji", "x"}})
                  .status,
              200);
    from_peer(json{{"type", "reaction"}, {"sender_id", PEER_ID}, {"target_id", target}, {"emoji", "y"}});
    for (const auto& r : messages_file()) EXPECT_FALSE(r.contains("read_by") || r.contains("reactions")) << r;
  }
  for (const std::string& conversation : {std::string("grp:g"), dm}) {
    const std::string target = conversation == dm ? "d1" : "g1";
    from_peer(json{{"type", "read"}, {"sender_id", PEER_ID}, {"conversation_id", conversation}});
    from_peer(json{{"type", "reaction"},
                   {"sender_id", PEER_ID},
                   {"conversation_id", conversation},
                   {"target_id", target},
                   {"emoji", "x"}});
  }
  for (const auto& r : messages_file()) {
    EXPECT_EQ(r["read_by"], json::array({PEER_ID})) << r;
    EXPECT_EQ(r["reactions"], json({{"x", {PEER_ID}}})) << r;
  }
}

// A file name with a control character, or one that fills a whole folder entry: the message names the place
// where the receiver keeps the file.
TEST_F(MessagesFromPeers, AFileMessageNamesWhereTheReceiverKeepsTheFile) {
  ASSERT_TRUE(config::save_settings(json{{"device_name", "Study PC"}}).ok());
  peer.answer("POST", "/api/upload", 200, R"({"status":"received"})");  // a receiver that names no place
  peer.answer("POST", "/api/messages", 200, R"({"status":"received"})");
  std::string accents;
  for (int i = 0; i < 125; ++i) accents += "\xC3\xA9";
  const std::vector<std::string> names = {"a\tb.txt", std::string(251, 'n') + ".pdf", std::string(100, '\x01') + ".txt",
                                          accents + ".jpeg"};
  server::HttpResponse r;
  for (const std::string& name : names) {
    SCOPED_TRACE(name.size());
    r = call(upload_call("/api/messages/send-file", {{"file", name, "sent bytes"}}));
    ASSERT_EQ(r.status, 200) << test::body_of(r);
    const json wire = json::parse(peer.requests_to("POST", "/api/messages").back().body);
    const std::string rel = wire["rel_path"];
    EXPECT_EQ(messages_file().back()["rel_path"], rel);  // this node's copy lies at the same place
    EXPECT_EQ(test::read_file(account_dir() / rel), "sent bytes");
    const std::string stored = fs::path(rel).filename().string();
    EXPECT_LE(stored.size(), 255u);
    EXPECT_TRUE(util::is_valid_utf8(stored)) << stored;
    EXPECT_EQ(fs::path(rel).extension(), fs::path(name).extension()) << "the extension stays";

    // This node, as the receiver of that very upload (its own copy moved away first), keeps the file where the
    // message says, and says so.
    fs::remove(account_dir() / rel);
    const auto upload = peer.requests_to("POST", "/api/upload").back();
    test::Call forward;
    forward.method = "POST";
    forward.target = "/api/upload?device_id=" + std::string(OTHER) +
                     "&cap=good-token&channel=messages&file_id=" + wire["file_id"].get<std::string>();
    forward.peer = test::REMOTE_PEER;
    forward.headers = {{"Content-Type", upload.header("Content-Type")}};
    forward.body = upload.body;
    r = call(forward);
    ASSERT_EQ(r.status, 200) << test::body_of(r);
    EXPECT_EQ(json_of(r)["rel_path"], rel);
    EXPECT_EQ(test::read_file(account_dir() / rel), "sent bytes");
    // A second upload under the same file id never replaces it.
    r = call(forward);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(test::read_file(account_dir() / rel), "sent bytes");
  }

  // A receiver that names its place: the message it gets carries that place; an unusable one is not taken.
  struct Row {
    std::string reply_rel, expected;
  };
  for (const Row& row : std::vector<Row>{{"Messages/Study PC/elsewhere.txt", "Messages/Study PC/elsewhere.txt"},
                                         {"../outside.txt", ""},
                                         {"Messages/a\nb", ""}}) {
    peer.answer("POST", "/api/upload", 200, json{{"rel_path", row.reply_rel}, {"status", "received"}}.dump());
    r = call(upload_call("/api/messages/send-file", {{"file", "c.txt", "c"}}));
    ASSERT_EQ(r.status, 200) << test::body_of(r);
    const json sent = json::parse(peer.requests_to("POST", "/api/messages").back().body);
    const std::string expected =
        row.expected.empty() ? messages_file().back()["rel_path"].get<std::string>() : row.expected;
    EXPECT_EQ(sent["rel_path"], expected) << row.reply_rel;
  }
}

}  // namespace
