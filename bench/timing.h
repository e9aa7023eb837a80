// Timing helpers shared by the C++ benchmarks: medians of wall-clock milliseconds.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

namespace lorvane::bench {

using Clock = std::chrono::steady_clock;

// Milliseconds since `start`.
inline double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The median of `v`, which must not be empty.
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The median time of `runs` calls of `f`, in milliseconds.
template <class F>
double medianMs(int runs, F&& f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    f();
    t.push_back(msSince(start));
  }
  return median(std::move(t));
}

}  // namespace lorvane::bench
