/*
 * Fetches the release record and the installer, and works out the local folders an update needs.
 * checkUpdate and download both go through fetch, which passes on body bytes of a 200 answer only
 * and leaves it to each caller's sink to cap the amount. download expects an Update that
 * findUpdate accepted, because it divides by the size. It writes, hashes and counts the same
 * pieces, so the final comparison covers what was handed to the file.
 */
#include "update/client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "support/files.h"
#include "support/sha256.h"
#include "support/version.h"

// Build settings: the product website, and for test builds only a certificate authority to
// trust instead of the system's. Development builds have neither.
#ifndef LORVANE_UPDATE_SITE
#define LORVANE_UPDATE_SITE ""
#endif
#ifndef LORVANE_UPDATE_TEST_CA
#define LORVANE_UPDATE_TEST_CA ""
#endif

namespace lorvane::update {

namespace fs = std::filesystem;

namespace {

const char kDamagedDownload[] = "the downloaded update is damaged, try again later";

// Reads errno, so call it directly after the failing call, before any cleanup can overwrite it.
std::string sysError(const std::string& what) { return what + ": " + std::strerror(errno); }

// Writes all of `bytes` to `fd`, retrying short writes.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 counts as a failure too, otherwise this loop could spin forever.
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

const Site& Site::builtIn() {
  static const Site site = [] {
    if (*LORVANE_UPDATE_TEST_CA) http::setTestCaFile(LORVANE_UPDATE_TEST_CA);
    Site s;
    // The paths given to fetch start with "/", so trailing slashes are dropped here to keep "//"
    // out of the URLs.
    s.base = LORVANE_UPDATE_SITE;
    while (s.base.ends_with('/')) s.base.pop_back();
    s.version = appVersion();
    return s;
  }();
  return site;
}

Result<http::Response> fetch(const Site& site, const std::string& path,
                             std::chrono::milliseconds timeout,
                             const std::function<bool(std::string_view)>& sink) {
  http::Request req;
  req.url = site.base + path;
  req.headers = {{"User-Agent", "Lorvane/" + site.version}};
  http::Options o;
  o.timeout = timeout;
  // Connecting gets at most 30 seconds of the total: a check with 15 seconds keeps 15, a download
  // with 30 minutes gets 30 seconds.
  o.connectTimeout = std::min<std::chrono::milliseconds>(timeout, std::chrono::seconds(30));
  o.proxy = http::Proxy::kEnvironment;
  o.maxBody = UINT64_MAX;  // the sink decides how much it takes
  // A body that is not the 200 answer is never read.
  o.sink = [&sink](long status, std::string_view chunk) { return status == 200 && sink(chunk); };
  // The sink refers to the caller's function by reference, so the transfer must be over when this
  // call returns.
  auto r = http::fetch(req, o);
  if (!r) return fail("couldn't reach the Lorvane website");
  if (r->status != 200) return fail("the Lorvane website answered " + std::to_string(r->status));
  return r;
}

Result<std::optional<Update>> checkUpdate(const Site& site) {
  // A build made without the website (a development build) has nothing to ask: saying "newest
  // version" would claim a check that never happened.
  if (site.base.empty()) return fail("this build has no website to check for updates");
  std::string record;
  auto r = fetch(site, "/latest-release.json", kCheckTimeout, [&record](std::string_view chunk) {
    // The size never passes the limit, so the subtraction can't wrap. With 65000 bytes held and a
    // chunk of 1000, 536 are taken and the transfer stops.
    record.append(chunk.substr(0, kRecordLimit - record.size()));
    return record.size() < kRecordLimit;
  });
  if (!r) return std::unexpected(r.error());
  return findUpdate(record, site.version, site.installerKey);
}

Result<fs::path> download(const Site& site, const Update& u, const fs::path& folder,
                          const std::function<void(int)>& progress) {
  // The row stays empty because installerFileName reads only the file format.
  Asset asset{"", site.installerKey, site.fileFormat};
  fs::path file = folder / installerFileName(asset, u.version);
  // O_NOFOLLOW makes the open fail when the file name is already a symbolic link, instead of
  // writing through it.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(sysError("open " + file.string()));
  // An older file of that name keeps its mode through O_TRUNC.
  ::fchmod(fd, 0600);

  const std::uint64_t size = static_cast<std::uint64_t>(u.size);
  // The one extra byte exposes a body that is too long. For a size of 1000 the transfer stops at
  // 1001, which isn't reported as a transfer failure, and the size comparison below then fails.
  const std::uint64_t limit = size + 1;
  std::uint64_t received = 0, written = 0;
  int reported = -1;
  std::string piece;
  piece.reserve(kChunk);
  Sha256 sha;
  std::string writeError;

  // Writes, hashes and reports one piece; used for full pieces in the sink and for the remainder
  // afterwards. With a size of 1000000, the first piece of 262144 bytes reports 26. The cap at 100
  // matters when the extra byte arrives: 101 of 100 bytes would give 101.
  auto flush = [&]() {
    if (!writeAll(fd, piece)) {
      writeError = sysError("write " + file.string());
      return false;
    }
    sha.update(piece);
    written += piece.size();
    piece.clear();
    int pct = static_cast<int>(std::min<std::uint64_t>(100, written * 100 / size));
    if (pct != reported) {
      reported = pct;
      progress(pct);
    }
    return true;
  };

  auto r = fetch(site, "/releases/" + file.filename().string(), kDownloadTimeout,
                 [&](std::string_view chunk) {
                   chunk = chunk.substr(0, limit - received);
                   received += chunk.size();
                   // Arriving chunks have any length, so they are regrouped: with 262000 bytes in
                   // `piece` and a chunk of 1000, 144 complete the piece, it is flushed, and 856
                   // start the next one.
                   while (!chunk.empty()) {
                     std::size_t n = std::min(chunk.size(), kChunk - piece.size());
                     piece.append(chunk.substr(0, n));
                     chunk.remove_prefix(n);
                     if (piece.size() == kChunk && !flush()) return false;
                   }
                   return received < limit;
                 });

  // A sink that stops after a failed write leaves `r` successful, so `writeError` has to be looked
  // at separately. The last, shorter piece is flushed only when nothing failed before.
  Status result;
  if (!r)
    result = std::unexpected(r.error());
  else if (!writeError.empty())
    result = fail(writeError);
  else if (!piece.empty() && !flush())
    result = fail(writeError);
  // Closed whatever happened before, but an earlier failure keeps its own message. Close itself
  // can report a delayed write error.
  if (::close(fd) != 0 && result) result = fail(sysError("close " + file.string()));
  if (result && (written != size || sha.hex() != u.sha256)) result = fail(kDamagedDownload);
  // The file becomes executable only after its size and checksum have matched.
  if (result && ::chmod(file.c_str(), 0700) != 0) result = fail(sysError("chmod " + file.string()));
  if (!result) {
    ::unlink(file.c_str());
    return std::unexpected(result.error());
  }
  return file;
}

std::string installedAt() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return "";
  fs::path folder = exe.parent_path();
  // An error while looking at the file also gives false, and so "".
  return fs::is_regular_file(folder / "uninstall", ec) ? folder.string() : "";
}

Result<fs::path> updateFolder() {
  std::string cache;
  // A relative $XDG_CACHE_HOME is ignored, as if it were not set.
  if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x == '/')
    cache = x;
  else if (std::string home = homeFolder(); !home.empty())
    cache = home + "/.cache";
  else
    return fail("user cache folder unknown: neither $XDG_CACHE_HOME nor $HOME are defined");
  return fs::path(cache) / "Lorvane" / "update";
}

}  // namespace lorvane::update
