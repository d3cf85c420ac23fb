// Files sent into conversations between real nodes of one account: the copy on the receiver, blocks, and
// bounded memory for a large file.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "multipart_form.h"
#include "peer_lab.h"
#include "util/encoding.h"
#include "util/sha256.h"

using namespace tessary;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Each test starts two nodes under one email in a fresh lab, waits until the first lists the
// second with an address, then posts a file through the sender's local API. The message records
// that come back carry the id and the rel_path, and that path is used to fetch the file from
// either node and compare its bytes. Nothing carries over between tests, since lab and nodes are
// local to each.
constexpr const char* EMAIL = "ann@example.com";
constexpr auto SYNC_WAIT = test::PeerLab::SYNC_WAIT;

// A macro rather than a function because GTEST_SKIP returns from the function it stands in, which
// has to be the test itself.
#define SKIP_WITHOUT_NAMESPACES()                                                                                 \
  do {                                                                                                            \
    std::string why;                                                                                              \
    if (!test::PeerLab::available(&why)) GTEST_SKIP() << "network namespaces unavailable, test not run: " << why; \
  } while (0)

// The smaller id goes first, so both ends get the same conversation whoever sends: dm("b", "a")
// and dm("a", "b") both give "dm:a|b".
std::string dm(const std::string& a, const std::string& b) { return "dm:" + std::min(a, b) + "|" + std::max(a, b); }

std::string sha256_of(const std::string& bytes) {
  util::Sha256 h;
  h.update(bytes.data(), bytes.size());
  return h.hex();
}

// The fixed seed gives the same bytes on every run, and a shorter result is a prefix of a longer
// one.
std::string random_bytes(std::size_t n) {
  std::mt19937_64 gen(42);
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t v = gen();
    // Each draw fills eight bytes, lowest first; the second bound stops at the end when n is no
    // multiple of 8. With n = 10 the second draw supplies two bytes.
    for (std::size_t k = 0; k < 8 && i + k < n; ++k) out[i + k] = static_cast<char>(v >> (8 * k));
  }
  return out;
}

// Being listed is not enough: the entry must also have a string vpn_ip. Only self's view of other
// is checked, so pass the sender as self. A failed ASSERT here ends this helper, not the calling
// test.
void wait_until_listed(test::PeerLab& lab, const test::PeerNode& self, const test::PeerNode& other) {
  ASSERT_TRUE(test::PeerLab::eventually(
      [&] {
        for (const auto& n : lab.device_list(self))
          if (n.value("device_id", "") == other.device_id && n.contains("vpn_ip") && n["vpn_ip"].is_string())
            return true;
        return false;
      },
      SYNC_WAIT))
      << self.device_id << " never listed " << other.device_id;
}

test::HttpReply send_file(test::PeerLab& lab, const test::PeerNode& from, const std::string& conversation,
                          const std::string& name, const std::string& bytes) {
  const std::string body =
      test::multipart_form({{"conversation_id", {}, conversation}, {"file", name, bytes}, {"text", {}, "for you"}});
  return lab.call_from(from.host.name, "127.0.0.1", "POST", "/api/messages/send-file", body, {},
                       test::multipart_content_type());
}

json messages_of(test::PeerLab& lab, const test::PeerNode& node) {
  return lab.local_call(node, "GET", "/api/messages").json()["messages"];
}

bool has_message(const json& list, const std::string& id) {
  // value() throws on anything but an object, hence the type check before it.
  for (const auto& m : list)
    if (m.is_object() && m.value("id", "") == id) return true;
  return false;
}

TEST(MessageFiles, TheReceiverHoldsTheSameFileAndABlockStoresNothing) {
  SKIP_WITHOUT_NAMESPACES();
  test::PeerLab lab;
  auto& a = lab.add_node({.email = EMAIL});
  auto& b = lab.add_node({.email = EMAIL});
  wait_until_listed(lab, a, b);
  const std::string conversation = dm(a.device_id, b.device_id);

  // 9 bytes of PDF header and 307,200 random ones.
  const std::string pdf = "%PDF-1.4\n" + random_bytes(300 * 1024);
  auto r = send_file(lab, a, conversation, "docs/Report.PDF", pdf);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["delivered"], 1);
  const std::string id = r.json()["id"];
  // Stays null when no message has the id, which the is_object check below turns into a failure.
  json received;
  for (const auto& m : messages_of(lab, b))
    if (m.value("id", "") == id) received = m;
  ASSERT_TRUE(received.is_object());
  // The folder part of the sent name is gone, while the upper-case extension still yields the PDF
  // type.
  EXPECT_EQ(received["file_name"], "Report.PDF");
  EXPECT_EQ(received["mime_type"], "application/pdf");
  const std::string rel = received["rel_path"];
  for (const auto* node : {&a, &b}) {
    const auto served = lab.local_call(*node, "GET", "/api/messages/file?rel=" + util::percent_encode(rel));
    ASSERT_EQ(served.status, 200) << node->device_id << ": " << served.body.substr(0, 200);
    // Comparing digests keeps a mismatch readable instead of printing 300 KiB of binary.
    EXPECT_EQ(sha256_of(served.body), sha256_of(pdf)) << node->device_id;
    EXPECT_EQ(served.content_type, "application/pdf");
    EXPECT_EQ(served.headers.at("x-content-type-options"), "nosniff");
    EXPECT_EQ(served.headers.at("content-security-policy"), "sandbox");
  }

  // B blocks A: neither the file nor the message is kept on B.
  ASSERT_EQ(
      lab.local_call(b, "POST", "/api/blocks/set", json{{"device_id", a.device_id}, {"blocked", true}}.dump()).status,
      200);
  r = send_file(lab, a, conversation, "blocked.txt", "not for B");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string blocked_id = r.json()["id"];
  EXPECT_FALSE(has_message(messages_of(lab, b), blocked_id));
  // B has no record to read a path from, so it is taken from A's. The first half showed that one
  // rel_path serves on both nodes, which is what gives the 404 from B its meaning.
  json sent;
  for (const auto& m : messages_of(lab, a))
    if (m.value("id", "") == blocked_id) sent = m;
  ASSERT_TRUE(sent.is_object());
  EXPECT_EQ(
      lab.local_call(a, "GET", "/api/messages/file?rel=" + util::percent_encode(sent["rel_path"].get<std::string>()))
          .body,
      "not for B");
  const auto at_b =
      lab.local_call(b, "GET", "/api/messages/file?rel=" + util::percent_encode(sent["rel_path"].get<std::string>()));
  EXPECT_EQ(at_b.status, 404);
}

// A file name with a control character: the receiver keeps the file where the message it gets says.
TEST(MessageFiles, AControlCharacterInTheNameStillLeadsToTheReceiversCopy) {
  SKIP_WITHOUT_NAMESPACES();
  test::PeerLab lab;
  auto& a = lab.add_node({.email = EMAIL});
  auto& b = lab.add_node({.email = EMAIL});
  wait_until_listed(lab, a, b);

  const auto r = send_file(lab, a, dm(a.device_id, b.device_id), "a\tb.txt", "tabbed");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["delivered"], 1);
  const std::string id = r.json()["id"];
  for (const auto* node : {&a, &b}) {
    // Declared inside the loop so that a match on A cannot stand in for a missing one on B.
    json record;
    for (const auto& m : messages_of(lab, *node))
      if (m.value("id", "") == id) record = m;
    ASSERT_TRUE(record.is_object()) << node->device_id;
    EXPECT_EQ(record["file_name"], "a\tb.txt");
    const auto served = lab.local_call(
        *node, "GET", "/api/messages/file?rel=" + util::percent_encode(record["rel_path"].get<std::string>()));
    EXPECT_EQ(served.status, 200) << node->device_id << ": " << record["rel_path"];
    EXPECT_EQ(served.body, "tabbed") << node->device_id;
  }
}

TEST(MessageFiles, ALargeFilePassesWithBoundedMemory) {
  SKIP_WITHOUT_NAMESPACES();
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "resident memory is not meaningful under the address sanitizer (freed memory is kept)";
#endif
  test::PeerLab lab;
  auto& a = lab.add_node({.email = EMAIL});
  auto& b = lab.add_node({.email = EMAIL});
  wait_until_listed(lab, a, b);

  const std::string big = random_bytes(40u << 20);
  const auto r = send_file(lab, a, dm(a.device_id, b.device_id), "big.bin", big);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["delivered"], 1);
  // The lab is new and one file was sent, so the first entry is taken as its message.
  const json record = messages_of(lab, a)[0];
  const auto served =
      lab.local_call(b, "GET", "/api/messages/file?rel=" + util::percent_encode(record["rel_path"].get<std::string>()));
  ASSERT_EQ(served.status, 200);
  EXPECT_EQ(sha256_of(served.body), sha256_of(big));
  EXPECT_EQ(served.content_type, "application/octet-stream");
  // Read after the download, so B's peak covers both receiving and serving the file.
  for (const auto* node : {&a, &b}) {
    const std::size_t peak = node->process->peak_resident_kib();
    // A reading of zero would otherwise pass the upper bound.
    EXPECT_GT(peak, 0u);
    // The limit is 102,400 KiB for a file of 40,960 KiB, two and a half times its size, with the
    // node's own baseline included.
    EXPECT_LT(peak, 100u * 1024) << node->device_id << " peaked at " << peak << " KiB";
  }
}

}  // namespace
