#pragma once
// Other programs, always with an argument vector and never through a shell: started and left running, run to
// their end, or run with what they print captured. The program is found through PATH unless it holds a '/'.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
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
// As start_program, but always the real thing: never a runner set for tests.
Result<void> start_detached(const std::vector<std::string>& argv);
Result<int> run_program(const std::vector<std::string>& argv, std::chrono::seconds limit);

// The full path of `name` on PATH, when an executable of that name is there.
std::optional<std::string> find_on_path(const std::string& name);

#ifdef TESSARY_TEST_SEAMS
// Passing an empty runner (either member) restores the system's for that member. (start_program and
// run_program only; run_process is replaced by putting stand-in programs first on PATH.)
void set_program_runner(ProgramRunner runner);
#endif

// A program run with its output captured: an empty standard input, the caller's environment with the given
// variables added or replaced, and a time limit after which it is killed. Both pipes are drained together, so
// a child that fills one of them never blocks.
struct ProcessOutcome {
  int exit_code = -1;  // the exit status; 128 + signal when the child was killed by one
  std::string out;     // standard output, bytes as printed
  std::string err;     // standard error, bytes as printed
  bool timed_out = false;
};

struct ProcessSpec {
  std::string program;                                         // looked up through PATH unless it holds a '/'
  std::vector<std::string> args;                               // after the program name
  std::vector<std::pair<std::string, std::string>> extra_env;  // added to the inherited environment, in order
  std::chrono::milliseconds time_limit{std::chrono::minutes(2)};
  std::size_t output_limit = 8 << 20;  // bytes kept per stream; the rest is read and dropped
};

// The outcome of a child that ran (whatever its exit code), or an error that carries the system's text when it
// could not be started (for example "No such file or directory").
Result<ProcessOutcome> run_process(const ProcessSpec& command);

}  // namespace tessary::platform
