#pragma once
// Starts other programs with an argument vector, never through a shell. The runner can be replaced (tests
// record what would have run).

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace tessary::platform {

struct ProgramRunner {
  // Starts argv[0] (looked up on PATH when it has no '/') and returns without waiting for it.
  std::function<Result<void>(const std::vector<std::string>& argv)> start;
  // Runs argv to its end, at most `limit`; the exit code (a killed program is an error).
  std::function<Result<int>(const std::vector<std::string>& argv, std::chrono::seconds limit)> run;
};

Result<void> start_program(const std::vector<std::string>& argv);
Result<int> run_program(const std::vector<std::string>& argv, std::chrono::seconds limit);

// The full path of `name` on PATH, when an executable of that name is there.
std::optional<std::string> find_on_path(const std::string& name);

// Passing an empty runner (either member) restores the system's for that member.
void set_program_runner(ProgramRunner runner);

}  // namespace tessary::platform
