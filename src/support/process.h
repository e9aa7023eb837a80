// Running child programs: argument lists only (never a shell), separate output streams, a time
// limit, optional standard input.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lorvane {

struct ProcessResult {
  bool started = false;      // false: the program could not be started (see `startError`)
  std::string startError;    // the system's text when starting failed
  bool timedOut = false;     // killed because the time limit passed
  bool signaled = false;     // ended by a signal (including the kill after the time limit)
  int signal = 0;
  int exitCode = -1;         // valid when the program exited normally
  std::string out;
  std::string err;

  // Go-style description of how the process ended: "<nil>" after a clean exit with status 0,
  // "exit status N", "signal: killed" (and other signal names), or the start error.
  std::string failureText() const;
  bool ok() const { return started && !signaled && exitCode == 0; }
};

struct ProcessOptions {
  std::optional<std::string> input;                 // written to standard input, then closed
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  std::map<std::string, std::string> env;           // added to (or replacing in) the environment
  bool mergeOutput = false;                         // standard error appended into `out` as it comes
};

// Runs argv[0] (looked up on PATH when it holds no "/") with the arguments. Never throws;
// every failure is reported in the result.
ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Finds `name` on PATH; empty when it is not there.
std::string findOnPath(const std::string& name);

}  // namespace lorvane
