// The self-update requests of the page: check, download page, install, version.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/json.h"
#include "support/result.h"
#include "update/client.h"

namespace lorvane::update {

// What the update requests need from the application. Every function must be set; they are
// called on the request's thread (`quit` on a short-lived thread of its own).
struct Host {
  std::atomic<bool>* updating = nullptr;  // an install is under way; set and cleared here only
  std::atomic<bool>* leaving = nullptr;   // set once the installer runs; the close guard reads it
  std::string installedAt;                // installedAt() of this program
  std::function<Result<std::filesystem::path>()> updateFolder;
  // True while worker jobs are queued or running; takes the application's lock for the answer.
  std::function<bool()> busy;
  std::function<void(int)> progress;  // sends "update-progress" with the percentage
  std::function<void(const std::string& url)> openUrl;
  // Starts the verified installer detached from this process; fails when it cannot start.
  std::function<Status(const std::vector<std::string>& argv)> start;
  std::function<void()> quit;  // asks the window to close
  std::chrono::milliseconds quitDelay{300};
};

// The idle test: fails with "stop the active jobs or let them finish before updating" while
// jobs run.
Status idle(Host& host);

// Installs the newest release: check again, download into the update folder (emptied first),
// verify, start the installer as `<file> --quiet -- --silent --waitpid=<our pid>`, set
// `leaving`, and ask the window to quit after host.quitDelay. Only one install at a time ("an
// update is already in progress"); `updating` is cleared on every way out. Fails, with nothing
// changed but the update folder, with the texts of idle, checkUpdate and download, "this copy
// can't update itself, so download the new version from the website" for a copy that was not
// installed (before the website is contacted), or "this is already the newest version".
Status installUpdate(const Site& site, Host& host);

// Serves one raw request path of the "/api/update" family (query included): "/api/update"
// checks ({current, available, can_install}, with version, improvements and size when one is
// available), "/api/update/page" opens the website's download page, "/api/update/install"
// installs, "/api/update/version" gives {current}; any other path fails with "unknown
// request". Runs without the application's lock.
Result<Json> serve(const std::string& rawPath, const Site& site, Host& host);

// Starts `argv` (argv[0] a path) in a session of its own, with standard input, output and error
// on /dev/null and none of our other descriptors, and does not wait for it. Fails with the
// system's text when it cannot start.
Status startDetached(const std::vector<std::string>& argv);

}  // namespace lorvane::update
