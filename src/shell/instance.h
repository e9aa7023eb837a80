// One running copy per user: a lock file plus a Unix socket, both named by the instance
// identifier, in the user's runtime folder. A later copy finds the lock taken, asks the running
// copy through the socket to show its window, and ends. Needs no D-Bus session bus.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "support/result.h"

namespace lorvane::shell {

// $XDG_RUNTIME_DIR when set; else a folder of ours under the temporary folder, created
// owner-only. Fails when that folder exists but is not a plain folder owned by this user with no
// access for others (someone else could then listen in our place).
Result<std::filesystem::path> runtimeFolder();

class InstanceLock {
 public:
  // Takes the lock named `id` in `folder` and starts accepting later copies. Returns the lock
  // when this is the first copy; nullptr when another copy holds it, after that copy has
  // acknowledged the request to show its window. Fails when the lock or socket cannot be made,
  // or when the running copy does not answer within a few seconds.
  static Result<std::unique_ptr<InstanceLock>> acquire(const std::filesystem::path& folder,
                                                       const std::string& id);
  ~InstanceLock();  // stops accepting, removes the socket and releases the lock

  // Runs `onShow` on the accepting thread for each later copy's request; set once, before any
  // copy can matter (requests that come before are remembered and delivered on setting).
  void onShow(std::function<void()> fn);

  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  InstanceLock() = default;
  void serve();

  int lockFd_ = -1;
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};  // written on destruction to end the accepting thread
  std::filesystem::path socketPath_;
  std::thread thread_;
  std::mutex mu_;
  std::function<void()> onShow_;  // guarded by mu_
  int missed_ = 0;                // requests before onShow_ was set; guarded by mu_
};

}  // namespace lorvane::shell
