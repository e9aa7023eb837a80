// Checked reads of model metadata shared by the planner's files (internal to src/planner).
#pragma once

#include <string_view>

#include "support/json.h"

namespace lorvane::planner {

// For a list, the largest of 0 and its elements' `num`; otherwise `num` of the value. GGUF
// per-layer arrays (head counts that vary by layer) thereby count by their largest element.
double maximum(const Json& value);

// a when a > 0, else b when b > 0, else 0.
double firstPositive(double a, double b);

}  // namespace lorvane::planner
