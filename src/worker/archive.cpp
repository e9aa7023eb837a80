/*
 * Identifies the embedded worker zip by its digest and unpacks it into a folder named after that
 * digest, so a changed archive gets a folder of its own. unpack checks each entry name before
 * touching the disk for it, lets writeEntry copy the contents into a temporary folder, and renames
 * that folder last. Local objects own the temporary folder and the open zip, which is why the
 * error paths can simply return.
 */
#include "worker/archive.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zip.h>

#include "support/files.h"
#include "support/sha256.h"

namespace lorvane::worker {

namespace fs = std::filesystem;

namespace {

// Names written by our own packer are short relative paths; anything else is refused.
bool plainRelative(std::string_view name) {
  // Refusing a trailing "/" also refuses directory entries, so the zip may list files only.
  if (name.empty() || name.size() > 1024 || name.front() == '/' || name.back() == '/') return false;
  if (name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos)
    return false;
  size_t start = 0;
  // Checks the name part by part: "packages/x.py" gives "packages" and "x.py", then `start` is 14,
  // past the length of 13, and the loop ends. "a//b" fails on its empty middle part, "a/../b" on
  // the "..".
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// Discarding closes the archive without writing anything back, which suits one that is only read.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};

// Removes the folder on every return while `path` is set; clearing `path` gives up ownership.
struct TempFolder {
  fs::path path;
  ~TempFolder() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

Status writeEntry(zip_t* z, zip_uint64_t index, const fs::path& target) {
  zip_file_t* f = zip_fopen_index(z, index, 0);
  if (!f) return fail(std::string("SDK archive: ") + zip_strerror(z));
  std::string data;
  char buf[65536];
  for (;;) {
    zip_int64_t n = zip_fread(f, buf, sizeof buf);
    if (n < 0) {
      // The text is copied first because it belongs to `f`, which the next call closes.
      std::string why = zip_file_strerror(f);
      zip_fclose(f);
      return fail("SDK archive: " + why);
    }
    if (n == 0) break;
    // The entry is held in memory as a whole before its file is created.
    data.append(buf, static_cast<size_t>(n));
  }
  zip_fclose(f);
  // A new file in our own new folder: no temporary copy needed. Nothing is synced (syncing the
  // file system took a second on a busy disk, under the request lock): the rename keeps a killed
  // unpack from ever being used.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // O_EXCL makes a second entry of the same name fail here instead of overwriting the first.
  if (fd < 0) return fail("SDK folder: " + target.string() + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // Saved before close, which may change errno. The partial file goes away with the temporary
      // folder.
      std::string why = std::strerror(errno);
      ::close(fd);
      return fail("SDK folder: " + target.string() + ": " + why);
    }
    done += static_cast<size_t>(w);
  }
  if (::close(fd) != 0) return fail("SDK folder: " + target.string() + ": " + std::strerror(errno));
  return {};
}

}  // namespace

const std::string& archiveDigest() {
  static const std::string digest = sha256Hex(archiveBytes());
  return digest;
}

Result<fs::path> runtimeFolder(const fs::path& dataDir, const std::string& digest) {
  fs::path root;
  // The variable only selects this branch; the path itself comes from `dataDir`.
  if (const char* env = std::getenv("LORVANE_DATA_DIR"); env && *env) {
    root = dataDir;
  } else if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x == '/') {
    root = x;
  } else if (std::string home = homeFolder(); !home.empty()) {
    root = fs::path(home) / ".cache";
  } else {
    return fail("user cache folder unknown: neither $XDG_CACHE_HOME nor $HOME are defined");
  }
  return root / "Lorvane" / ("sdk-" + digest);
}

Status unpack(std::string_view bytes, const fs::path& folder) {
  if (auto made = makeFolders(folder.parent_path()); !made) return made;
  // The temporary folder is a sibling of the target so that both are normally on one file system,
  // which the rename needs.
  std::string pattern = (folder.parent_path() / ".sdk-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs a writable buffer ending in a null character.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (!::mkdtemp(name.data())) return fail("SDK folder: " + std::string(std::strerror(errno)));
  TempFolder tmp{fs::path(name.data())};

  zip_error_t zerr;
  zip_error_init(&zerr);
  // The 0 leaves the buffer with the caller: libzip reads from `bytes` without freeing it, so it
  // must stay valid until the archive is closed.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &zerr);
  if (!src) {
    std::string why = zip_error_strerror(&zerr);
    zip_error_fini(&zerr);
    return fail("SDK archive: " + why);
  }
  // On success the archive takes over `src`; on failure it is still ours and has to be freed
  // below.
  std::unique_ptr<zip_t, ZipCloser> z(zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &zerr));
  if (!z) {
    zip_source_free(src);
    std::string why = zip_error_strerror(&zerr);
    zip_error_fini(&zerr);
    return fail("SDK archive: " + why);
  }
  zip_error_fini(&zerr);
  zip_int64_t count = zip_get_num_entries(z.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* entry = zip_get_name(z.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!entry || !plainRelative(entry)) return fail("invalid SDK path");
    fs::path target = tmp.path / entry;
    // Since the zip has no directory entries, the parent folders are made from the file names.
    if (auto made = makeFolders(target.parent_path()); !made) return made;
    if (auto w = writeEntry(z.get(), static_cast<zip_uint64_t>(i), target); !w) return w;
  }
  std::error_code ec;
  fs::rename(tmp.path, folder, ec);
  // `tmp` still owns its folder here, so the losing copy is removed even when the result is
  // success.
  if (ec) {
    // Another copy of the program unpacked the same archive first: theirs is as good as ours.
    if (fs::exists(folder / "sdk_worker.py")) return {};
    return fail("SDK folder " + folder.string() + ": " + ec.message());
  }
  // The old name is no longer ours after the rename, so the destructor must not remove it.
  tmp.path.clear();
  return {};
}

}  // namespace lorvane::worker
