/*
 * Answers the page's update requests and carries out the self-update. serve picks the action by
 * path; installUpdate claims the `updating` flag, checks, downloads and starts the installer
 * through the host, then schedules the quit. The two atomic flags in Host are shared between
 * requests: one marks an install in progress, the other stays set once the installer has started.
 * startDetached launches a program that must survive this process.
 */
#include "update/install.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "support/files.h"

extern char** environ;

namespace lorvane::update {

namespace fs = std::filesystem;

Status idle(Host& host) {
  if (host.busy()) return fail("stop the active jobs or let them finish before updating");
  return {};
}

Status installUpdate(const Site& site, Host& host) {
  bool expected = false;
  // Once the installer has been started, a second one would race it for the same folders.
  if (*host.leaving || !host.updating->compare_exchange_strong(expected, true))
    return fail("an update is already in progress");
  // Built only after the exchange succeeded, so a refused second request never clears the first
  // one's flag.
  struct Clear {
    std::atomic<bool>* flag;
    ~Clear() { *flag = false; }
  } clear{host.updating};

  if (host.installedAt.empty())
    return fail("this copy can't update itself, so download the new version from the website");
  // Tested before the network is used, so that a busy program is refused without a download.
  if (auto ok = idle(host); !ok) return ok;
  auto found = checkUpdate(site);
  if (!found) return std::unexpected(found.error());
  // `found` has two layers: the outer one holds a failure, the inner one is empty when there is
  // nothing newer.
  if (!*found) return fail("this is already the newest version");

  auto folder = host.updateFolder();
  if (!folder) return std::unexpected(folder.error());
  std::error_code ec;
  // Clears installers left by earlier attempts, whose names differ by version. A folder that
  // doesn't exist is no error here.
  fs::remove_all(*folder, ec);
  if (ec) return fail("remove " + folder->string() + ": " + ec.message());
  if (auto made = makeFolders(*folder); !made) return made;

  auto file = download(site, **found, *folder, host.progress);
  if (!file) return std::unexpected(file.error());
  // A job may have started during the download; the verified file waits for the next attempt.
  if (auto ok = idle(host); !ok) return ok;
  // A failed start returns before `leaving` is set, so the install can be tried again.
  if (auto started = host.start(
          {file->string(), "--quiet", "--", "--silent", "--waitpid=" + std::to_string(::getpid())});
      !started)
    return started;

  *host.leaving = true;
  // The quit waits a moment so that this request's reply reaches the page first.
  std::thread([quit = host.quit, delay = host.quitDelay] {
    // The thread outlives this call, so it works on copies of `quit` and the delay instead of
    // reaching through `host`.
    std::this_thread::sleep_for(delay);
    quit();
  }).detach();
  return {};
}

Result<Json> serve(const std::string& rawPath, const Site& site, Host& host) {
  // Paths are compared whole, so "/api/update?x=1" ends in "unknown request".
  if (rawPath == "/api/update") {
    auto found = checkUpdate(site);
    if (!found) return std::unexpected(found.error());
    Json reply = {{"current", site.version},
                  {"available", found->has_value()},
                  {"can_install", !host.installedAt.empty()}};
    if (const auto& u = *found) {
      reply["version"] = u->version;
      // A missing list is sent as null, while an empty one stays an empty array.
      reply["improvements"] = u->improvements ? Json(*u->improvements) : Json();
      reply["size"] = u->size;
    }
    return reply;
  }
  if (rawPath == "/api/update/page") {
    if (site.base.empty()) return fail("this build has no website to download from");
    host.openUrl(site.base + "/#download");
    return Json::object();
  }
  if (rawPath == "/api/update/install") {
    if (auto ok = installUpdate(site, host); !ok) return std::unexpected(ok.error());
    return Json::object();
  }
  if (rawPath == "/api/update/version") return Json{{"current", site.version}};
  return fail("unknown request");
}

Status startDetached(const std::vector<std::string>& argv) {
  // The pointers borrow the strings of `argv`, which must hold at least the program path;
  // posix_spawn needs the closing null.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  for (int fd = 0; fd <= 2; ++fd)
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  // The window's descriptors (its display connection, its single-instance socket) stay ours.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // Blocked and ignored signals carry over to a new program. The empty mask and the restored
  // defaults let the child react to these four signals whatever this process has set.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGHUP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  // Takes args[0] as a path, without searching PATH, and returns the error number instead of
  // setting errno, hence strerror(rc) below.
  int rc = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail("start " + argv[0] + ": " + std::strerror(rc));
  // Reaped when it ends, so that it never lingers as a zombie of ours.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return {};
}

}  // namespace lorvane::update
