// Times as the history database stores them.
#pragma once

#include <string>

namespace lorvane {

// The current time in UTC, RFC 3339 with whole seconds and a "Z" suffix (2026-03-01T13:05:09Z).
std::string nowRfc3339();

}  // namespace lorvane
