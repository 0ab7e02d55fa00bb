#pragma once
// Figures the benchmarks print.
#include <algorithm>
#include <cstddef>
#include <vector>

namespace danvelo::bench {

// The sample at rank p (0..1) of `v`, rounded to the nearest rank; 0 for no samples.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

}  // namespace danvelo::bench
