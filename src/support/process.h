// Running child programs: argument lists only (never a shell), separate output streams, a time
// limit, optional standard input.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "support/result.h"

namespace lorvane {

struct ProcessResult {
  bool started = false;      // false: the program could not be started (see `startError`)
  std::string startError;    // the system's text when starting failed
  bool timedOut = false;     // killed because the time limit passed
  bool signaled = false;     // ended by a signal (including the kill after the time limit)
  int signal = 0;
  int exitCode = -1;         // valid when the program exited normally
  bool outputTooLarge = false;  // killed because its standard output passed the limit
  std::string out;           // at most ProcessOptions::outputLimit bytes
  std::string err;           // the last kErrorTail bytes of standard error
  bool errCut = false;       // standard error was longer; `err` holds its end

  // Go-style description of how the process ended: "<nil>" after a clean exit with status 0,
  // "exit status N", "signal: killed" (and other signal names), or the start error; for a
  // program stopped by the output limit, "standard output over <limit>".
  std::string failureText() const;
  bool ok() const { return started && !signaled && exitCode == 0; }
};

struct ProcessOptions {
  std::optional<std::string> input;                 // written to standard input, then closed
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  std::map<std::string, std::string> env;           // added to (or replacing in) the environment
  bool mergeOutput = false;                         // standard error appended into `out` as it comes
  // No program we run prints more than a few megabytes (a probe of a large library); a reply
  // past this is refused rather than held, and the program is killed.
  size_t outputLimit = size_t{256} << 20;
};

// Standard error is only ever quoted in an error text: its last 8 KiB say why a program failed.
inline constexpr size_t kErrorTail = 8 << 10;

// Runs argv[0] (looked up on PATH when it holds no "/") with the arguments. Never throws;
// every failure is reported in the result.
ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// A program left running, with pipes to its standard input, output and error. The pipes are
// ours to read and write (blocking); the child is killed and reaped when this is destroyed.
class Child {
 public:
  // Starts argv[0] (looked up on PATH when it holds no "/") in the folder `cwd`, with the
  // parent's environment and SIGPIPE at its default. Fails with runProcess's start-error texts.
  static Result<std::unique_ptr<Child>> spawn(const std::vector<std::string>& argv,
                                              const std::filesystem::path& cwd);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int input() const { return in_; }
  int output() const { return out_; }
  int error() const { return err_; }
  pid_t pid() const { return pid_; }

  // Closes our end of its standard input: a program that reads until end of input then ends.
  void closeInput();

  // Waits at most `limit` for the child to end, then kills it (and its process group) and
  // reaps it. Returns how it ended, as ProcessResult::failureText words ("exit status 1").
  std::string wait(std::chrono::milliseconds limit);

 private:
  Child() = default;
  pid_t pid_ = -1;  // -1 once reaped
  int in_ = -1, out_ = -1, err_ = -1;
  std::string ended_;  // how it ended, once reaped
};

// Finds `name` on PATH; empty when it is not there.
std::string findOnPath(const std::string& name);

}  // namespace lorvane
