/*
 * Decides by a non-blocking flock whether this process is the first copy. The winner binds a Unix
 * socket and answers it on a thread running serve(); a loser connects to that socket, sends one
 * line and waits for the matching reply. The lock is taken before the socket file is touched, so
 * only its holder unlinks or binds it. onShow() and serve() share the callback and the missed
 * count under one mutex, and the destructor joins the thread before closing the descriptors it
 * polls.
 */
#include "shell/instance.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace lorvane::shell {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kShow = "show\n";
constexpr std::string_view kShown = "shown\n";

std::string sysError(const std::string& what) { return what + ": " + std::strerror(errno); }

bool fillAddress(const fs::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  // The terminating zero must fit too, so a path exactly as long as the array is refused: with 108
  // bytes, 107 characters is the longest.
  if (p.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return true;
}

// Reads until `want` bytes or a newline arrive, at most `ms` milliseconds in all.
std::string readLine(int fd, int ms) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // The size is tested before each read, so 63 + 64 = 127 bytes can come back. Callers compare the
  // whole text, so bytes after the newline make it differ.
  while (got.size() < 64 && (got.empty() || got.back() != '\n')) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[64];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Asks the running copy to show its window. It may still be starting (lock taken, socket not
// yet bound), so connecting is retried for a while.
Status askRunningCopy(const fs::path& socketPath) {
  sockaddr_un addr;
  if (!fillAddress(socketPath, addr)) return fail("runtime folder path too long: " + socketPath.string());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (true) {
    // Each try gets a new socket, since POSIX leaves one whose connect failed in an unspecified
    // state.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(sysError("socket"));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      writeAll(fd, kShow);
      std::string reply = readLine(fd, 5000);
      ::close(fd);
      if (reply == kShown) return {};
      return fail("another copy of Lorvane is running but did not answer");
    }
    ::close(fd);
    if (std::chrono::steady_clock::now() > deadline)
      return fail("another copy of Lorvane is running but cannot be reached");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

Result<fs::path> runtimeFolder() {
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg) return fs::path(xdg);
  const char* tmp = std::getenv("TMPDIR");
  fs::path dir = fs::path(tmp && *tmp ? tmp : "/tmp") / ("lorvane-" + std::to_string(::getuid()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(sysError("mkdir " + dir.string()));
  struct stat st{};
  // lstat does not follow links, so a symbolic link under this name fails the S_ISDIR test even
  // when it points to a folder.
  if (::lstat(dir.c_str(), &st) != 0) return fail(sysError("stat " + dir.string()));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0)
    return fail("unsafe runtime folder " + dir.string() + ": not a private folder of this user");
  return dir;
}

Result<std::unique_ptr<InstanceLock>> InstanceLock::acquire(const fs::path& folder, const std::string& id) {
  // Early returns below destroy this object, and the destructor releases just what was opened, as
  // descriptors start at -1.
  std::unique_ptr<InstanceLock> lock(new InstanceLock());
  fs::path lockPath = folder / (id + ".lock");
  lock->lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock->lockFd_ < 0) return fail(sysError("open " + lockPath.string()));
  lock->socketPath_ = folder / (id + ".sock");
  // The kernel drops the lock when its holder ends, even by a crash, so a lock file left on disk
  // does not block the next start.
  if (::flock(lock->lockFd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return fail(sysError("lock " + lockPath.string()));
    auto asked = askRunningCopy(lock->socketPath_);
    if (!asked) return fail(asked.error().message);
    return std::unique_ptr<InstanceLock>();
  }

  // Holding the lock, any socket file left is from a copy that ended without cleaning up.
  sockaddr_un addr;
  if (!fillAddress(lock->socketPath_, addr)) return fail("runtime folder path too long: " + lock->socketPath_.string());
  ::unlink(lock->socketPath_.c_str());
  lock->listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (lock->listenFd_ < 0) return fail(sysError("socket"));
  // bind creates the socket file under the umask, here 0777 & ~077 = 0700. The umask is
  // process-wide, so it is put back at once.
  mode_t old = ::umask(077);
  int bound = ::bind(lock->listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (bound != 0) return fail(sysError("bind " + lock->socketPath_.string()));
  if (::listen(lock->listenFd_, 8) != 0) return fail(sysError("listen"));
  if (::pipe2(lock->wakeFds_, O_CLOEXEC) != 0) return fail(sysError("pipe"));
  // Started last, so serve() finds every descriptor set. The raw pointer stays good because
  // returning the unique_ptr does not move the object.
  lock->thread_ = std::thread([raw = lock.get()] { raw->serve(); });
  return lock;
}

InstanceLock::~InstanceLock() {
  if (thread_.joinable()) {
    char c = 0;
    [[maybe_unused]] ssize_t n = ::write(wakeFds_[1], &c, 1);
    thread_.join();
  }
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    ::unlink(socketPath_.c_str());
  }
  for (int fd : wakeFds_)
    if (fd >= 0) ::close(fd);
  if (lockFd_ >= 0) ::close(lockFd_);  // releases the lock
}

void InstanceLock::onShow(std::function<void()> fn) {
  int missed;
  {
    std::lock_guard g(mu_);
    onShow_ = fn;
    missed = std::exchange(missed_, 0);
  }
  // Runs on the caller's thread with the mutex released, and once however many requests were
  // missed: 3 give one call.
  if (missed > 0 && fn) fn();
}

void InstanceLock::serve() {
  while (true) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Only this user's own copies may raise the window.
    ucred cred{};
    socklen_t len = sizeof cred;
    bool sameUser = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
    // Connections are served one at a time, so a silent one holds up the rest for about 2 seconds,
    // less than the 5 a later copy waits for its reply.
    if (sameUser && readLine(fd, 2000) == kShow) {
      std::function<void()> fn;
      {
        std::lock_guard g(mu_);
        fn = onShow_;
        if (!fn) ++missed_;
      }
      // Calling a copy outside the mutex lets the callback use onShow() without deadlock. The
      // reply follows its return, so a slow callback uses up the asker's wait.
      if (fn) fn();
      writeAll(fd, kShown);
    }
    ::close(fd);
  }
}

}  // namespace lorvane::shell
