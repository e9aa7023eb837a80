// Desktop: the application's state, and the one entry point through which the page reaches it.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "history/db.h"
#include "history/plan.h"
#include "history/scan.h"
#include "shell/shell.h"
#include "support/json.h"
#include "support/result.h"
#include "worker/bridge.h"

namespace lorvane::app {

// Guards a route can carry, applied in this order: no change while jobs run (and the machine
// name resolved), no job without a plan, no job against another machine than the one scanned.
enum RouteGuard : unsigned { kNoGuard = 0, kChangeGuard = 1, kPlanGuard = 2, kTargetGuard = 4 };

class Desktop;

// A route added by a test, served under the lock after its guards like any other.
struct TestRoute {
  unsigned guards = kNoGuard;
  std::function<Result<Json>(Desktop&)> handler;
};

class Desktop {
 public:
  // Creates the data directory (mode 0700), opens lorvane.db with its schema and loads
  // settings.json over the defaults. Fails when any of that fails (a missing settings file is
  // no failure; one that is not a JSON object or null is).
  static Result<std::unique_ptr<Desktop>> open(const std::filesystem::path& dir);
  ~Desktop();

  // Serves one page request (path with optional query, body as JSON text). Safe to call from
  // several threads at once: every locked route runs under `mu`, and a failure escaping a
  // handler comes back as "invalid model or request: ...".
  Result<Json> request(const std::string& path, const std::string& body);

  // Serves the "/api/update" family (raw path, query included) without `mu`: check, download
  // page, install and version of the self-update.
  Result<Json> updates(const std::string& rawPath);

  // Merges, checks and stores a settings patch; the caller holds `mu`.
  Result<Json> save(const Json& patch);

  // The name of the machine that hosts LM Studio: "this computer" for access "local", else
  // derived from the machine's `whoami` over SSH; records kept under the SSH address are then
  // re-filed under that name, in one transaction. Fails with the target check's or SSH's text.
  Result<std::string> machine();

  // True while worker jobs are queued or running (or a started worker does not answer).
  bool busy();

  // The close guard: whether the window may close now. Never waits for `mu`.
  bool mayClose();

  // Stops the worker and closes the database.
  void close();

  // The installation check behind --self-test: asks the worker for /api/sdk (starting it), which
  // must say the SDK is installed ("SDK unavailable" otherwise), reads the history list, and
  // writes the worker's reply to self-test.json (0600). Fails with the first failure's text.
  Status selfTest();

  // Tests replace the worker's answer here.
  std::function<bool()> busyOverride;
  // Tests add routes here (matched after the built-in ones).
  std::map<std::string, TestRoute> testRoutes;

  std::mutex mu;  // serialises every page request except the update and print paths
  std::filesystem::path dir;
  std::unique_ptr<history::Db> db;
  Json settings;  // replaced whole on every save, never changed in place
  history::Plan plan;  // from the last scan; emptied by every save but a theme-only one
  std::string target;  // machine name of the last scan
  history::EstimateCache estimates;  // LM Studio's estimates for the app's run; emptied by every save
  std::unique_ptr<worker::Bridge> worker;  // the SDK worker; started by the first request for it
  std::atomic<shell::Window*> window{nullptr};  // set once the window has started
  std::atomic<bool> updating{false};
  std::atomic<bool> leaving{false};

 private:
  Desktop() = default;
  Result<Json> routeLocked(const std::string& rawPath, const std::string& body);
};

// Chooses the data directory for the program at `exe` (see the rules in desktop.cpp).
Result<std::filesystem::path> dataDirectory(const std::filesystem::path& exe);

}  // namespace lorvane::app
