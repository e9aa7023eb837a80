#include "planner/read.h"

#include <algorithm>

namespace lorvane::planner {

const Json& member(const Json& object, std::string_view key) {
  static const Json null;
  if (!object.is_object()) return null;
  auto it = object.find(key);
  return it == object.end() ? null : *it;
}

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
