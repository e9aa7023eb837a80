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

Result<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(errnoText("open", path));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return fail(errnoText("read", path));
  return buf.str();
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
