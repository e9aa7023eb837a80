// The application version (major.minor.patch).
#pragma once

#include <string>

namespace lorvane {

// The version stamped in at configure time, else `productVersion` of the `info` object of the
// embedded project.json (member names matched without regard to case); "" when neither gives one.
std::string appVersion();

}  // namespace lorvane
