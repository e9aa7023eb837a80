// File helpers: the atomic write that every file the program owns goes through.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "support/result.h"

namespace lorvane {

// Replaces `path` with `data` so that a reader sees either the old file or the new one whole:
// the data goes to a temporary file in the same folder, is flushed to disk, and is renamed over
// the target. Missing parent folders are created. The new file gets `mode`. On failure the
// target is untouched and the temporary file removed; the error is the file system's text.
Status atomicWrite(const std::filesystem::path& path, std::string_view data, mode_t mode = 0644);

// Creates `dir` and its missing parents, each new folder owner-only (0700).
Status makeFolders(const std::filesystem::path& dir);

// Reads a whole file as bytes. Fails with the open or read error.
Result<std::string> readFile(const std::filesystem::path& path);

// Expands a leading "~/" or "~\" to the user's home folder; other text is returned unchanged.
std::string expandHome(const std::string& path);

// The user's home folder ($HOME, else the password database); empty when neither names one.
std::string homeFolder();

}  // namespace lorvane
