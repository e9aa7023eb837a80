// The worker bridge: the SDK worker as a child process, one JSON line per request each way.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "history/plan.h"
#include "support/json.h"
#include "support/process.h"
#include "support/result.h"

namespace lorvane::worker {

// What a running worker is started from.
struct Runtime {
  std::filesystem::path folder;  // the unpacked archive
  std::filesystem::path script;  // folder / "sdk_worker.py"
};

// Works out the runtime folder for `dataDir` and unpacks the embedded archive there when its
// sdk_worker.py is missing.
Result<Runtime> sdkPaths(const std::filesystem::path& dataDir);

// The plan as the worker takes it: {config rel: [model key, load key, variant]}.
Json planMessage(const history::Plan& plan);

// Whether requests on `path` carry the plan.
bool carriesPlan(const std::string& path);

// Not thread-safe: the caller serialises every call (the desktop holds its request lock).
class Bridge {
 public:
  explicit Bridge(std::filesystem::path dataDir) : dataDir_(std::move(dataDir)) {}
  ~Bridge() { stop(); }

  bool running() const { return child_ != nullptr; }

  // One exchange: sends {path, args[, plan]} and returns the reply's `data`. Starts the worker
  // first, except that `/api/jobs` with no worker running replies {"jobs": []}. Fails with the
  // reply's `error` text, or "SDK worker stopped: …" (with the tail of the worker's standard
  // error) when the worker cannot start, ends, or sends no reply line in time; the worker is then
  // stopped, so the next request starts a new one.
  Result<Json> sdk(const std::string& path, const Json& args, const Json* plan = nullptr);

  // True while any job is queued or running, or while a worker that answered with an error is
  // still running. Starts nothing; a worker that died is stopped (and so no longer busy).
  bool busy();

  // Closes the worker's input (it ends when its input ends), waits a few seconds for it to
  // exit, then kills it. Nothing when no worker runs.
  void stop();

  // The longest a reply may take; requests only submit jobs, so this is generous.
  std::chrono::milliseconds replyLimit{std::chrono::seconds(120)};

 private:
  Status start();
  Result<std::string> readLine();
  std::string stoppedText(const std::string& why);

  std::filesystem::path dataDir_;
  std::unique_ptr<Child> child_;
  std::string pending_;  // bytes read past the last reply line
  std::thread errReader_;
  std::mutex errMu_;
  std::string errTail_;  // the last bytes of the worker's standard error, guarded by errMu_
};

}  // namespace lorvane::worker
