#pragma once
// The summary the benchmarks print: the median of their samples.
#include <algorithm>
#include <vector>

namespace kivo::bench {

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace kivo::bench
