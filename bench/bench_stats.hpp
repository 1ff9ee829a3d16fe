#pragma once
// Samples of one measured call each, and their median.
#include <algorithm>
#include <chrono>
#include <vector>

namespace kivo::bench {

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs fn once for every iteration of a benchmark state and keeps its time in nanoseconds.
template <typename State, typename Fn>
void timed(State& state, std::vector<double>& samples, Fn&& fn) {
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    samples.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count());
  }
}

}  // namespace kivo::bench
