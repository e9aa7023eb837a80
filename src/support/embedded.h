// Files carried inside the program (the page, the host agent, the build descriptor), named by
// their path in the source tree with "/" separators, such as "lorvane/static/app.js".
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace lorvane::support {

struct EmbeddedFile {
  std::string_view name;
  std::string_view data;
};

// Every embedded file; the table lives as long as the program.
const std::vector<EmbeddedFile>& embeddedFiles();

// The bytes of one embedded file, or nothing when no file has that name.
std::optional<std::string_view> embedded(std::string_view name);

}  // namespace lorvane::support
