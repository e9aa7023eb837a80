#include "support/files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <pwd.h>
#include <random>
#include <sys/stat.h>
#include <sstream>
#include <unistd.h>

namespace lorvane {

namespace fs = std::filesystem;

namespace {

std::string errnoText(const std::string& what, const fs::path& path) {
  return what + " " + path.string() + ": " + std::strerror(errno);
}

// Taken at start-up: a temporary file older than this belongs to a write that can no longer
// finish, since every write of ours renames or removes its file before it returns.
const auto kProgramStart = std::filesystem::file_time_type::clock::now();

// Removes ".lorvane-*.tmp" regular files in `dir` last changed before the program started. A
// younger one may be another process's write in progress (the SDK worker writes here too).
void removeStaleTemporaries(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with(".lorvane-") || !name.ends_with(".tmp")) continue;
    std::error_code e2;
    if (it->is_symlink(e2) || !it->is_regular_file(e2)) continue;
    auto changed = it->last_write_time(e2);
    if (!e2 && changed < kProgramStart) fs::remove(it->path(), e2);
  }
}

std::string sizeText(size_t bytes) {
  if (bytes % (1 << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

Status makeFolders(const fs::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  if (auto parent = makeFolders(dir.parent_path()); !parent) return parent;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(errnoText("mkdir", dir));
  return {};
}

Status atomicWrite(const fs::path& path, std::string_view data, mode_t mode) {
  fs::path dir = path.parent_path();
  if (auto made = makeFolders(dir); !made) return made;
  removeStaleTemporaries(dir);
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  // Hidden and recognisable, so a crash leaves a name nobody mistakes for a config file.
  fs::path tmp = dir / (".lorvane-" + std::to_string(rng() % 1000000000ULL) + ".tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return fail(errnoText("open", tmp));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto err = errnoText("write", tmp);
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail(err);
    }
    done += static_cast<size_t>(n);
  }
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) {
    auto err = errnoText("sync", tmp);
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(err);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto err = errnoText("rename", path);
    ::unlink(tmp.c_str());
    return fail(err);
  }
  // The rename is durable only once the folder itself is flushed.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<std::string> readFile(const fs::path& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(errnoText("open", path));
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("read " + path.string() + ": not a regular file");
  }
  if (static_cast<uint64_t>(st.st_size) > limit) {
    ::close(fd);
    return fail("read " + path.string() + ": larger than " + sizeText(limit));
  }
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto err = errnoText("read", path);
      ::close(fd);
      return fail(err);
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (out.size() + static_cast<size_t>(n) > limit) {
      ::close(fd);
      return fail("read " + path.string() + ": larger than " + sizeText(limit));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string homeFolder() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

std::string expandHome(const std::string& path) {
  if (path.size() >= 2 && path[0] == '~' && (path[1] == '/' || path[1] == '\\')) {
    return (fs::path(homeFolder()) / path.substr(2)).string();
  }
  return path;
}

}  // namespace lorvane
