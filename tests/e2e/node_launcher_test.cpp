// What a failed test shows of its nodes: the end of each one's log, under its label, also of a node already
// stopped; read from the log's end only, however long the log or its lines.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "node_launcher.h"
#include "temp_home.h"

namespace fs = std::filesystem;
using namespace tessary;
using namespace std::chrono_literals;

namespace {

// A stand-in node that logs `script`'s output and then stays until it is stopped.
std::unique_ptr<test::NodeProcess> logging_node(const fs::path& home, const std::string& name,
                                                const std::string& script) {
  const fs::path binary = home / (name + ".sh");
  test::write_file(binary, "#!/bin/sh\n" + script + "\necho ready\nexec sleep 600\n");
  fs::permissions(binary, fs::perms::owner_all);
  auto node =
      std::make_unique<test::NodeProcess>(home / name, std::map<std::string, std::string>{}, "", std::nullopt, binary);
  node->set_label(name);
  EXPECT_TRUE(node->wait_for_log("ready\n")) << node->log();
  return node;
}

TEST(NodeLauncher, AFailedTestShowsTheEndOfEachNodesLog) {
  test::TempHome home;
  struct Case {
    const char* name;
    const char* script;
    std::vector<std::string> shown, left_out;
  };
  const std::vector<Case> cases = {
      {"short", "echo one; echo two", {"one\ntwo\nready\n"}, {}},
      {"long", "seq 1 200 | sed 's/^/line /'", {"\nline 122\n", "line 200\nready\n"}, {"line 121\n"}},
      // A line longer than what is read of the log's end is left out whole, not shown cut.
      {"wide", "head -c 100000 /dev/zero | tr '\\0' x; echo; echo after", {"after\nready\n"}, {"xxxx"}},
  };
  std::vector<std::unique_ptr<test::NodeProcess>> nodes;
  for (const Case& c : cases) nodes.push_back(logging_node(home.path(), c.name, c.script));
  nodes.front().reset();  // a node stopped before the test ends still shows

  const std::string report = test::nodes_log_report();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto heading = report.find(std::string("--- ") + c.name);
    ASSERT_NE(heading, std::string::npos) << report;
    const auto next = report.find("\n---", heading);
    const std::string shown = report.substr(heading, next - heading + 1);
    for (const auto& text : c.shown) EXPECT_NE(shown.find(text), std::string::npos) << text << " in\n" << shown;
    for (const auto& text : c.left_out) EXPECT_EQ(shown.find(text), std::string::npos) << text << " in\n" << shown;
  }
  EXPECT_NE(report.find("--- short (stopped)"), std::string::npos) << report;
}

}  // namespace
