// Talking to the product website: the release record and the installer download.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "support/http.h"
#include "support/result.h"
#include "update/release.h"

namespace lorvane::update {

inline constexpr std::chrono::milliseconds kCheckTimeout = std::chrono::seconds(15);
inline constexpr std::chrono::milliseconds kDownloadTimeout = std::chrono::minutes(30);
// The download is copied to disk, hashed and reported in pieces of at most this many bytes.
inline constexpr std::size_t kChunk = 262144;

// The website and the program asking it; fixed for the life of the program.
struct Site {
  std::string base;     // https base URL without a trailing "/"; empty: this build has no website
  std::string version;  // the running program's version (major.minor.patch)
  std::string installerKey{thisBuildAsset().installerKey};
  std::string fileFormat{thisBuildAsset().fileFormat};

  // The website this build was made for (empty in development builds), with appVersion(). The
  // first call also installs the build's test certificate authority, when one was built in.
  static const Site& builtIn();
};

// GETs base + `path` with the update client: proxy from the environment, redirects not
// followed, User-Agent "Lorvane/<version>", `timeout` for the whole request. `sink` receives
// the body in the pieces that arrive, only while the status is 200; returning false stops the
// transfer there (it is no failure). Fails with "couldn't reach the Lorvane website" when no
// answer arrives, or "the Lorvane website answered N" for any status but 200.
Result<http::Response> fetch(const Site& site, const std::string& path,
                             std::chrono::milliseconds timeout,
                             const std::function<bool(std::string_view)>& sink);

// Asks the website for its release record (at most kRecordLimit bytes of it) and interprets it
// as findUpdate does for this build's installer. A site without a base URL (a build made without
// one) fails with "this build has no website to check for updates" and contacts nothing.
Result<std::optional<Update>> checkUpdate(const Site& site);

// Downloads the installer of `u` into `folder` (which must exist) under its installer file
// name, created owner-only (0600). `progress` gets the whole percentage 0..100 after every
// piece written, each time it changes; the first piece always reports, and 100 comes before
// the checksum is compared. Reads at most u.size + 1 bytes. Returns the file's path once its
// size and SHA-256 match `u`, made owner-executable (0700). On any failure the file is removed;
// the failures are fetch's, the file system's text, or "the downloaded update is damaged, try
// again later".
Result<std::filesystem::path> download(const Site& site, const Update& u,
                                       const std::filesystem::path& folder,
                                       const std::function<void(int)>& progress);

// The folder of the running executable when it holds the installer's "uninstall" beside it (an
// installed copy); "" otherwise, also when the executable's path cannot be found.
std::string installedAt();

// "update" inside "Lorvane" inside the user's cache folder ($XDG_CACHE_HOME, else ~/.cache).
// Fails when neither names a folder.
Result<std::filesystem::path> updateFolder();

}  // namespace lorvane::update
