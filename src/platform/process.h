#pragma once
// Runs a program to its end and captures what it prints. The program is found through PATH and gets its
// arguments as a vector (never a shell), an empty standard input, the caller's environment with the given
// variables added or replaced, and a time limit after which it is killed. Both pipes are drained together, so a
// child that fills one of them never blocks.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "util/result.h"

namespace tessary::platform {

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
Result<ProcessOutcome> run_process(const ProcessSpec& spec);

}  // namespace tessary::platform
