/*
 * Finds the program's version, preferring the string compiled in and otherwise digging it out of
 * the embedded descriptor, where a failure at any step becomes an empty string.
 */
#include "support/version.h"

#include <algorithm>

#include "support/embedded.h"
#include "support/json.h"
#include "support/text.h"

namespace lorvane {

namespace {

// Returns a pointer into `object`, which must outlive it; the first match in iteration order wins.
const Json* memberNoCase(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  std::string want = lowerAscii(std::string(name));
  for (auto it = object.begin(); it != object.end(); ++it)
    if (lowerAscii(it.key()) == want) return &it.value();
  return nullptr;
}

}  // namespace

std::string appVersion() {
#ifdef LORVANE_STAMPED_VERSION
  return LORVANE_STAMPED_VERSION;
#else
  static const std::string fromDescriptor = [] {
    auto raw = support::embedded("project.json");
    if (!raw) return std::string();
    auto doc = parseJson(*raw);
    if (!doc) return std::string();
    const Json* info = memberNoCase(*doc, "info");
    const Json* v = info ? memberNoCase(*info, "productVersion") : nullptr;
    return v ? text(*v) : std::string();
  }();
  return fromDescriptor;
#endif
}

}  // namespace lorvane
