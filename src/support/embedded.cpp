/*
 * Finds an embedded file by scanning the table for an exact, case-sensitive name.
 */
#include "support/embedded.h"

namespace lorvane::support {

std::optional<std::string_view> embedded(std::string_view name) {
  for (const auto& f : embeddedFiles())
    if (f.name == name) return f.data;
  return std::nullopt;
}

}  // namespace lorvane::support
