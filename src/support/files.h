// File helpers: the atomic write that every file the program owns goes through.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "support/result.h"

namespace lorvane {

// Replaces `path` with `data` so that a reader sees either the old file or the new one whole:
// the data goes to a temporary file in the same folder (".lorvane-<n>.tmp"), is flushed to disk,
// and is renamed over the target. Missing parent folders are created. The new file gets `mode`.
// On failure the target is untouched and the temporary file removed; the error is the file
// system's text. Temporary files of ours left in that folder by a write that was killed, those
// older than this program's start, are removed first.
Status atomicWrite(const std::filesystem::path& path, std::string_view data, mode_t mode = 0644);

// Creates `dir` and its missing parents, each new folder owner-only (0700).
Status makeFolders(const std::filesystem::path& dir);

// Reads a whole regular file as bytes. The file is opened without blocking, so a FIFO in its
// place is refused ("read <path>: not a regular file") instead of waiting for a writer
// forever, as is anything that is not a regular file; a file larger than `limit` bytes fails
// with "read <path>: larger than <limit>". Fails with the open or read error otherwise.
Result<std::string> readFile(const std::filesystem::path& path, size_t limit = SIZE_MAX);

// Expands a leading "~/" or "~\" to the user's home folder; other text is returned unchanged.
std::string expandHome(const std::string& path);

// The user's home folder ($HOME, else the password database); empty when neither names one.
std::string homeFolder();

}  // namespace lorvane
