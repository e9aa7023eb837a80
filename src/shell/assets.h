// The page's files as every shell serves them: the embedded lorvane/static folder, or a folder on
// disk that replaces it (a test seam).
#pragma once

#include <string>
#include <string_view>

#include "support/result.h"

namespace lorvane::shell {

struct Asset {
  std::string bytes;
  std::string mimeType;
};

// The file for an already-decoded request path such as "/app.js" ("/" means "/index.html"):
// read from `root` when it is not empty, else from the embedded "lorvane/static/". Fails with
// "not found" for a missing file and for any path with a ".." segment, a backslash or a NUL,
// so that a request can never reach outside the asset root.
Result<Asset> loadAsset(const std::string& root, std::string_view requestPath);

// The MIME type for a file name by its extension ("application/octet-stream" when unknown).
std::string mimeTypeFor(std::string_view name);

// `html` with `tags` inserted right after the opening <head> tag (letter case ignored), else
// right after <html ...>, else at the very start; so injected scripts run before the page's own.
std::string injectIntoHtml(std::string_view html, std::string_view tags);

}  // namespace lorvane::shell
