/*
 * Turns metadata that may be a list, or a pair of candidates, into one number; an empty list gives
 * 0.
 */
#include "planner/read.h"

#include <algorithm>

namespace lorvane::planner {

double maximum(const Json& value) {
  if (!value.is_array()) return num(value);
  double best = 0;
  for (const auto& item : value) best = std::max(best, num(item));
  return best;
}

double firstPositive(double a, double b) {
  if (a > 0) return a;
  return b > 0 ? b : 0;
}

}  // namespace lorvane::planner
