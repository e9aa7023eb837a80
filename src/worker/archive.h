// The worker archive carried inside the program, and its unpacking into a runtime folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "support/result.h"

namespace lorvane::worker {

// The embedded zip: sdk_worker.py, packages/ (the SDK), lorvane/ (agent and worker package) and
// python-version. Lives as long as the program.
std::string_view archiveBytes();

// Lower-case hexadecimal SHA-256 of archiveBytes(), computed once.
const std::string& archiveDigest();

// The runtime folder for an archive: <root>/Lorvane/sdk-<digest>, where root is the data
// directory when LORVANE_DATA_DIR is set (tests never write to the user's cache) and the user
// cache folder otherwise. Fails when neither $XDG_CACHE_HOME nor $HOME is known.
Result<std::filesystem::path> runtimeFolder(const std::filesystem::path& dataDir,
                                            const std::string& digest);

// Unpacks the zip `bytes` into `folder`, which must not exist yet: into a new temporary folder
// ".sdk-*" beside it (mode 0700, files 0600), then renamed into place, so that a half-written
// runtime is never used. An entry whose name is not a plain relative path inside the folder
// fails with "invalid SDK path"; the temporary folder is removed on every way out. Losing the
// rename to a concurrent unpack of the same archive counts as success.
Status unpack(std::string_view bytes, const std::filesystem::path& folder);

}  // namespace lorvane::worker
