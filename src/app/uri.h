// Request paths as the page sends them: "/api/job?id=3".
#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/result.h"

namespace lorvane::app {

struct RequestUri {
  std::string path;      // percent-decoded path
  std::string rawQuery;  // text after the first "?", undecoded
};

// Parses a request URI the way an HTTP server reads its request line: an absolute path (or an
// absolute URL), no control characters, valid percent escapes. Fails with
// `parse "<text>": <reason>`.
Result<RequestUri> parseRequestUri(const std::string& text);

// Query values by name, in order of appearance; pairs that do not decode are skipped.
std::map<std::string, std::vector<std::string>> parseQuery(const std::string& rawQuery);

}  // namespace lorvane::app
