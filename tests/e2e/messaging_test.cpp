// Messages between real nodes of one account, each in a network namespace of its own: direct, all-device and
// group conversations, notices, the outbox after a device comes back, blocks and foreign tokens.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <utility>

#include "config/data_folders.h"
#include "messages/messaging.h"
#include "messages/store.h"
#include "peer_lab.h"
#include "temp_home.h"

using namespace tessary;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// All nodes in these tests sign in with this one account, and the same address goes through
// sanitize_file_key into the names of the message and outbox files, so the file helpers below work
// only for nodes added with it.
constexpr const char* EMAIL = "ann@example.com";
constexpr auto SYNC_WAIT = test::PeerLab::SYNC_WAIT;
// Outbox passes come a second apart, each a token and a delivery: seconds when idle, far more on a busy machine.
constexpr auto DELIVERY_WAIT = 120s;
// The outbox of a node under test retries every second.
const std::map<std::string, std::string> FAST_OUTBOX = {{"TESSARY_TEST_OUTBOX_INTERVAL_MS", "1000"}};

// A macro and not a function, because GTEST_SKIP returns from the function it stands in: inside a
// helper it would end the helper and the test would run on. It has to be the first statement,
// before a PeerLab is built.
#define SKIP_WITHOUT_NAMESPACES()                                                                                 \
  do {                                                                                                            \
    std::string why;                                                                                              \
    if (!test::PeerLab::available(&why)) GTEST_SKIP() << "network namespaces unavailable, test not run: " << why; \
  } while (0)

// Orders the two ids so that both ends name the conversation alike: dm("b", "a") and dm("a", "b")
// both give "dm:a|b".
std::string dm(const std::string& a, const std::string& b) { return "dm:" + std::min(a, b) + "|" + std::max(a, b); }

// Reads a node's messages through its own API. A reply that is not a 200 with an object becomes
// two empty lists, so callers can index "messages" and "typing" without a check and a failed read
// shows up as a wrong count.
json messages_of(test::PeerLab& lab, const test::PeerNode& node) {
  const auto reply = lab.local_call(node, "GET", "/api/messages");
  const json body = reply.json();
  return reply.status == 200 && body.is_object() ? body : json{{"messages", json::array()}, {"typing", json::array()}};
}

// Returns all the matches, not the first, so that a size of exactly 1 proves both that a message
// arrived and that it was not stored twice.
std::vector<json> with_id(const json& list, const std::string& id) {
  std::vector<json> out;
  for (const auto& m : list["messages"])
    if (m.is_object() && m.value("id", "") == id) out.push_back(m);
  return out;
}

// Reads the queue from the node's data folder, not through its API. A file that does not exist
// counts as an empty queue. Text that does not parse gives a discarded value instead of an
// exception; it equals no array, so a caller polling for an empty queue just tries again.
json outbox_of(const test::PeerNode& node) {
  const auto path = node.data_dir() / ("outbox_" + config::sanitize_file_key(EMAIL) + ".json");
  if (!std::filesystem::exists(path)) return json::array();
  return json::parse(test::read_file(path), nullptr, false);
}

// For sends that must be accepted. A status other than 200 is recorded as a failure, but the reply
// is still returned, so checks on "delivered" or "failed" follow; tests that expect a refusal call
// the route directly.
json send(test::PeerLab& lab, const test::PeerNode& from, const json& body) {
  const auto reply = lab.local_call(from, "POST", "/api/messages/send", body.dump());
  EXPECT_EQ(reply.status, 200) << reply.body;
  return reply.json();
}

// Every node lists every other one with an address.
void wait_until_all_listed(test::PeerLab& lab, const std::vector<test::PeerNode*>& nodes) {
  for (auto* self : nodes)
    for (auto* other : nodes) {
      if (self == other) continue;
      // Listing goes one way: A knowing B says nothing of B knowing A. So each ordered pair is
      // waited for, six for three nodes, and an entry whose vpn_ip is not yet a string does not
      // count.
      ASSERT_TRUE(test::PeerLab::eventually(
          [&] {
            for (const auto& n : lab.device_list(*self))
              if (n.value("device_id", "") == other->device_id && n.contains("vpn_ip") && n["vpn_ip"].is_string())
                return true;
            return false;
          },
          SYNC_WAIT))
          << self->device_id << " never listed " << other->device_id;
    }
}

TEST(Messaging, ThreeNodesExchangeMessagesNoticesAndOutboxRetries) {
  SKIP_WITHOUT_NAMESPACES();
  test::PeerLab lab;
  // A alone gets the fast retry, as A's outbox is the one this test waits on.
  auto& a = lab.add_node({.email = EMAIL, .env = FAST_OUTBOX});
  auto& b = lab.add_node({.email = EMAIL});
  auto& c = lab.add_node({.email = EMAIL});
  wait_until_all_listed(lab, {&a, &b, &c});

  // A direct message arrives under the same id, as incoming.
  const std::string ab = dm(a.device_id, b.device_id);
  // The blanks around the text are deliberate: B must hold "hello B", trimmed, under the id that
  // A's reply gave.
  json reply = send(lab, a, {{"text", " hello B "}, {"conversation_id", ab}});
  EXPECT_EQ(reply["targets"], 1);
  EXPECT_EQ(reply["delivered"], 1);
  const std::string direct_id = reply["id"];
  auto at_b = with_id(messages_of(lab, b), direct_id);
  ASSERT_EQ(at_b.size(), 1u);
  EXPECT_EQ(at_b[0]["direction"], "in");
  EXPECT_EQ(at_b[0]["text"], "hello B");
  EXPECT_EQ(at_b[0]["sender_id"], a.device_id);
  EXPECT_EQ(at_b[0]["conversation_id"], ab);

  // Reaction, read marker and typing from B reach A.
  auto r = lab.local_call(b, "POST", "/api/messages/react",
                          json{{"conversation_id", ab}, {"target_id", direct_id}, {"emoji", "👍"}}.dump());
  EXPECT_EQ(r.json(), json({{"added", true}, {"status", "ok"}}));
  // The marker is B's own copy's sent_at, the lowest value that still covers this message.
  r = lab.local_call(b, "POST", "/api/messages/read",
                     json{{"conversation_id", ab}, {"up_to", at_b[0]["sent_at"]}}.dump());
  EXPECT_EQ(r.status, 200);
  r = lab.local_call(b, "POST", "/api/messages/typing", json{{"conversation_id", ab}, {"is_typing", true}}.dump());
  EXPECT_EQ(r.status, 200);
  // One read with no waiting: the reaction, the read marker and the typing notice must all be at A
  // by the time B's three calls have returned.
  json at_a = messages_of(lab, a);
  const auto sent = with_id(at_a, direct_id);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["reactions"], json({{"👍", {b.device_id}}}));
  EXPECT_EQ(sent[0]["read_by"], json::array({b.device_id}));
  ASSERT_EQ(at_a["typing"].size(), 1u);
  EXPECT_EQ(at_a["typing"][0]["sender_id"], b.device_id);
  EXPECT_EQ(at_a["typing"][0]["conversation_id"], ab);
  lab.local_call(b, "POST", "/api/messages/typing", json{{"conversation_id", ab}, {"is_typing", false}}.dump());
  EXPECT_EQ(messages_of(lab, a)["typing"], json::array());

  // A group created on A is learned by B and C from its first message.
  const auto group = lab.local_call(a, "POST", "/api/conversations/create",
                                    json{{"name", "Team"}, {"members", {b.device_id, c.device_id}}}.dump())
                         .json();
  // The message names only the conversation, yet B and C must end up with the group's name and
  // members, so these have to travel with it. The creator is not in the list given to create; A is
  // expected last, after the two members that were.
  reply = send(lab, a, {{"text", "team news"}, {"conversation_id", group["id"]}});
  EXPECT_EQ(reply["delivered"], 2);
  for (const auto* node : {&b, &c}) {
    const json groups = lab.local_call(*node, "GET", "/api/conversations").json()["groups"];
    ASSERT_EQ(groups.size(), 1u) << node->device_id;
    EXPECT_EQ(groups[0]["id"], group["id"]);
    EXPECT_EQ(groups[0]["name"], "Team");
    EXPECT_EQ(groups[0]["members"], json::array({b.device_id, c.device_id, a.device_id}));
    EXPECT_EQ(with_id(messages_of(lab, *node), reply["id"]).size(), 1u);
  }

  // "All" while C is down: B has it at once, C waits in A's outbox and gets exactly one copy once it is back.
  lab.stop_node(c);
  // Without a conversation_id the message goes to all other devices: two targets, of which B makes
  // "delivered" 1 and the stopped C makes "failed" 1.
  reply = send(lab, a, {{"text", "to everyone"}});
  EXPECT_EQ(reply["targets"], 2);
  EXPECT_EQ(reply["delivered"], 1);
  EXPECT_EQ(reply["failed"], 1);
  const std::string all_id = reply["id"];
  EXPECT_EQ(with_id(messages_of(lab, b), all_id).size(), 1u);
  // Exactly one entry also shows that the earlier messages, delivered at the first try, left
  // nothing queued.
  json queued = outbox_of(a);
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0]["target_device_id"], c.device_id);
  EXPECT_EQ(queued[0]["message_id"], all_id);
  lab.restart_node(c);
  // The queue is polled first because an empty one means A has finished with the entry; only then
  // do a single copy at C and the final state of A's record mean anything.
  ASSERT_TRUE(test::PeerLab::eventually([&] { return outbox_of(a) == json::array(); }, DELIVERY_WAIT))
      << outbox_of(a).dump();
  EXPECT_EQ(with_id(messages_of(lab, c), all_id).size(), 1u);
  const auto record = with_id(messages_of(lab, a), all_id);
  ASSERT_EQ(record.size(), 1u);
  EXPECT_EQ(record[0]["failed_to"], json::array());
  ASSERT_EQ(record[0]["delivered_to"].size(), 2u);
  // Receivers are listed in the order they were reached: B at index 0 from the first attempt, C at
  // index 1 from the retry.
  EXPECT_EQ(record[0]["delivered_to"][1]["device_id"], c.device_id);

  // A capability token for another device does not open B's door.
  const auto token_for_c = lab.fetch_token(a, c.device_id);
  ASSERT_TRUE(token_for_c);
  // Sent from A's namespace straight to B, past A's node, which would have fetched a token for B.
  // The token is genuine but issued for C, so the 403 comes from its being bound to one device.
  const auto refused =
      lab.call_from(a.host.name, b.host.lan_ip, "POST", "/api/messages?device_id=x&cap=" + *token_for_c,
                    json{{"text", "sneaky"}, {"sender_id", a.device_id}}.dump());
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json(), json({{"error", "Access token required to message this device"}}));

  // A blocked sender is answered as delivered and stores nothing.
  r = lab.local_call(c, "POST", "/api/blocks/set", json{{"device_id", a.device_id}, {"blocked", true}}.dump());
  EXPECT_EQ(r.status, 200);
  // C already holds the group message and the one to everyone, so the check is that the count
  // stays the same, not that it is zero.
  const std::size_t before = messages_of(lab, c)["messages"].size();
  reply = send(lab, a, {{"text", "are you there"}, {"conversation_id", dm(a.device_id, c.device_id)}});
  EXPECT_EQ(reply["delivered"], 1);
  EXPECT_EQ(messages_of(lab, c)["messages"].size(), before);
}

TEST(Messaging, ARetryAfterALostReplyKeepsOneCopy) {
  SKIP_WITHOUT_NAMESPACES();
  test::PeerLab lab;
  auto env = FAST_OUTBOX;
  // Set on A, the sender, so that a delivery C has stored still counts as failed at A and goes to
  // the outbox. Together with the one-second retry this makes A send the same message again.
  env["TESSARY_TEST_LOSE_DELIVERY_REPLIES"] = "1";
  auto& a = lab.add_node({.email = EMAIL, .env = env});
  auto& c = lab.add_node({.email = EMAIL});
  wait_until_all_listed(lab, {&a, &c});

  const json reply = send(lab, a, {{"text", "once only"}, {"conversation_id", dm(a.device_id, c.device_id)}});
  EXPECT_EQ(reply["failed"], 1);  // C stored it; A never heard back
  const std::string id = reply["id"];
  ASSERT_TRUE(test::PeerLab::eventually([&] { return outbox_of(a) == json::array(); }, DELIVERY_WAIT));
  // C was sent the message at least twice under one id, so a single copy shows that repeats are
  // recognised by id.
  EXPECT_EQ(with_id(messages_of(lab, c), id).size(), 1u);
  const auto record = with_id(messages_of(lab, a), id);
  ASSERT_EQ(record.size(), 1u);
  EXPECT_EQ(record[0]["failed_to"], json::array());
  // The name is taken from the record itself, as the test does not know it. What the comparison
  // pins is one entry, for C, with no fields besides these two.
  EXPECT_EQ(record[0]["delivered_to"],
            json::array({{{"device_id", c.device_id}, {"name", record[0]["delivered_to"][0]["name"]}}}));
}

// Near the size limit a text is either refused by the sender at once or delivered, in both directions; never
// accepted by the sender and refused by every receiver.
TEST(Messaging, ATextNearTheLimitIsRefusedAtOnceOrDelivered) {
  SKIP_WITHOUT_NAMESPACES();
  test::PeerLab lab;
  auto& a = lab.add_node({.email = EMAIL});
  auto& b = lab.add_node({.email = EMAIL});
  wait_until_all_listed(lab, {&a, &b});
  const std::string conversation = dm(a.device_id, b.device_id);

  for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    int refused = 0, delivered = 0;
    // Each text is shorter than MAX_MESSAGE_BYTES by this much. Some are still expected to be
    // refused, since the limit has to hold more than the bare text; the steps from 1 to 2000 bytes
    // are meant to fall on both sides of that edge.
    for (std::size_t below : {1ul, 100ul, 300ul, 2000ul}) {
      SCOPED_TRACE(std::to_string(below) + " bytes below, from " + from->device_id);
      const std::string text(messages::MAX_MESSAGE_BYTES - below, 'x');
      // Called directly and not through send(), which would record a 413 as a failure; here it is
      // a valid outcome.
      const auto reply = lab.local_call(*from, "POST", "/api/messages/send",
                                        json{{"text", text}, {"conversation_id", conversation}}.dump());
      if (reply.status == 413) {
        ++refused;
        continue;
      }
      ASSERT_EQ(reply.status, 200) << reply.body.substr(0, 200);
      EXPECT_EQ(reply.json()["delivered"], 1);
      const auto at_receiver = with_id(messages_of(lab, *to), reply.json()["id"]);
      ASSERT_EQ(at_receiver.size(), 1u);
      EXPECT_EQ(at_receiver[0]["text"].get<std::string>().size(), text.size());
      ++delivered;
    }
    // Without these two checks a node that refused all four sizes, or none, would pass. The empty
    // outbox then rules out a text that was accepted but keeps being retried.
    EXPECT_GE(refused, 1);
    EXPECT_GE(delivered, 1);
    EXPECT_EQ(outbox_of(*from), json::array());
  }
}

// A device of the account with a valid token, careless or hostile, against a history of thousands of messages:
// read notices, reactions and new groups leave every message in place and the node's memory bounded.
TEST(Messaging, HostileNoticesLeaveTheHistoryAndMemoryIntact) {
  SKIP_WITHOUT_NAMESPACES();
  test::PeerLab lab;
  auto& a = lab.add_node({.email = EMAIL});
  auto& b = lab.add_node({.email = EMAIL});
  wait_until_all_listed(lab, {&a, &b});

  constexpr int HISTORY = 4000;
  json history = json::array();
  // Outgoing messages of B, because read markers and reactions land in the sender's record. Their
  // times run from 1000 to 4999, so the up_to of 1LL << 40 used below lies past all of them.
  for (int i = 0; i < HISTORY; ++i)
    history.push_back(json{{"id", "m" + std::to_string(i)},
                           {"conversation_id", "all"},
                           {"direction", "out"},
                           {"sender_id", b.device_id},
                           {"sender_name", "B"},
                           {"text", "message " + std::to_string(i)},
                           {"sent_at", 1000 + i},
                           {"delivered_to", {{{"device_id", a.device_id}, {"name", "A"}}}},
                           {"failed_to", json::array()}});
  test::write_file(b.data_dir() / ("messages_" + config::sanitize_file_key(EMAIL) + ".json"), history.dump(2));
  // Must hold before any notice is sent: it proves that the node serves the history just written
  // to its file.
  ASSERT_EQ(messages_of(lab, b)["messages"].size(), static_cast<std::size_t>(HISTORY));

  const auto token = lab.fetch_token(a, b.device_id);
  ASSERT_TRUE(token);
  // Posts from A's namespace straight to B with a valid token, so the bodies can be ones that A's
  // own node need not ever produce.
  auto post = [&](const json& body) {
    return lab.call_from(a.host.name, b.host.lan_ip, "POST", "/api/messages?cap=" + *token, body.dump()).status;
  };
  // A sender id of 1,048,576 characters makes the body too large, and it must be turned away with
  // 413. The small notices after it are answered 200 although their senders are no known device,
  // and must leave no read_by behind.
  EXPECT_EQ(post(json{{"type", "read"}, {"sender_id", std::string(1u << 20, 's')}, {"up_to", 1LL << 40}}), 413);
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(post(json{{"type", "read"}, {"sender_id", "forged-" + std::to_string(i)}, {"up_to", 1LL << 40}}), 200);
  // Forty different emoji on the newest message, m3999. The status is not checked, as some may be
  // refused; what counts is the number of kinds kept, compared with MAX_REACTION_KINDS at the end.
  for (int i = 0; i < 40; ++i)
    post(json{{"type", "reaction"},
              {"sender_id", a.device_id},
              {"target_id", "m" + std::to_string(HISTORY - 1)},
              {"emoji", std::to_string(i) + std::string(60, 'e')}});
  std::vector<std::string> members;
  // The number in front keeps the ids distinct, and the list is exactly as long as
  // MAX_PARTICIPANTS, so each of the 70 groups carries a full list of long ids.
  for (std::size_t i = 0; i < messages::MAX_PARTICIPANTS; ++i)
    members.push_back(std::to_string(i) + std::string(250, 'p'));
  for (int i = 0; i < 70; ++i)
    EXPECT_EQ(post(json{{"text", "g"},
                        {"sender_id", a.device_id},
                        {"conversation_id", "grp:" + std::to_string(i)},
                        {"conversation_kind", "group"},
                        {"participants", members}}),
              200);

  const json stored = messages_of(lab, b)["messages"];
  // Only the group texts add messages: 4000 + 70 = 4070. A notice stored as a message, or an old
  // message pushed out, would change the sum.
  ASSERT_EQ(stored.size(), static_cast<std::size_t>(HISTORY + 70));
  EXPECT_EQ(stored[0]["id"], "m0");
  EXPECT_FALSE(stored[0].contains("read_by"));
  EXPECT_LE(stored[HISTORY - 1]["reactions"].size(), messages::MAX_REACTION_KINDS);
#if !defined(__SANITIZE_ADDRESS__)
  // The peak is used because a spike during the posts would be gone by now. Zero would slip under
  // the upper bound, so it is ruled out first; the bound is 300 MiB in KiB. AddressSanitizer's own
  // memory would distort the figure, so such builds leave this out.
  const std::size_t peak = b.process->peak_resident_kib();
  EXPECT_GT(peak, 0u);
  EXPECT_LT(peak, 300u * 1024) << "peaked at " << peak << " KiB";
#endif
}

}  // namespace

// A node of another build (TESSARY_OTHER_NODE=<its executable>, e.g. the last release's) and this build's node
// exchange direct messages, reactions, read notices and "All devices" messages both ways.
TEST(Messaging, ANodeOfAnotherBuildExchangesMessagesBothWays) {
  SKIP_WITHOUT_NAMESPACES();
  const char* other = std::getenv("TESSARY_OTHER_NODE");
  if (other == nullptr || *other == '\0') GTEST_SKIP() << "set TESSARY_OTHER_NODE to another build's node to run";
  test::PeerLab lab;
  auto& ours = lab.add_node({.email = EMAIL});
  auto& theirs = lab.add_node({.email = EMAIL, .binary = other});
  wait_until_all_listed(lab, {&ours, &theirs});
  const std::string direct = dm(ours.device_id, theirs.device_id);

  // With only two nodes, "all" has a single target too, so both conversations expect "delivered"
  // to be 1.
  for (const auto& [from, to] : {std::pair{&ours, &theirs}, std::pair{&theirs, &ours}}) {
    SCOPED_TRACE(from == &ours ? "from this build" : "from the other build");
    for (const std::string conversation : {direct, std::string("all")}) {
      const json reply =
          send(lab, *from, {{"text", "hello from " + from->device_id}, {"conversation_id", conversation}});
      EXPECT_EQ(reply.value("delivered", 0), 1) << reply.dump();
      const std::string id = reply.value("id", "");
      const auto arrived = with_id(messages_of(lab, *to), id);
      ASSERT_EQ(arrived.size(), 1u) << conversation;
      EXPECT_EQ(arrived[0]["direction"], "in");
      EXPECT_EQ(arrived[0]["text"], "hello from " + from->device_id);
      EXPECT_EQ(arrived[0]["sender_id"], from->device_id);
      EXPECT_EQ(arrived[0]["conversation_id"], conversation);
      // Reactions and read notices are tried on the direct conversation only; the "all" round ends
      // here.
      if (conversation != direct) continue;

      // The receiver's reaction and read notice reach the sender's record.
      EXPECT_EQ(lab.local_call(*to, "POST", "/api/messages/react",
                               json{{"conversation_id", direct}, {"target_id", id}, {"emoji", "👍"}}.dump())
                    .status,
                200);
      EXPECT_EQ(lab.local_call(*to, "POST", "/api/messages/read",
                               json{{"conversation_id", direct}, {"up_to", arrived[0]["sent_at"]}}.dump())
                    .status,
                200);
      const auto sent = with_id(messages_of(lab, *from), id);
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0]["reactions"], json({{"👍", {to->device_id}}}));
      EXPECT_EQ(sent[0]["read_by"], json::array({to->device_id}));
    }
  }
}
