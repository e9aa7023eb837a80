/*
 * Chooses the data folder, builds the application state from it and tears it down again. Opening
 * yields a worker bridge, the history database and the stored settings laid over the defaults;
 * closing stops the worker before the database goes. The state is guarded by `mu`: save() and
 * busy() expect the caller to hold it, while selfTest(), mayClose() and the updater's busy
 * callback take it themselves, so they must not be entered with it held.
 */
#include "app/desktop.h"

#include <cstdlib>

#include "app/settings.h"
#include "history/snapshots.h"
#include "support/files.h"
#include "update/install.h"

namespace lorvane::app {

namespace fs = std::filesystem;

// First match wins: LORVANE_DATA_DIR; a development build (build/bin inside a source tree that
// holds project.json) uses data/ in the tree; a portable copy keeps data/ beside the program
// once that folder holds our files; otherwise the user configuration folder.
Result<fs::path> dataDirectory(const fs::path& exe) {
  // An empty variable counts as unset. A relative path is resolved against the current folder
  // here, so a later change of folder cannot move the data.
  if (const char* env = std::getenv("LORVANE_DATA_DIR"); env && *env) {
    std::error_code ec;
    fs::path dir = fs::absolute(env, ec);
    if (ec) return fail("data folder " + std::string(env) + ": " + ec.message());
    return dir.lexically_normal();
  }
  // An entry that cannot be examined counts as absent.
  auto exists = [](const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
  };
  fs::path e = exe.parent_path();
  // For example, /src/build/bin/app with /src/project.json present gives /src/data; without that
  // file the portable rule is tried next.
  if (e.filename() == "bin" && e.parent_path().filename() == "build" &&
      exists(e.parent_path().parent_path() / "project.json"))
    return e.parent_path().parent_path() / "data";
  if (exists(e / "data" / "lorvane.db") || exists(e / "data" / "settings.json")) return e / "data";
  std::string config;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') config = x;
  else if (std::string home = homeFolder(); !home.empty()) config = home + "/.config";
  else return fail("user configuration folder unknown: neither $XDG_CONFIG_HOME nor $HOME are defined");
  return fs::path(config) / "Lorvane";
}

Result<std::unique_ptr<Desktop>> Desktop::open(const fs::path& dir) {
  if (auto made = makeFolders(dir); !made) return std::unexpected(made.error());

  std::unique_ptr<Desktop> d(new Desktop());
  d->dir = dir;
  d->worker = std::make_unique<worker::Bridge>(dir);
  auto db = history::openHistory(dir / "lorvane.db");
  if (!db) return std::unexpected(db.error());
  d->db = std::move(*db);

  Json settings = defaultSettings();
  fs::path file = dir / "settings.json";
  std::error_code ec;
  // exists() follows links and so reports a dangling symlink as absent; is_symlink() sends that
  // case to readFile() instead of quietly starting from the defaults.
  if (fs::exists(file, ec) || fs::is_symlink(file, ec)) {
    auto raw = readFile(file);
    if (!raw) return std::unexpected(raw.error());
    auto parsed = parseJson(*raw);
    if (!parsed) return fail("settings.json: " + parsed.error().message);
    if (parsed->is_object()) {
      // The overlay is by top-level key: a stored object or list replaces its default whole, and
      // keys missing from the file keep their defaults.
      for (auto it = parsed->begin(); it != parsed->end(); ++it) settings[it.key()] = it.value();
    } else if (!parsed->is_null()) {
      return fail("settings.json: not a JSON object");
    }
  }
  d->settings = std::move(settings);
  return d;
}

Desktop::~Desktop() { close(); }

Result<Json> Desktop::save(const Json& patch) {
  auto merged = mergeSettings(settings, patch);
  if (!merged) return merged;
  if (!isThemeOnly(patch)) {
    if (busy()) return fail("stop jobs before changing settings");
  }
  // The file is written before anything in memory changes, so a failed write leaves the settings,
  // plan and estimates as they were.
  if (auto w = atomicWrite(dir / "settings.json", settingsText(*merged), 0600); !w)
    return std::unexpected(w.error());
  if (!isThemeOnly(patch)) plan.clear();
  estimates.clear();
  settings = *merged;
  return settings;
}

Result<Json> Desktop::updates(const std::string& rawPath) {
  update::Host host;
  host.updating = &updating;
  host.leaving = &leaving;
  host.installedAt = update::installedAt();
  host.updateFolder = update::updateFolder;
  // Locks for itself because request() hands update paths over before taking `mu`.
  host.busy = [this] {
    std::lock_guard lock(mu);
    return busy();
  };
  host.progress = [this](int percent) {
    if (shell::Window* w = window) w->sendEvent("update-progress", percent);
  };
  host.openUrl = [this](const std::string& url) {
    if (shell::Window* w = window) w->openUrl(url);
  };
  host.start = update::startDetached;
  host.quit = [this] {
    if (shell::Window* w = window) w->quit();
  };
  return update::serve(rawPath, update::Site::builtIn(), host);
}

bool Desktop::busy() {
  if (busyOverride) return busyOverride();
  return worker && worker->busy();
}

bool Desktop::mayClose() {
  if (leaving) return true;
  // A request in progress holds `mu`, perhaps for a slow SSH call, so the window is refused at
  // once and without a message instead of freezing.
  std::unique_lock lock(mu, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  if (!busy()) return true;
  if (shell::Window* w = window)
    w->messageBox("Work in progress",
                       "Stop the active jobs in the Jobs panel or let them finish before closing.");
  return false;
}

void Desktop::close() {
  if (worker) worker->stop();
  db.reset();
}

Status Desktop::selfTest() {
  std::lock_guard lock(mu);
  auto reply = worker->sdk("/api/sdk", Json());
  if (!reply) return std::unexpected(reply.error());
  if (const Json& installed = member(*reply, "installed"); !installed.is_boolean() || !installed.get<bool>())
    return fail("SDK unavailable");
  if (auto list = history::history(*db, 0); !list) return std::unexpected(list.error());
  return atomicWrite(dir / "self-test.json", dumpSafe(*reply), 0600);
}

}  // namespace lorvane::app
