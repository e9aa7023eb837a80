// Small text helpers shared by every subsystem. ASCII only: the texts compared this way are
// paths, keys, schemes and host names.
#pragma once

#include <string>
#include <string_view>

namespace lorvane {

// `s` with ASCII letters in lower case; other bytes unchanged.
std::string lowerAscii(std::string s);

// `s` without leading and trailing white space (space, tab, CR, LF, FF, VT).
std::string trim(std::string_view s);

}  // namespace lorvane
