/*
 * Formats the system clock as UTC text; gmtime_r keeps threads from sharing a buffer.
 */
#include "support/clock.h"

#include <ctime>

namespace lorvane {

std::string nowRfc3339() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace lorvane
