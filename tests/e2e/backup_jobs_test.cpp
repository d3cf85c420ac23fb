// A backup job between two real nodes in their own namespaces: the sender's runner asks the destination where
// the backup lands, sends what changed and remembers it only when the destination took it.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "peer_lab.h"
#include "temp_home.h"
#include "zip_readback.h"

namespace fs = std::filesystem;
using namespace tessary;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr const char* EMAIL = "ann@example.com";
constexpr auto SYNC_WAIT = 40s;
constexpr auto RUN_WAIT = 60s;

json job_view(test::PeerLab& lab, const test::PeerNode& node, const std::string& id) {
  const auto reply = lab.local_call(node, "GET", "/api/backups/jobs");
  for (const auto& job : reply.json().value("jobs", json::array()))
    if (job.value("id", "") == id) return job;
  return nullptr;
}

// Starts a run of the job and waits for it to end; its result text.
std::string run(test::PeerLab& lab, const test::PeerNode& node, const std::string& id) {
  const auto before = job_view(lab, node, id).value("history", json::array()).size();
  const auto started = lab.local_call(node, "POST", "/api/backups/jobs/" + id + "/run", "{}");
  EXPECT_EQ(started.json().value("status", ""), "started") << started.body;
  json view;
  EXPECT_TRUE(test::PeerLab::eventually(
      [&] {
        view = job_view(lab, node, id);
        return view.is_object() && !view.value("running", true) && view["history"].size() > before;
      },
      RUN_WAIT));
  return view.is_object() && view["last_result"].is_string() ? view["last_result"].get<std::string>() : "";
}

}  // namespace

TEST(BackupJobsBetweenNodes, SendsChangesAndRemembersOnlyWhatArrived) {
  std::string why;
  if (!test::PeerLab::available(&why)) GTEST_SKIP() << "network namespaces unavailable, test not run: " << why;
  test::PeerLab lab;
  auto& a = lab.add_node({.email = EMAIL});
  auto& b = lab.add_node({.email = EMAIL});
  ASSERT_TRUE(test::PeerLab::eventually(
      [&] {
        for (const auto& n : lab.device_list(a))
          if (n.value("device_id", "") == b.device_id && n.value("status", "") != "offline") return true;
        return false;
      },
      SYNC_WAIT))
      << "A never listed B";

  const fs::path source = a.home / "Documents";
  test::write_file(source / "a.txt", "alpha");
  test::write_file(source / "sub" / "b.txt", "beta");
  test::write_file(source / "c.bin", std::string(100000, 'c'));
  const json body = {{"name", "Docs"},
                     {"source_path", source.string()},
                     {"destinations", {b.device_id}},
                     {"schedule", {{"kind", "daily"}, {"time", "03:00"}}}};
  const auto created = lab.local_call(a, "POST", "/api/backups/jobs", body.dump());
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = created.json()["job"]["id"];

  EXPECT_EQ(run(lab, a, id), b.device_id + ": sent 3 file(s)");
  const json view = job_view(lab, a, id);
  ASSERT_TRUE(view["dest_paths"].contains(b.device_id)) << view.dump();
  const fs::path archive = view["dest_paths"][b.device_id].get<std::string>();
  EXPECT_TRUE(archive.string().starts_with(b.data_dir().string())) << archive;
  EXPECT_EQ(test::read_back_zip(archive).entries.size(), 3u);

  EXPECT_EQ(run(lab, a, id), b.device_id + ": up to date");
  test::write_file(source / "a.txt", "alpha, changed");
  EXPECT_EQ(run(lab, a, id), b.device_id + ": sent 1 file(s)");

  // A destination that refuses: nothing is remembered, so the next run offers the same change again.
  test::write_file(source / "sub" / "b.txt", "beta, changed");
  ASSERT_EQ(lab.local_call(b, "POST", "/api/settings", json{{"accept_backups", false}}.dump()).status, 200);
  EXPECT_EQ(run(lab, a, id), b.device_id + ": destination not accepting backups");
  ASSERT_EQ(lab.local_call(b, "POST", "/api/settings", json{{"accept_backups", true}}.dump()).status, 200);
  EXPECT_EQ(run(lab, a, id), b.device_id + ": sent 1 file(s)");
  const auto entries = test::read_back_zip(archive).entries;
  EXPECT_EQ(entries.size(), 3u);
}
